/*
 * Runs the canned HTTPS server declared alongside it. The constructor makes a self-signed
 * certificate with openssl, listens on an ephemeral IPv4 loopback port and starts one thread in
 * `loop`, which accepts connections one by one and passes each to `answer`. `answer` completes the
 * TLS handshake, reads the request head, counts its path and copies the matching `Answer` under
 * `mutex_`. It then writes that answer, whole or a byte at a time, or keeps the stream open
 * unanswered. The setters replace entries under the same mutex, so tests can change answers while
 * the thread serves.
 */
#include "shell/update/feed_server.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/test_support.hpp"

namespace vls::test {
namespace {

// Frees the GError and returns its message; a null error gives a fixed text instead.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return text;
}

// Each head says "Connection: close", so one connection carries one answer and clients can read to
// its end.
std::string head(int status, const char* reason, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}

// Compresses through a converter stream into a resizable memory stream at the default level (-1).
std::string gzip(const std::string& bytes) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* stream = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    // Closing the converter stream flushes the gzip trailer, so the memory stream holds the
    // complete output only after the close.
    const bool written = g_output_stream_write_all(stream, bytes.data(), bytes.size(), nullptr, nullptr, nullptr) &&
                         g_output_stream_close(stream, nullptr, nullptr);
    std::string out(static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
                    g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    g_object_unref(stream);
    g_object_unref(memory);
    g_object_unref(compressor);
    // The error is thrown only after every object is unreferenced, so a failure leaks none of
    // them.
    if (!written) throw std::runtime_error("gzip failed");
    return out;
}

// Whether the request head lets the answer be gzip-encoded.
bool accepts_gzip(std::string request) {
    // Lowercases a copy so the header name matches in any case. Only the accept-encoding line is
    // then searched for "gzip"; if it is the last line, end is npos and the search runs to the end
    // of the text.
    for (char& c : request) c = static_cast<char>(g_ascii_tolower(c));
    const auto at = request.find("\r\naccept-encoding:");
    if (at == std::string::npos) return false;
    const auto end = request.find("\r\n", at + 2);
    return request.substr(at, end - at).find("gzip") != std::string::npos;
}

}  // namespace

FeedServer::FeedServer(const std::filesystem::path& folder) {
    cert_file_ = (folder / "server-cert.pem").string();
    const std::string key_file = (folder / "server-key.pem").string();
    if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     key_file, "-out", cert_file_}) != 0)
        throw std::runtime_error("openssl could not make the test certificate");
    GError* error = nullptr;
    certificate_ = g_tls_certificate_new_from_files(cert_file_.c_str(), key_file.c_str(), &error);
    if (!certificate_) throw std::runtime_error("cannot load the test certificate: " + take_error(error));

    listener_ = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the kernel choose a port; the actual one is read back from `bound`.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GSocketAddress* bound = nullptr;
    const gboolean added = g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
    g_object_unref(address);
    if (!added) throw std::runtime_error("cannot listen on 127.0.0.1: " + take_error(error));
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    cancellable_ = g_cancellable_new();
    // The thread starts last, once every member that loop and answer use has been set.
    thread_ = std::thread([this]() { loop(); });
}

FeedServer::~FeedServer() {
    // Cancelling wakes the accept and any handshake, read, write or drip sleep in progress, and
    // closing the listener ends the accept loop. The join must come before the objects the thread
    // uses are freed.
    g_cancellable_cancel(cancellable_);
    g_socket_listener_close(listener_);
    thread_.join();
    // After the join no other thread touches held_, so the hung streams can be closed without the
    // mutex.
    for (GIOStream* stream : held_) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    g_object_unref(listener_);
    g_object_unref(cancellable_);
    g_object_unref(certificate_);
}

void FeedServer::serve(const std::string& path, const std::string& body) {
    const std::lock_guard lock(mutex_);
    answers_[path] = Answer{head(200, "OK", body.size()) + body};
}

void FeedServer::serve_truncated(const std::string& path, const std::string& body, std::size_t announced) {
    const std::lock_guard lock(mutex_);
    // The head promises `announced` bytes but the connection closes after `body`, so a client sees
    // a short body when announced exceeds its size.
    answers_[path] = Answer{head(200, "OK", announced) + body};
}

