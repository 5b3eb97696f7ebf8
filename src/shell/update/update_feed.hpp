#pragma once
// The release feed: the one JSON document on the update server
// (".../releases/latest.json") that names the newest release.
//
//   {
//     "version": "0.2.0",
//     "notes": "Faster scans.",
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://updates.example.com/releases/0.2.0/vorlanestudio",
//         "signature": "<base64 of the 64-byte Ed25519 signature of the file>"
//       },
//       "windows-x86_64": { "url": "...", "signature": "..." }
//     }
//   }
//
// "version" is a semantic version and required; "notes" is optional text
// shown as it is. "platforms" maps a platform name (see
// `current_platform_name`) to the address of that platform's file and its
// detached Ed25519 signature made with the updater's secret key over the
// file's exact bytes (what `openssl pkeyutl -sign -rawin` or libsodium's
// crypto_sign_detached writes), in standard base64 with padding. Members
// not named here are ignored, so the feed may carry more.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/update/release_version.hpp"

namespace vls::update {

struct FeedRelease {
    std::string version_text;
    ReleaseVersion version;
    std::string notes;
    std::string url;        // the file for the requested platform
    std::string signature;  // its signature, as the feed writes it
};

// "linux-x86_64", "linux-aarch64", "windows-x86_64", ... for this build.
std::string_view current_platform_name();

// Reads the feed's text for `platform`. Refuses a text that is not JSON, a
// version that is not a semantic version, missing or mistyped members and a
// feed without an entry for `platform`.
Result<FeedRelease> parse_feed(std::string_view text, std::string_view platform);

}  // namespace vls::update
