#pragma once
// The stream scheme over loopback HTTP. This platform's web view hands a
// video element's URL straight to its media framework, which plays only
// http(s), file, data and blob URLs, never a custom scheme; so the page's
// players reach the same handler through a small HTTP server bound to
// 127.0.0.1. Its URLs carry a random per-process token, without which no
// file is served, so other local programs and web pages cannot use it to
// read the user's files.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "shell/stream_scheme.hpp"

namespace vls::shell {

// One request head as read from the connection.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    Headers headers;
};

// Parses the text up to (not including) the blank line that ends the head.
Result<HttpRequest> parse_http_request(std::string_view head);

// The status line and headers of an answer, ending in the blank line.
std::string http_response_head(const SchemeAnswer& answer, bool keep_alive);

// The answer to one request: GET and HEAD of "/{token}/{encoded path}" go to
// the stream handler; a wrong token or any other path answers 404, other
// methods 405.
SchemeAnswer answer_http_request(const HttpRequest& request, std::string_view token);

class StreamServer {
public:
    StreamServer() = default;
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;
    // Stops accepting, closes every connection and joins every thread.
    ~StreamServer();

    // Binds 127.0.0.1 on a free port and starts serving.
    Status start();

    // "http://127.0.0.1:{port}" once started.
    std::string origin() const;
    // The URL prefix a path is appended to, percent-encoded as one component:
    // "http://127.0.0.1:{port}/{token}/".
    std::string base_url() const;
    std::uint16_t port() const { return port_; }

private:
    void accept_loop();
    void serve(int fd);
    void reap_finished();

    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};  // written once to stop every loop
    std::uint16_t port_ = 0;
    std::string token_;
    std::thread acceptor_;
    std::mutex mutex_;
    struct Connection {
        std::thread thread;
        bool done = false;  // under mutex_; a done thread is joined by the acceptor
    };
    std::list<Connection> connections_;
    std::atomic<bool> stopping_{false};
};

}  // namespace vls::shell
