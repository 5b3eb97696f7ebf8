/*
 * Implements HttpFetcher with libsoup's blocking API. Each get pushes a fresh GMainContext as the
 * thread default and makes a GCancellable that a DeadlineWatch thread cancels once the overall
 * deadline passes. It builds a session whose timeout catches silence, with content decoding
 * removed and, when set, the trust file as its only certificate store. Redirects are followed by
 * hand, each hop checked to be https before it is sent. The final answer must be 2xx and
 * unencoded, and its body is streamed into the sink and checked against Content-Length.
 */
#include <libsoup/soup.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/update/http_fetch.hpp"

namespace vls::update {
namespace {

// Deleter that drops one reference of a GObject held by unique_ptr.
template <class T>
struct GObjectFree {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

// unique_ptr calls its deleter only for a non-null pointer, so an absent GError is never freed.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Makes `context` the calling thread's default for the scope, so the session
// never touches the main loop's context, whichever thread calls.
class ThreadContext {
public:
    // The context is pushed on construction and popped before its last reference is dropped. As
    // the first local in get, it outlives the session and the streams made under it.
    ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

private:
    GMainContext* context_;
};

// Cancels `cancellable` when `deadline` passes before the watch ends. The
// session's own timeout only notices silence; this ends every blocking step
// of a request that has simply taken too long.
class DeadlineWatch {
public:
    // The thread sleeps until the deadline or until the destructor sets ended_; the predicate
    // guards against spurious wakeups. Only a wait that times out without ended_ cancels the
    // request and sets fired_.
    DeadlineWatch(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline)
        : thread_([this, cancellable, deadline] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_until(lock, deadline, [this] { return ended_; })) {
                  fired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    // Setting ended_ under the lock before notifying means the thread either sees it before
    // waiting or is woken. The join then ensures that no cancel happens after the watch is gone.
    // Because the watch is declared after the cancellable in get, it ends while the cancellable
    // still lives.
    ~DeadlineWatch() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // Read under the lock, since the watch thread may write fired_ at any moment.
    bool fired() {
        const std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: starts once the rest exists
};

// Redirects are followed here rather than by the session, so that every hop
// is checked before anything is sent over it.
constexpr int kMaxRedirects = 10;

// Only these statuses are followed, and only with a Location header; any other 3xx, such as 300 or
// 304, ends the loop and then fails as not 2xx.
bool is_redirect(guint status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class SoupFetcher final : public HttpFetcher {
public:
    explicit SoupFetcher(HttpsSettings settings) : settings_(std::move(settings)) {}

    Status get(const std::string& url, const BodySink& take, const FetchDeadline& deadline) override {
        const ThreadContext context;
        GObjectPtr<GCancellable> cancellable(g_cancellable_new());
        DeadlineWatch watch(cancellable.get(), deadline.at);
        // Once the deadline has fired, any error, usually the cancellation, is reported as
        // lateness instead.
        const auto failure = [&](const GError* error, goffset received, goffset expected) {
            if (watch.fired()) return late(url, deadline);
            return this->failure(url, error, received, expected);
        };
        GObjectPtr<SoupSession> session(
            soup_session_new_with_options("timeout", settings_.timeout_seconds, nullptr));
        // The body is taken as the server sends it, so that the bytes read are
        // the bytes Content-Length counts and the bytes the release was signed
        // over; the session's decoder would ask for gzip and unpack it.
        soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
        // An unreadable trust file fails before any request is made.
        if (!settings_.trust_file.empty()) {
            GError* raw = nullptr;
            // GLib takes only an absolute path here.
            const std::string file = std::filesystem::absolute(settings_.trust_file).string();
            GObjectPtr<GTlsDatabase> trust(g_tls_file_database_new(file.c_str(), &raw));
            ErrorPtr error(raw);
            if (!trust) return make_error("cannot read the trusted certificates: " + std::string(error->message));
            soup_session_set_tls_database(session.get(), trust.get());
        }
        GObjectPtr<SoupMessage> message;
        GObjectPtr<GInputStream> body;
        ErrorPtr error;
        std::string hop = url;
        // redirects counts hops followed, and request 0 goes to the address given. A redirect
        // answer met with redirects at 10 fails, so at most ten hops are taken and at most eleven
        // requests sent.
        for (int redirects = 0;; ++redirects) {
            message.reset(soup_message_new("GET", hop.c_str()));
            if (!message) return make_error("not a valid address: " + hop);
            // Checked for every hop before sending, so no request goes out over plain http; the
            // first hop and later hops get different texts.
            if (g_ascii_strcasecmp(g_uri_get_scheme(soup_message_get_uri(message.get())), "https") != 0)
                return make_error(redirects == 0 ? "not an https address: " + url
                                                 : "the update server redirected away from https: " + url);
            // The session hands back each 3xx as it is, instead of following it unchecked.
            soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
            soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept-Encoding",
                                         "identity");
            GError* raw = nullptr;
            // soup_session_send returns once the status and headers are in, leaving the body as a
            // stream; a null stream means the request failed or was cancelled.
            body.reset(soup_session_send(session.get(), message.get(), cancellable.get(), &raw));
            error.reset(raw);
            if (!body) return failure(error.get(), 0, 0);
            const char* location =
                soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
            // A non-redirect status, or a redirect with no Location, is the final answer.
            if (!is_redirect(soup_message_get_status(message.get())) || !location) break;
            // The redirect's body is closed unread before the next hop, and a relative Location is
            // resolved against the current hop's URI.
            g_input_stream_close(body.get(), nullptr, nullptr);
            if (redirects == kMaxRedirects) return make_error("the update server redirected too often: " + url);
            GUri* next = g_uri_parse_relative(soup_message_get_uri(message.get()), location,
                                              static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
            if (!next) return make_error("the update server redirected to an invalid address: " + url);
            char* text = g_uri_to_string(next);
            hop = text;
            g_free(text);
            g_uri_unref(next);
        }

        // A non-2xx answer fails with the status and, when present, its reason phrase.
        const guint status = soup_message_get_status(message.get());
        if (status < 200 || status > 299) {
            const char* reason = soup_message_get_reason_phrase(message.get());
            return make_error("the update server answered " + std::to_string(status) +
                              (reason && *reason ? " " + std::string(reason) : std::string()) + " for " + url);
        }
        SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
        // A server that encodes the body all the same sends bytes that are
        // neither the feed's text nor the signed file.
        if (const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
            coding && g_ascii_strcasecmp(coding, "identity") != 0)
            return make_error("the update server sent its answer encoded (" + std::string(coding) +
                              ") although plain bytes were asked for: " + url);
        // Only a body framed by Content-Length has an expected size. Chunked or close-delimited
        // bodies use 0, which turns off the early-end check.
        const goffset expected = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
                                     ? soup_message_headers_get_content_length(headers)
                                     : 0;
        goffset received = 0;
        char buffer[1 << 16];
        for (;;) {
            GError* raw = nullptr;
            // Each read honours the cancellable, so the deadline also ends a body that trickles in
            // slowly.
            const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, cancellable.get(), &raw);
            error.reset(raw);
            if (n < 0) return failure(error.get(), received, expected);
            if (n == 0) break;
            received += n;
            // A failure from the sink is returned as it is and stops reading.
            if (Status taken = take(std::string_view(buffer, static_cast<std::size_t>(n))); !taken) return taken;
        }
        // A clean end short of Content-Length, such as 400 of 1000 bytes, fails as truncated.
        if (received < expected) return truncated(url, received, expected);
        g_input_stream_close(body.get(), nullptr, nullptr);
        return {};
    }

private:
    static Error late(const std::string& url, const FetchDeadline& deadline) {
        return make_error("the update server did not finish within " + std::to_string(deadline.seconds) +
                          " s: " + url);
    }

    static Error truncated(const std::string& url, goffset received, goffset expected) {
        return make_error("the download ended early, after " + std::to_string(received) + " of " +
                          std::to_string(expected) + " bytes: " + url);
    }

    // A GIO timeout means the session's silence limit was hit. Otherwise, a shortfall against
    // Content-Length is reported as an early end, and anything else carries GLib's message.
    Error failure(const std::string& url, const GError* error, goffset received, goffset expected) const {
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            return make_error("the update server did not answer within " +
                              std::to_string(settings_.timeout_seconds) + " s: " + url);
        if (received < expected) return truncated(url, received, expected);
        return make_error("could not fetch " + url + ": " + (error ? error->message : "unknown failure"));
    }

    HttpsSettings settings_;
};

}  // namespace

// The fetcher keeps its settings, and every get builds a session of its own from them.
std::unique_ptr<HttpFetcher> make_https_fetcher(HttpsSettings settings) {
    return std::make_unique<SoupFetcher>(std::move(settings));
}

}  // namespace vls::update
