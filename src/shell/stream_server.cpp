/*
 * Serves the stream handler over plain HTTP on loopback. start draws a 32-character hex token,
 * creates a wake pipe and a listening socket on a kernel-chosen port, and starts an acceptor
 * thread. Each accepted connection gets its own thread running serve, which reads request heads,
 * routes them through answer_http_request and writes the answers. Under HTTP/1.1 the connection is
 * kept for further requests. The wake pipe is never read, so once the destructor writes its byte,
 * every poll in every thread keeps seeing it readable and each loop returns.
 */
#include "shell/stream_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform.hpp"

namespace vls::shell {
namespace {

// A head longer than 16 KiB without its ending blank line closes the connection.
constexpr std::size_t kMaxHead = 16 * 1024;
// A connection that stays silent for 60 s while a head is awaited is closed.
constexpr int kIdleMillis = 60'000;

// Status texts for the codes that this server and the stream handler produce; any other code reads
// "Unknown".
const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

// Strips spaces and tabs on both sides of a header value, plus trailing carriage returns.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE, and a zero return also counts as failure.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// getrandom may return fewer bytes than asked, so it is called until all 16 are filled; each byte
// then becomes two lowercase hex characters.
Result<std::string> random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(platform::os_error_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

}  // namespace

// The request line must contain exactly two spaces: "GET /a HTTP/1.1" splits into method, target
// and version, while "GET /a b HTTP/1.1" fails. A head with no CRLF is a request line alone, with
// no headers.
Result<HttpRequest> parse_http_request(std::string_view head) {
    HttpRequest request;
    const auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return make_error("malformed request line");
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(line.substr(sp2 + 1));
    if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/"))
        return make_error("malformed request line");

    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        // Blank lines between fields are skipped; a field with no colon, or with an empty name,
        // fails the whole request.
        if (field.empty()) continue;
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return make_error("malformed header");
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
    }
    return request;
}

// Content-Length is added from the body only when the answer lacks one. A HEAD request gets the
// same head, so the length still describes the body that is left out.
std::string http_response_head(const SchemeAnswer& answer, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
        head += name + ": " + value + "\r\n";
        if (equal_ignoring_case(name, "Content-Length")) has_length = true;
    }
    if (!has_length) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return head + "\r\n";
}

// The token is compared against the still-encoded path. "/{token}/" with nothing after it answers
// 404, and with token abc, "/abc/%2Fv.mp4" passes "/%2Fv.mp4" on with its slash kept. An empty
// token, as before start, matches nothing.
SchemeAnswer answer_http_request(const HttpRequest& request, std::string_view token) {
    const SchemeAnswer not_found{404, {{"Access-Control-Allow-Origin", "*"}}, {}};
    if (request.method != "GET" && request.method != "HEAD")
        return SchemeAnswer{405, {{"Allow", "GET, HEAD"}, {"Access-Control-Allow-Origin", "*"}}, {}};
    const std::string path = uri_path(request.target);
    const std::string prefix = "/" + std::string(token) + "/";
    if (token.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return not_found;
    return handle_stream_request(std::string_view(path).substr(prefix.size() - 1),
                                 first_header(request.headers, "Range"));
}

StreamServer::~StreamServer() {
    // Order matters here. The wake byte ends the acceptor's poll and each connection's poll, and
    // joining the acceptor stops new connections from being added. The remaining connection
    // threads are then joined outside the lock, since each one locks mutex_ to mark itself done.
    // Only after that are the descriptors closed.
    stopping_ = true;
    if (wake_fds_[1] >= 0) {
        const char byte = 1;
        (void)!::write(wake_fds_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Connection> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& c : connections) c.thread.join();
    for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]})
        if (fd >= 0) ::close(fd);
}

// Any failing step returns early; descriptors already opened stay in the members for the
// destructor to close.
Status StreamServer::start() {
    auto token = random_token();
    if (!token) return token.error();
    token_ = *token;
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return make_error(platform::os_error_text(errno));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return make_error(platform::os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0)
        return make_error(platform::os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return make_error(platform::os_error_text(errno));
    port_ = ntohs(address.sin_port);
    try {
        // Started last, once token_, port_ and the descriptors the acceptor reads are set.
        acceptor_ = std::thread([this] { accept_loop(); });
    } catch (const std::system_error& e) {
        return make_error(e.what());
    }
    return {};
}

std::string StreamServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string StreamServer::base_url() const { return origin() + "/" + token_ + "/"; }

void StreamServer::accept_loop() {
    for (;;) {
        // Waits with no timeout until a connection or the wake byte arrives.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe takes precedence over a pending connection, so no new connection is
        // accepted once stopping.
        if (fds[1].revents != 0 || stopping_) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped, and the loop goes on.
        if (fd < 0) continue;
        reap_finished();
        // The lock is held while the thread starts, so the thread's final lock waits until its
        // Connection is fully in the list. std::list keeps the done pointer valid through later
        // splices. If the thread cannot start, the socket is closed and the entry is removed.
        std::lock_guard lock(mutex_);
        Connection& c = connections_.emplace_back();
        try {
            c.thread = std::thread([this, fd, done = &c.done] {
                serve(fd);
                std::lock_guard lock(mutex_);
                *done = true;
            });
        } catch (const std::system_error&) {
            ::close(fd);
            connections_.pop_back();
        }
    }
}

// Done threads are moved out under the lock and joined after releasing it, since a thread
// finishing now needs mutex_ to set its flag. Each of them has already left serve, so the join is
// short.
void StreamServer::reap_finished() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (auto& c : finished) c.thread.join();
}

// pending keeps any bytes read past one head, so a second pipelined request is answered without
// another read. On every exit this function closes fd itself.
void StreamServer::serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        auto head_end = pending.find("\r\n\r\n");
        while (head_end == std::string::npos) {
            // Checked before each read, so the buffer can exceed kMaxHead by at most one 4096-byte
            // read.
            if (pending.size() > kMaxHead) {
                ::close(fd);
                return;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, kIdleMillis);
            if (ready < 0 && errno == EINTR) continue;
            // A timeout (0), a poll error or the wake byte ends the connection.
            if (ready <= 0 || fds[1].revents != 0) {
                ::close(fd);
                return;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the peer closed; any other error ends the connection as well.
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            head_end = pending.find("\r\n\r\n");
        }
        const std::string head = pending.substr(0, head_end);
        pending.erase(0, head_end + 4);

        auto request = parse_http_request(head);
        // An unparsable head gets a bare 400 and, being not ok, also ends the connection.
        SchemeAnswer answer = request ? answer_http_request(*request, token_) : SchemeAnswer{400, {}, {}};
        // Only HTTP/1.1 requests keep the connection; HTTP/1.0, or any "Connection: close" header,
        // closes it after the answer.
        bool keep_alive = request.ok() && request->version == "HTTP/1.1";
        if (request) {
            if (auto connection = first_header(request->headers, "Connection");
                connection && equal_ignoring_case(*connection, "close"))
                keep_alive = false;
        }
        // HEAD sends the head only. A failed write, or no keep-alive, closes the connection.
        const bool head_only = request && request->method == "HEAD";
        if (!write_all(fd, http_response_head(answer, keep_alive)) || (!head_only && !write_all(fd, answer.body)) ||
            !keep_alive) {
            ::close(fd);
            return;
        }
    }
}

}  // namespace vls::shell
