/*
 * Fetches an https address with libsoup and passes the body to a caller's sink chunk by chunk,
 * refusing any hop that leaves https. Each get builds its own main context, session and optional
 * trust database from the stored settings, so calls share nothing with each other or with the main
 * loop. A signal handler on the message cancels the request when a hop's scheme is not https.
 * After the send, checks on the redirect, the status, each read and the final length turn each
 * failure into its own error text.
 */
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "shell/http_fetch.hpp"

namespace vls::shell {
namespace {

// Lets unique_ptr release a GObject reference when its scope ends; a null pointer is skipped.
template <class T>
struct GObjectFree {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

// unique_ptr never calls this on null, so an error that was never set is never freed.
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Makes `context` the calling thread's default for the scope, so the session
// never touches the main loop's context, whichever thread calls.
class ThreadContext {
public:
    // The context is declared first in get, so it is popped only after the session, message and
    // stream have been released.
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

// Set before every send of the message, the first and each redirected one:
// a hop away from https is cancelled before it is sent.
struct HopGuard {
    GCancellable* cancellable;
    // Set by the handler, so the caller can tell this cancellation apart from any other failure of
    // the send.
    bool left_https = false;
};

void on_starting(SoupMessage* message, gpointer data) {
    auto* guard = static_cast<HopGuard*>(data);
    GUri* uri = soup_message_get_uri(message);
    const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
    // A missing scheme counts as leaving https as well, so a hop is allowed only with an explicit
    // "https", compared without regard to case.
    if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0) {
        guard->left_https = true;
        g_cancellable_cancel(guard->cancellable);
    }
}

class SoupFetcher final : public HttpFetcher {
public:
    explicit SoupFetcher(HttpsSettings settings) : settings_(std::move(settings)) {}

    // Pushes the private context, builds a session with the timeout in seconds, sends, checks the
    // status, then reads to the end, handing each chunk to take. The first failure returns at
    // once; a failure from take is returned unchanged.
    Status get(const std::string& url, const BodySink& take) override {
        const ThreadContext context;
        GObjectPtr<SoupSession> session(
            soup_session_new_with_options("timeout", settings_.timeout_seconds, nullptr));
        if (!settings_.trust_file.empty()) {
            GError* raw = nullptr;
            GObjectPtr<GTlsDatabase> trust(g_tls_file_database_new(settings_.trust_file.c_str(), &raw));
            ErrorPtr error(raw);
            // A trust file that cannot be loaded stops the fetch rather than falling back to the
            // session's default certificates.
            if (!trust) return make_error("cannot read the trusted certificates: " + std::string(error->message));
            soup_session_set_tls_database(session.get(), trust.get());
        }
        GObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
        if (!message) return make_error("not a valid address: " + url);
        GObjectPtr<GCancellable> cancellable(g_cancellable_new());
        HopGuard guard{cancellable.get()};
        // The guard lives on this stack frame, which outlasts the send during which the handler
        // can fire.
        g_signal_connect(message.get(), "starting", G_CALLBACK(&on_starting), &guard);

        GError* raw = nullptr;
        GObjectPtr<GInputStream> body(soup_session_send(session.get(), message.get(), cancellable.get(), &raw));
        ErrorPtr error(raw);
        // Checked before the body, because a hop cancelled by the guard makes the send fail; this
        // gives the specific message instead of a generic one.
        if (guard.left_https) return make_error("the update server redirected away from https: " + url);
        // Passing 0 and 0 means a failed send is never reported as a truncation.
        if (!body) return failure(url, error.get(), 0, 0);

        const guint status = soup_message_get_status(message.get());
        // For example, a 404 with reason "Not Found" gives "the update server answered 404 Not
        // Found for" and the address; an empty reason adds nothing.
        if (status < 200 || status > 299) {
            const char* reason = soup_message_get_reason_phrase(message.get());
            return make_error("the update server answered " + std::to_string(status) +
                              (reason && *reason ? " " + std::string(reason) : std::string()) + " for " + url);
        }
        SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
        // Only a declared Content-Length gives an expected size; any other encoding leaves 0,
        // which turns off both truncation checks.
        const goffset expected = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
                                     ? soup_message_headers_get_content_length(headers)
                                     : 0;
        goffset received = 0;
        char buffer[1 << 16];
        for (;;) {
            raw = nullptr;
            const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, cancellable.get(), &raw);
            error.reset(raw);
            // A read that fails part way is reported as an early end when fewer bytes than
            // declared have arrived, unless it timed out.
            if (n < 0) return failure(url, error.get(), received, expected);
            if (n == 0) break;
            received += n;
            if (Status taken = take(std::string_view(buffer, static_cast<std::size_t>(n))); !taken) return taken;
        }
        // For example, a declared 1000 bytes with the stream ending at 600 gives "ended early,
        // after 600 of 1000 bytes".
        if (received < expected) return truncated(url, received, expected);
        g_input_stream_close(body.get(), nullptr, nullptr);
        return {};
    }

private:
    static Error truncated(const std::string& url, goffset received, goffset expected) {
        return make_error("the download ended early, after " + std::to_string(received) + " of " +
                          std::to_string(expected) + " bytes: " + url);
    }

    // The checks go in order: a timeout first, then a short body against a declared length, then
    // the GError's own message, or "unknown failure" when there is none.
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

std::unique_ptr<HttpFetcher> make_https_fetcher(HttpsSettings settings) {
    return std::make_unique<SoupFetcher>(std::move(settings));
}

}  // namespace vls::shell
