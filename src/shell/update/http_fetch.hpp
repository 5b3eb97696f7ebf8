#pragma once
// The updater's one network need: GET a URL and take the response body as it
// arrives. Behind this interface so that the update logic runs in tests
// without a network; the real one speaks https through libsoup.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vls::update {

// Takes the body chunk by chunk; a failure stops the transfer with that text.
using BodySink = std::function<Status(std::string_view chunk)>;

// When a request must have ended, whatever the server does meanwhile: a
// server that sends one byte now and then never falls silent, so only an
// overall limit ends it. `seconds` is the allowance, for the failure's text.
struct FetchDeadline {
    std::chrono::steady_clock::time_point at;
    unsigned seconds = 0;

    static FetchDeadline in(unsigned seconds) {
        return {std::chrono::steady_clock::now() + std::chrono::seconds(seconds), seconds};
    }
};

class HttpFetcher {
public:
    virtual ~HttpFetcher() = default;
    // GETs `url` and hands a successful (2xx) answer's body to `take`. Fails
    // when the server falls silent or the request is not over by `deadline`
    // (redirects and the whole body included), answers anything but 2xx, or
    // the body ends before the length the server announced.
    virtual Status get(const std::string& url, const BodySink& take, const FetchDeadline& deadline) = 0;
};

struct HttpsSettings {
    // How long the server may stay silent: connecting, during the TLS
    // handshake, before the answer and between chunks of the body.
    unsigned timeout_seconds = 30;
    // A PEM file of the only certificates to trust; empty: the system's.
    std::string trust_file;
};

// The libsoup client. Every request runs on the calling thread with a session
// of its own, and only over https, also after redirects.
std::unique_ptr<HttpFetcher> make_https_fetcher(HttpsSettings settings);

}  // namespace vls::update
