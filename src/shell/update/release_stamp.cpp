#include "shell/update/release_stamp.hpp"

#ifndef VLS_RELEASE_VERSION
#error "the build must define VLS_RELEASE_VERSION, the release version text"
#endif

namespace vls::update {
namespace {

constexpr std::size_t padded_to_4(std::size_t n) { return (n + 3) / 4 * 4; }

// The note's layout as the ELF format fixes it: three 32-bit words, then the
// owner's name and the content, each NUL-terminated and padded to 4 bytes.
struct ReleaseNote {
    std::uint32_t name_size;
    std::uint32_t content_size;
    std::uint32_t type;
    char name[padded_to_4(kReleaseNoteOwner.size() + 1)];
    char content[padded_to_4(sizeof VLS_RELEASE_VERSION)];
};

static_assert(kReleaseNoteOwner == "VorlaneStudio");

// A section whose name begins with ".note" is a note section to the
// assembler, and the linker gathers note sections into a PT_NOTE segment,
// which survives stripping.
[[gnu::used, gnu::section(".note.vorlanestudio.release"), gnu::aligned(4)]] const ReleaseNote kReleaseNote = {
    static_cast<std::uint32_t>(kReleaseNoteOwner.size() + 1),
    static_cast<std::uint32_t>(sizeof VLS_RELEASE_VERSION),
    kReleaseNoteType,
    "VorlaneStudio",
    VLS_RELEASE_VERSION,
};

}  // namespace

std::string_view build_release_version() { return kReleaseNote.content; }

}  // namespace vls::update
