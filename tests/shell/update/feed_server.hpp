#pragma once
// A small https server on 127.0.0.1 for the updater's tests: a certificate
// for 127.0.0.1 that it makes itself (with openssl), one thread that takes
// one connection at a time, and canned answers by path.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace vls::test {

class FeedServer {
public:
    // Writes the certificate and its key into `folder` and starts serving.
    explicit FeedServer(const std::filesystem::path& folder);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // GET `path` answers 200 with `body`.
    void serve(const std::string& path, const std::string& body);
    // GET `path` announces `announced` bytes, sends `body` and closes.
    void serve_truncated(const std::string& path, const std::string& body, std::size_t announced);
    // GET `path` answers 200 with `body` gzip-encoded (Content-Length the
    // encoded size), as a server that compresses does: when the request
    // accepts gzip, or with `always` whatever it asked for.
    void serve_gzip(const std::string& path, const std::string& body, bool always = false);
    // GET `path` answers 302 with `location`.
    void redirect(const std::string& path, const std::string& location);
    // GET `path` answers 200 with `body`, one byte every half second; with
    // `head_too` the status line and headers arrive the same way.
    void drip(const std::string& path, const std::string& body, bool head_too = false);
    // GET `path` is read and never answered.
    void hang(const std::string& path);
    // Every path answers 404 again.
    void clear();

    std::string url(const std::string& path) const;
    // The PEM file that a client trusts to reach this server.
    const std::string& certificate_file() const { return cert_file_; }
    // How many requests for `path` arrived.
    int requests(const std::string& path) const;

private:
    struct Answer {
        std::string raw;  // status line, headers and body as sent
        bool hang = false;
        std::size_t drip_from = std::string::npos;  // bytes after this go out one at a time
        std::string plain;                          // not empty: sent in place of `raw` unless gzip is accepted
    };
    void loop();
    void answer(GSocketConnection* connection);

    std::string cert_file_;
    GTlsCertificate* certificate_ = nullptr;
    GSocketListener* listener_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> requests_;
    std::vector<GIOStream*> held_;
    std::thread thread_;
};

}  // namespace vls::test