void FeedServer::serve_gzip(const std::string& path, const std::string& body, bool always) {
    const std::string encoded = gzip(body);
    const std::string start = head(200, "OK", encoded.size());
    // `start` ends with "\r\n\r\n". Dropping two bytes leaves the headers ending in one CRLF, so
    // Content-Encoding can be added before the blank line.
    Answer answer{start.substr(0, start.size() - 2) + "Content-Encoding: gzip\r\n\r\n" + encoded};
    if (!always) answer.plain = head(200, "OK", body.size()) + body;
    const std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void FeedServer::redirect(const std::string& path, const std::string& location) {
    const std::lock_guard lock(mutex_);
    answers_[path] = Answer{"HTTP/1.1 302 Found\r\nLocation: " + location +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}

void FeedServer::drip(const std::string& path, const std::string& body, bool head_too) {
    const std::lock_guard lock(mutex_);
    const std::string start = head(200, "OK", body.size());
    // drip_from 0 drips the whole reply, head included; start.size() sends the head at once and
    // drips only the body.
    answers_[path] = Answer{start + body, false, head_too ? 0 : start.size()};
}

void FeedServer::hang(const std::string& path) {
    const std::lock_guard lock(mutex_);
    answers_[path] = Answer{"", true};
}

void FeedServer::clear() {
    const std::lock_guard lock(mutex_);
    answers_.clear();
}

std::string FeedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Paths with no answer are counted too; a request line that cannot be split is counted under the
// empty path.
int FeedServer::requests(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

void FeedServer::loop() {
    for (;;) {
        GSocketConnection* connection = g_socket_listener_accept(listener_, nullptr, cancellable_, nullptr);
        // Also null on any accept error, which ends the thread just the same.
        if (!connection) return;  // closed by the destructor
        answer(connection);
        g_object_unref(connection);
    }
}

void FeedServer::answer(GSocketConnection* connection) {
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate_, nullptr);
    // A failed TLS setup or handshake drops the connection without counting a request.
    if (!tls) return;
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancellable_, nullptr)) {
        g_object_unref(tls);
        return;
    }
    // The request head; its body, if any, is of no interest.
    std::string request;
    char buffer[4096];
    GInputStream* in = g_io_stream_get_input_stream(tls);
    // Stops at the blank line, at 64 KiB or at end of stream. A partial head is still answered
    // from whatever was read.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const gssize n = g_input_stream_read(in, buffer, sizeof buffer, cancellable_, nullptr);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces, query string included: "GET /x?y
    // HTTP/1.1" gives "/x?y".
    const auto first_blank = request.find(' ');
    const auto second_blank = request.find(' ', first_blank + 1);
    const std::string path = first_blank == std::string::npos || second_blank == std::string::npos
                                 ? std::string()
                                 : request.substr(first_blank + 1, second_blank - first_blank - 1);
    Answer reply{head(404, "Not Found", 0)};
    {
        const std::lock_guard lock(mutex_);
        ++requests_[path];
        // A copy, so setters called during the send do not change this reply.
        if (const auto it = answers_.find(path); it != answers_.end()) reply = it->second;
        if (!reply.plain.empty() && !accepts_gzip(request)) reply.raw = reply.plain;
        if (reply.hang) {
            // Returns without writing; the stream stays open in held_ until the destructor closes
            // it, and the client waits.
            held_.push_back(tls);  // closed when the server stops
            return;
        }
    }
    GOutputStream* out = g_io_stream_get_output_stream(tls);
    // drip_from defaults to npos, so min sends the whole reply at once; otherwise only the part
    // before drip_from goes at once.
    const std::size_t at_once = std::min(reply.drip_from, reply.raw.size());
    bool sending = g_output_stream_write_all(out, reply.raw.data(), at_once, nullptr, cancellable_, nullptr);
    for (std::size_t i = at_once; sending && i < reply.raw.size(); ++i) {
        // Stops when the client has gone (the write fails) or the server stops.
        for (int slice = 0; slice < 10 && !g_cancellable_is_cancelled(cancellable_); ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each byte is flushed so it leaves at once instead of waiting in a buffer.
        sending = g_output_stream_write_all(out, reply.raw.data() + i, 1, nullptr, cancellable_, nullptr) &&
                  g_output_stream_flush(out, cancellable_, nullptr);
    }
    g_io_stream_close(tls, cancellable_, nullptr);
    g_object_unref(tls);
}

}  // namespace vls::test
