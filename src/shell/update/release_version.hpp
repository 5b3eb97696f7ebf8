#pragma once
// Release versions as the release feed and the application write them:
// semantic versions "MAJOR.MINOR.PATCH", optionally followed by a pre-release
// ("-beta.2") and build metadata ("+abc"), ordered by semantic-version
// precedence so that 0.2.0-beta.1 < 0.2.0 < 0.10.0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vls::update {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre_release;
};

// Null when `text` is not a semantic version (leading zeros, empty parts,
// numbers beyond 64 bits, characters outside [0-9A-Za-z-]).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Negative, zero or positive as `a` orders before, with or after `b`; build
// metadata has no part in the order.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace vls::update
