#include "shell/window/stream_server.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <future>
#include <limits>
#include <map>

#include "core/platform.hpp"
#include "shell/window/descriptor_budget.hpp"

namespace vls::window {
namespace {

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

// What a connection pushed out before its request hears: the server is busy
// now, not broken, and the request may be sent again.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\nRetry-After: 1\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

Error gerror_text(GError* error) {
    Error out = make_error(error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return out;
}

}  // namespace

OpenedSlice open_http_request(std::string_view method, std::string_view target_path,
                              std::optional<std::string_view> range, std::string_view token) {
    OpenedSlice refused;
    refused.headers = {{"Access-Control-Allow-Origin", "*"}};
    if (method != "GET" && method != "HEAD") {
        refused.status = 405;
        refused.headers.insert(refused.headers.begin(), {"Allow", "GET, HEAD"});
        return refused;
    }
    refused.status = 404;
    const std::string prefix = "/" + std::string(token) + "/";
    if (token.empty() || target_path.size() <= prefix.size() || !target_path.starts_with(prefix)) return refused;
    return open_stream_file(std::string(target_path.substr(prefix.size())), range,
                            SliceLimits{std::numeric_limits<std::uint64_t>::max(), 0});
}

// Lives on the serving thread: the main context, the HTTP server and the
// record of every connection it was handed.
struct StreamServer::Loop {
    struct Connection {
        Loop* loop = nullptr;
        GSocket* socket = nullptr;        // our own reference, for pushing it out
        GObject* stream = nullptr;         // watched, not owned: the server drops it at the end
        GSocketAddress* remote = nullptr;  // identifies the connection's requests
        std::uint64_t serial = 0;          // acceptance order
        bool answering = false;            // a request has arrived and is not finished
        bool pushed_out = false;
    };

    // One answer being streamed: the open file and what is left to send.
    struct Transfer {
        Transfer(Loop* l, StreamFile f, std::uint64_t start, std::uint64_t length, GSocket* s)
            : loop(l), file(std::move(f)), next(start), left(length), socket(s ? G_SOCKET(g_object_ref(s)) : nullptr) {}
        ~Transfer() {
            if (socket) g_object_unref(socket);
        }
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;
        Loop* loop;
        StreamFile file;
        std::uint64_t next;
        std::uint64_t left;
        GSocket* socket;  // shut when the file fails mid-answer
    };

    StreamServerLimits limits;
    std::string token;
    GSocket* listener = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* main_loop = nullptr;
    SoupServer* server = nullptr;
    GSource* accept_source = nullptr;  // null while accepting is paused
    GSource* backoff_source = nullptr;
    std::map<GSocketAddress*, Connection*> connections;
    std::size_t live = 0;  // connections not pushed out
    std::uint64_t serials = 0;
    // Connections held at once, pushed-out ones included until they are
    // gone: `budget` as the descriptor limit allowed at start, `cap` lower
    // after the process ran out of descriptors, until no connection is left.
    std::size_t budget = 1;
    std::size_t cap = 1;

    void run(std::promise<void>& ready);
    void resume_accepting();
    void pause_accepting();
    bool accept_some();
    void back_off();
    bool push_out_one_waiting();
    Connection* connection_of(SoupServerMessage* msg);
    void answer(SoupServerMessage* msg);
    static bool send_next_chunk(SoupServerMessage* msg, Transfer& transfer);
    static void connection_gone(gpointer data, GObject* stream);
};

void StreamServer::Loop::connection_gone(gpointer data, GObject*) {
    auto* c = static_cast<Connection*>(data);
    Loop* loop = c->loop;
    loop->connections.erase(c->remote);
    if (!c->pushed_out) --loop->live;
    if (loop->connections.empty()) loop->cap = loop->budget;
    g_object_unref(c->socket);
    delete c;
    if (loop->main_loop && g_main_loop_is_running(loop->main_loop)) loop->resume_accepting();
}

void StreamServer::Loop::run(std::promise<void>& ready) {
    g_main_context_push_thread_default(context);
    server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    soup_server_add_handler(
        server, nullptr,
        +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
            static_cast<Loop*>(data)->answer(msg);
        },
        this, nullptr);
    // Whether a connection holds a request decides which one gives way when
    // the cap is reached.
    auto started = +[](SoupServer*, SoupServerMessage* msg, gpointer data) {
        if (Connection* c = static_cast<Loop*>(data)->connection_of(msg)) c->answering = true;
    };
    auto ended = +[](SoupServer*, SoupServerMessage* msg, gpointer data) {
        if (Connection* c = static_cast<Loop*>(data)->connection_of(msg)) c->answering = false;
    };
    g_signal_connect(server, "request-read", G_CALLBACK(started), this);
    g_signal_connect(server, "request-finished", G_CALLBACK(ended), this);
    g_signal_connect(server, "request-aborted", G_CALLBACK(ended), this);
    resume_accepting();
    ready.set_value();

    g_main_loop_run(main_loop);

