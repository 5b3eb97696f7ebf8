#pragma once
// The release version that the build writes into the executable itself, as
// an ELF note (owner "VorlaneStudio", type 1, the version text with its NUL
// as the note's content), so that the updater can read the version of a
// release from the very bytes whose signature it checked, instead of trusting
// the unsigned feed. The build sets the text with VLS_RELEASE_VERSION.
#include <cstdint>
#include <string_view>

namespace vls::update {

inline constexpr std::string_view kReleaseNoteOwner = "VorlaneStudio";
inline constexpr std::uint32_t kReleaseNoteType = 1;

// The version this executable was built as, read from its own note.
std::string_view build_release_version();

}  // namespace vls::update
