/*
 * Decides whether downloaded bytes may be installed on this machine.
 * check_executable_for_this_machine compares the ELF identity, header and program-header table
 * against constants fixed at compile time for this build. read_release_stamp then walks the
 * PT_NOTE segments for the one note with the release owner and type. check_release_file runs both,
 * parses the stamp, and requires it to equal the feed's version and to order after the running
 * version.
 */
#include "shell/update/release_file.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "shell/update/release_stamp.hpp"

namespace vls::update {
namespace {

// The word size follows this build's pointer size, so a 64-bit build accepts only 64-bit files,
// and the header types below switch with it.
constexpr bool kWide = sizeof(void*) == 8;
using Header = std::conditional_t<kWide, Elf64_Ehdr, Elf32_Ehdr>;
using ProgramHeader = std::conditional_t<kWide, Elf64_Phdr, Elf32_Phdr>;
constexpr unsigned char kClass = kWide ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Maps the compiler's target macros to the ELF machine number that a file's e_machine must equal.
constexpr std::uint16_t this_machine() {
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__arm__)
    return EM_ARM;
#elif defined(__riscv)
    return EM_RISCV;
#elif defined(__powerpc64__)
    return EM_PPC64;
#else
    return EM_NONE;  // refuses every release: better no update than a wrong one
#endif
}

const char* class_name(unsigned char c) { return c == ELFCLASS64 ? "64-bit" : c == ELFCLASS32 ? "32-bit" : "unknown"; }

Error not_for_this_machine(const std::string& why) {
    return make_error("the download is not an executable for this machine: " + why);
}

// A copy of the T at `offset`, when the bytes hold all of it.
template <class T>
std::optional<T> read_at(std::string_view bytes, std::uint64_t offset) {
    // The first test keeps the subtraction from wrapping: offset 10 in 8 bytes fails there instead
    // of leaving a huge remainder. memcpy copies from an offset of any alignment.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Rounds n up to a multiple of to: align_up(17, 4) is 20, and align_up(20, 4) stays 20.
std::uint64_t align_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

}  // namespace

Status check_executable_for_this_machine(std::string_view bytes) {
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return not_for_this_machine("it is not an ELF file");
    const auto ident = reinterpret_cast<const unsigned char*>(bytes.data());
    if (ident[EI_CLASS] != kClass)
        return not_for_this_machine(std::string("it is a ") + class_name(ident[EI_CLASS]) + " file and this build is " +
                                    class_name(kClass));
    if (ident[EI_DATA] != kByteOrder) return not_for_this_machine("its byte order is not this machine's");
    if (ident[EI_VERSION] != EV_CURRENT) return not_for_this_machine("its ELF version is unknown");
    const auto header = read_at<Header>(bytes, 0);
    if (!header) return not_for_this_machine("its header is cut short");
    if (header->e_machine != this_machine())
        return not_for_this_machine("it is for processor " + std::to_string(header->e_machine) + ", this machine's is " +
                                    std::to_string(this_machine()));
    if (header->e_type != ET_EXEC && header->e_type != ET_DYN)
        return not_for_this_machine("it is not a program (ELF type " + std::to_string(header->e_type) + ")");
    // Dividing the bytes after e_phoff by the entry size avoids multiplying by e_phnum. With 1000
    // bytes, e_phoff 64 and 56-byte entries, 936 / 56 is 16, so 17 headers are refused. A zero
    // count or another entry size is refused too, which lets read_release_stamp step by
    // sizeof(ProgramHeader).
    if (header->e_phnum == 0 || header->e_phentsize != sizeof(ProgramHeader) ||
        header->e_phoff > bytes.size() ||
        (bytes.size() - header->e_phoff) / sizeof(ProgramHeader) < header->e_phnum)
        return not_for_this_machine("its program headers are missing or cut short");
    return {};
}

Result<std::string> read_release_stamp(std::string_view bytes) {
    const Error none = make_error("the download carries no release version");
    const auto header = read_at<Header>(bytes, 0);
    if (!header) return none;
    struct NoteArea {
        std::string_view notes;
        std::uint64_t align;
    };
    // The note segments first, so that the walk below is bounded: segments
    // that together hold more bytes than the file overlap, and walking each
    // of them would cost (segments x note area), minutes for a crafted file
    // of a few megabytes. A linker writes each note once.
    std::vector<NoteArea> areas;
    std::uint64_t note_bytes = 0;
    for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
        // check_executable_for_this_machine bounded the table; on bytes that skipped it, a read
        // past the end gives the no-version error.
        const auto segment = read_at<ProgramHeader>(bytes, header->e_phoff + i * sizeof(ProgramHeader));
        if (!segment) return none;
        if (segment->p_type != PT_NOTE) continue;
        if (segment->p_offset > bytes.size() || bytes.size() - segment->p_offset < segment->p_filesz)
            return make_error("the download's note segment is cut short");
        note_bytes += segment->p_filesz;
        // A total above the file's size can only come from segments sharing bytes, so the whole
        // walk below covers at most the file's size.
        if (note_bytes > bytes.size()) return make_error("the download's notes are malformed");
        // Notes are padded to 4 bytes, those in 8-aligned segments (GNU
        // properties) to 8.
        areas.push_back({bytes.substr(segment->p_offset, segment->p_filesz), segment->p_align == 8 ? 8u : 4u});
    }
    std::optional<std::string> found;
    for (const auto& [notes, align] : areas) {
        // Each step passes at least one note header, so the walk is linear in the area.
        for (std::uint64_t at = 0; at < notes.size() && notes.size() - at >= sizeof(Elf32_Nhdr);) {
            // The loop guard leaves at least a full note header, so this read always succeeds and
            // note needs no check.
            const auto note = read_at<Elf32_Nhdr>(notes, at);
            // Padding aligns the content and the next note from the note's start.
            const std::uint64_t name_at = at + sizeof(Elf32_Nhdr);
            // With align 4 and a 14-byte name, the content starts 12 + 14 = 26, rounded up to 28,
            // bytes after the note's start.
            const std::uint64_t content_at = at + align_up(sizeof(Elf32_Nhdr) + note->n_namesz, align);
            const std::uint64_t next = content_at + align_up(note->n_descsz, align);
            // The last note's trailing padding may be absent. In a 34-byte area with content at 28
            // and 6 content bytes, next is 36. That passes against 34 + 3, and the walk ends. The
            // content itself must fit whole, and content_at within the area keeps the name slice
            // inside it.
            if (content_at > notes.size() || next > notes.size() + (align - 1) ||
                notes.size() - content_at < note->n_descsz)
                return make_error("the download's notes are malformed");
            const std::string_view name = notes.substr(name_at, note->n_namesz);
            // Only a name of exactly the owner plus one NUL matches, so a longer name starting
            // with the owner does not.
            const bool ours = note->n_type == kReleaseNoteType && name.size() == kReleaseNoteOwner.size() + 1 &&
                              name.substr(0, kReleaseNoteOwner.size()) == kReleaseNoteOwner && name.back() == '\0';
            if (ours) {
                // A second matching note is refused, even with the same text or in another
                // segment.
                if (found) return make_error("the download carries more than one release version");
                const std::string_view content = notes.substr(content_at, note->n_descsz);
                // The content must hold exactly one NUL, at its end; the answer drops that NUL.
                if (content.empty() || content.back() != '\0' || content.find('\0') != content.size() - 1)
                    return make_error("the download's release version is not text");
                found = std::string(content.substr(0, content.size() - 1));
            }
            at = next;
        }
    }
    if (!found) return none;
    return *found;
}

Result<std::string> check_release_file(std::string_view bytes, const std::string& feed_version,
                                       const ReleaseVersion& current, const std::string& current_text) {
    if (Status ok = check_executable_for_this_machine(bytes); !ok) return ok.error();
    auto stamp = read_release_stamp(bytes);
    if (!stamp) return stamp.error();
    const auto version = parse_release_version(*stamp);
    if (!version) return make_error("the download's release version is not a version: \"" + *stamp + "\"");
    // Compared as text, not by precedence: 1.0.0+a and 1.0.0+b order equal but differ here, so the
    // stamp must be the feed's string exactly.
    if (*stamp != feed_version)
        return make_error("the download is version " + *stamp + ", not the release feed's " + feed_version);
    // An equal version is refused as well as an older one.
    if (compare_versions(*version, current) <= 0)
        return make_error("the download is version " + *stamp + ", which is not newer than this version " +
                          current_text);
    return stamp;
}

}  // namespace vls::update