    pause_accepting();
    if (backoff_source) {
        g_source_destroy(backoff_source);
        g_source_unref(backoff_source);
        backoff_source = nullptr;
    }
    soup_server_disconnect(server);
    g_object_unref(server);
    server = nullptr;
    // Closed connections are released by the server in idle callbacks.
    while (g_main_context_iteration(context, FALSE)) {
    }
    for (auto& [remote, c] : connections) {
        g_object_weak_unref(c->stream, &Loop::connection_gone, c);
        g_socket_close(c->socket, nullptr);
        g_object_unref(c->socket);
        delete c;
    }
    connections.clear();
    g_main_context_pop_thread_default(context);
}

void StreamServer::Loop::resume_accepting() {
    if (accept_source) return;
    accept_source = g_socket_create_source(listener, G_IO_IN, nullptr);
    GSocketSourceFunc ready = +[](GSocket*, GIOCondition, gpointer data) -> gboolean {
        // False: accepting paused, and this source is already destroyed.
        return static_cast<Loop*>(data)->accept_some() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    // A socket source calls its callback with the socket and the condition.
    g_source_set_callback(accept_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), this,
                          nullptr);
    g_source_attach(accept_source, context);
}

void StreamServer::Loop::pause_accepting() {
    if (!accept_source) return;
    g_source_destroy(accept_source);
    g_source_unref(accept_source);
    accept_source = nullptr;
}

// Takes the connections that are waiting; false when accepting had to pause.
bool StreamServer::Loop::accept_some() {
    for (int taken = 0; taken < 32; ++taken) {
        if (connections.size() >= cap) {
            // Room is made only for a connection that is there to take it;
            // until one comes, the listener's source stays to notice it.
            if (!(g_socket_condition_check(listener, G_IO_IN) & G_IO_IN)) return true;
            // A pushed-out connection holds its descriptor until the server
            // lets it go, so the next one is accepted only then; when every
            // connection is answering a request, the next to end resumes.
            if (connections.size() == live) push_out_one_waiting();
            pause_accepting();
            return false;
        }
        GError* error = nullptr;
        GSocket* socket = g_socket_accept(listener, nullptr, &error);
        if (!socket) {
            const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            const bool transient = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
                                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE);
            const bool no_descriptors = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
            g_error_free(error);
            if (drained) return true;
            if (transient) continue;
            if (no_descriptors && connections.size() == live && !connections.empty()) {
                // The rest of the process took descriptors the budget counted
                // on: hold one connection fewer, so that the next one finds a
                // descriptor for its file too, and make room now instead of
                // waiting for idle connections to time out.
                cap = std::max<std::size_t>(1, connections.size() - 1);
                push_out_one_waiting();
            }
            // Out of descriptors (or memory): the listener stays readable, so
            // retrying at once would spin. A connection that ends resumes
            // accepting, or else a pause does.
            pause_accepting();
            back_off();
            return false;
        }
        g_socket_set_timeout(socket, limits.idle_seconds);
        GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
        GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
        if (!remote) {
            if (local) g_object_unref(local);
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            continue;
        }
        auto* c = new Connection{this, socket, nullptr, remote, ++serials, false, false};
        connections[remote] = c;
        ++live;
        GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
        // The server drops its stream when the connection ends.
        c->stream = G_OBJECT(stream);
        g_object_weak_ref(c->stream, &Loop::connection_gone, c);
        soup_server_accept_iostream(server, G_IO_STREAM(stream), local, remote, nullptr);
        g_object_unref(stream);
        if (local) g_object_unref(local);
        g_object_unref(remote);  // the server's connection keeps it
    }
    return true;
}

