/*
 * Turns the release feed's JSON text into a FeedRelease for one platform. parse_feed checks the
 * document, reads and parses the version, takes optional notes, then finds the platform's entry
 * under platforms. It reads that entry's url and signature through text_member, which words an
 * error for a missing or non-text member and appends where to name the platform.
 */
#include "shell/update/update_feed.hpp"

#include "core/json_text.hpp"

namespace vls::update {
namespace {

using nlohmann::json;

Result<std::string> text_member(const json& object, const char* name, const std::string& where) {
    const auto it = object.find(name);
    if (it == object.end()) return make_error("the release feed has no \"" + std::string(name) + "\"" + where);
    if (!it->is_string())
        return make_error("the release feed's \"" + std::string(name) + "\"" + where + " is not text");
    return it->get<std::string>();
}

}  // namespace

std::string_view current_platform_name() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
    return "windows-x86_64";
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
    return "windows-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
    return "darwin-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    // A build matching none of the cases asks the feed for "unknown", and fails unless the feed
    // has such an entry.
    return "unknown";
#endif
}

Result<FeedRelease> parse_feed(std::string_view text, std::string_view platform) {
    auto parsed = parse_json_text(text);
    if (!parsed) return make_error("the release feed is not JSON: " + parsed.message());
    const json& feed = *parsed;
    if (!feed.is_object()) return make_error("the release feed is not a JSON object");

    FeedRelease release;
    auto version = text_member(feed, "version", "");
    if (!version) return version.error();
    const auto parsed_version = parse_release_version(*version);
    // The version text is kept as written beside its parse, since later checks compare the text
    // exactly.
    if (!parsed_version) return make_error("the release feed's version is not a version: \"" + *version + "\"");
    release.version_text = *version;
    release.version = *parsed_version;

    // A null notes counts as absent and leaves notes empty; any other value that is not text is
    // refused.
    if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
        if (!notes->is_string()) return make_error("the release feed's \"notes\" is not text");
        release.notes = notes->get<std::string>();
    }

    const auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object())
        return make_error("the release feed has no \"platforms\" object");
    // The platform is looked up by its exact name; other entries are never read, so their contents
    // cannot fail the parse.
    const auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return make_error("the release feed offers no download for " + std::string(platform));
    const std::string where = " for " + std::string(platform);
    auto url = text_member(*entry, "url", where);
    if (!url) return url.error();
    auto signature = text_member(*entry, "signature", where);
    if (!signature) return signature.error();
    release.url = *url;
    release.signature = *signature;
    return release;
}

}  // namespace vls::update
