#pragma once
// The stream scheme over loopback HTTP. This platform's web view hands a
// video element's URL straight to its media framework, which plays only
// http(s), file, data and blob URLs, never a custom scheme; so the page's
// players reach the same files through a small HTTP server bound to
// 127.0.0.1. Its URLs carry a random per-process token, without which no
// file is served, so other local programs and web pages cannot use it to
// read the user's files.
//
// The media framework takes the end of an answer to an open-ended range as
// the end of the file, so here such a range runs to the end of the file.
// Every answer is streamed in small chunks from one thread, so memory stays
// bounded however large the slices and however many the requests; and any
// local program may connect, so connections are capped in number (within
// what the descriptor limit leaves) and idle time, and running out of
// descriptors makes room by pushing out a waiting connection, or pauses
// accepting, instead of spinning or starving a request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "shell/window/stream_scheme.hpp"

namespace vls::window {

struct StreamServerLimits {
    // Connections held at once: at most this many, and no more than the
    // descriptor limit leaves beside `descriptor_reserve` at start. A new one
    // beyond the cap pushes out the connection that has waited longest
    // without a request, which is answered 503 so that its client knows to
    // ask again; when every connection is answering one, accepting pauses
    // until one ends.
    std::size_t max_connections = 64;
    // Descriptors left free for the rest of the process: its files and the
    // pipes of its children.
    std::size_t descriptor_reserve = 16;
    // A connection that neither sends nor takes bytes for this long is closed.
    unsigned idle_seconds = 10;
    // The most file bytes one answer holds in memory at a time.
    std::size_t chunk_bytes = 64 * 1024;
    // How long accepting pauses after the process ran out of descriptors.
    unsigned accept_backoff_millis = 250;
};

// What the server answers a request with, before any byte of the body: GET
// and HEAD of "/{token}/{path}" open the slice of the local file {path},
// with a range that names no end running to the end of the file; a wrong
// token or any other path answers 404, other methods 405. `target_path` is
// the request target's path once percent-decoded (the page encodes the
// local path as one component, so one decoding gives it back whole).
OpenedSlice open_http_request(std::string_view method, std::string_view target_path,
                              std::optional<std::string_view> range, std::string_view token);

class StreamServer {
public:
    explicit StreamServer(StreamServerLimits limits = {});
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;
    // Stops accepting, closes every connection and joins the serving thread.
    ~StreamServer();

    // Binds 127.0.0.1 on a free port and starts serving on a thread of its own.
    Status start();

    // "http://127.0.0.1:{port}" once started.
    std::string origin() const;
    // The URL prefix a path is appended to, percent-encoded as one component:
    // "http://127.0.0.1:{port}/{token}/".
    std::string base_url() const;
    std::uint16_t port() const { return port_; }
    // The most connections held at once, as fixed at start.
    std::size_t connection_cap() const { return connection_cap_; }

private:
    struct Loop;  // everything the serving thread owns

    StreamServerLimits limits_;
    std::uint16_t port_ = 0;
    std::size_t connection_cap_ = 0;
    std::string token_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace vls::window