void StreamServer::Loop::back_off() {
    if (backoff_source) return;
    backoff_source = g_timeout_source_new(limits.accept_backoff_millis);
    g_source_set_callback(
        backoff_source,
        +[](gpointer data) -> gboolean {
            auto* loop = static_cast<Loop*>(data);
            g_source_unref(loop->backoff_source);
            loop->backoff_source = nullptr;
            loop->resume_accepting();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(backoff_source, context);
}

// Ends the connection that has waited longest without sending a request.
bool StreamServer::Loop::push_out_one_waiting() {
    Connection* oldest = nullptr;
    for (auto& [remote, c] : connections)
        if (!c->pushed_out && !c->answering && (!oldest || c->serial < oldest->serial)) oldest = c;
    if (!oldest) return false;
    oldest->pushed_out = true;
    --live;
    // Nothing has been written on it, so the answer goes out first and
    // whole (it fits any socket buffer); then the server sees the end of its
    // input and lets the connection go.
    g_socket_send_with_blocking(oldest->socket, kBusyAnswer.data(), kBusyAnswer.size(), FALSE, nullptr, nullptr);
    g_socket_shutdown(oldest->socket, TRUE, TRUE, nullptr);
    return true;
}

StreamServer::Loop::Connection* StreamServer::Loop::connection_of(SoupServerMessage* msg) {
    const auto it = connections.find(soup_server_message_get_remote_address(msg));
    return it == connections.end() ? nullptr : it->second;
}

void StreamServer::Loop::answer(SoupServerMessage* msg) {
    const std::string method = soup_server_message_get_method(msg);
    // The server has percent-decoded the path already.
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri ? g_uri_get_path(uri) : "";
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    const char* range = soup_message_headers_get_one(request_headers, "Range");

    // A request that arrived just as its connection was pushed out: it has
    // its answer already, and no file is opened for it.
    if (Connection* c = connection_of(msg); c && c->pushed_out) {
        soup_server_message_set_status(msg, 503, nullptr);
        soup_message_body_complete(soup_server_message_get_response_body(msg));
        return;
    }
    OpenedSlice opened = open_http_request(method, path ? path : "", range ? std::optional<std::string_view>(range)
                                                                             : std::nullopt,
                                           token);
    soup_server_message_set_status(msg, static_cast<guint>(opened.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    for (const auto& [name, value] : opened.headers)
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Each connection carries one request, so that a connection is either
    // waiting for its request or answering it.
    soup_message_headers_append(headers, "Connection", "close");
    const std::uint64_t length = opened.status == 206 ? opened.length() : 0;
    soup_message_headers_set_content_length(headers, static_cast<goffset>(length));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (length == 0 || method == "HEAD") {
        soup_message_body_complete(body);
        return;
    }

    // Written chunks are dropped at once, and the next is read only when the
    // last has gone out, so an answer holds one chunk whatever its length.
    soup_message_body_set_accumulate(body, FALSE);
    Connection* c = connection_of(msg);
    auto* transfer = new Transfer{this, std::move(opened.file), opened.slice.start, length, c ? c->socket : nullptr};
    g_object_set_data_full(G_OBJECT(msg), "vls-transfer", transfer,
                           +[](gpointer data) { delete static_cast<Transfer*>(data); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* msg, gpointer data) {
                         send_next_chunk(msg, *static_cast<Transfer*>(data));
                     }),
                     transfer);
    send_next_chunk(msg, *transfer);
}

bool StreamServer::Loop::send_next_chunk(SoupServerMessage* msg, Transfer& transfer) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (transfer.left == 0) {
        soup_message_body_complete(body);
        return true;
    }
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(transfer.left, transfer.loop->limits.chunk_bytes));
    auto* chunk = static_cast<char*>(g_malloc(size));
    if (!read_slice_part(transfer.file.get(), transfer.next, chunk, size)) {
        g_free(chunk);
        // The status is already sent: the file shrank or failed under us, and
        // the only honest answer left is an answer cut short.
        if (transfer.socket) g_socket_shutdown(transfer.socket, TRUE, TRUE, nullptr);
        soup_message_body_complete(body);
        return false;
    }
    transfer.next += size;
    transfer.left -= size;
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(chunk), size);
    return true;
}

StreamServer::StreamServer(StreamServerLimits limits) : limits_(limits) {}

StreamServer::~StreamServer() {
    if (thread_.joinable()) {
        g_main_context_invoke(
            loop_->context, +[](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_->main_loop);
        thread_.join();
    }
    if (loop_) {
        if (loop_->main_loop) g_main_loop_unref(loop_->main_loop);
        if (loop_->context) g_main_context_unref(loop_->context);
        if (loop_->listener) {
            g_socket_close(loop_->listener, nullptr);
            g_object_unref(loop_->listener);
        }
    }
}

Status StreamServer::start() {
    if (loop_) return make_error("the stream server is already running");
    auto token = random_token();
    if (!token) return token.error();
    token_ = *token;
    loop_ = std::make_unique<Loop>();
    loop_->limits = limits_;
    loop_->token = token_;

    GError* error = nullptr;
    loop_->listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!loop_->listener) return gerror_text(error);
    g_socket_set_blocking(loop_->listener, FALSE);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    const gboolean bound = g_socket_bind(loop_->listener, address, FALSE, &error);
    g_object_unref(address);
    if (!bound) return gerror_text(error);
    // Room for a burst of connections while the thread accepts the ones before.
    g_socket_set_listen_backlog(loop_->listener, 1024);
    if (!g_socket_listen(loop_->listener, &error)) return gerror_text(error);
    GSocketAddress* bound_address = g_socket_get_local_address(loop_->listener, &error);
    if (!bound_address) return gerror_text(error);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound_address));
    g_object_unref(bound_address);

    loop_->budget = connections_within_descriptor_limit(limits_.max_connections, limits_.descriptor_reserve);
    loop_->cap = loop_->budget;
    connection_cap_ = loop_->budget;

    loop_->context = g_main_context_new();
    loop_->main_loop = g_main_loop_new(loop_->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    try {
        thread_ = std::thread([loop = loop_.get(), &ready] { loop->run(ready); });
    } catch (const std::system_error& e) {
        return make_error(e.what());
    }
    started.wait();
    return {};
}

std::string StreamServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string StreamServer::base_url() const { return origin() + "/" + token_ + "/"; }

}  // namespace vls::window
