#pragma once
// Small ELF files for the updater's tests: a header, a note segment (or
// several program headers naming the same notes) and whatever the test puts
// after it. By default a program for the machine the
// tests run on, stamped with a release version the way the build stamps the
// real executable.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vls::test {

struct ElfNote {
    std::string owner;    // written with its NUL
    std::uint32_t type = 1;
    std::string content;  // written as given: add the NUL yourself
};

inline ElfNote release_note(const std::string& version) { return {"VorlaneStudio", 1, version + std::string(1, '\0')}; }

struct ElfLayout {
    unsigned char elf_class = ELFCLASS64;
    unsigned char byte_order = ELFDATA2LSB;
    std::uint16_t type = ET_DYN;
    std::uint16_t machine = EM_X86_64;
    std::vector<ElfNote> notes;
    std::string tail;            // bytes after the notes
    long long cut_notes_by = 0;  // announce more note bytes than there are
    std::uint16_t note_headers = 1;  // program headers, each naming the same note area
};

inline ElfLayout this_machine_elf() {
    ElfLayout layout;
#if defined(__aarch64__)
    layout.machine = EM_AARCH64;
#endif
    return layout;
}

inline ElfLayout release_elf_spec(const std::string& version, std::string tail = "new executable") {
    ElfLayout layout = this_machine_elf();
    layout.notes = {release_note(version)};
    layout.tail = std::move(tail);
    return layout;
}

inline std::string elf_bytes(const ElfLayout& layout) {
    const auto pad4 = [](std::string& s) { s.resize((s.size() + 3) / 4 * 4, '\0'); };
    std::string notes;
    for (const ElfNote& n : layout.notes) {
        Elf64_Nhdr head{static_cast<Elf64_Word>(n.owner.size() + 1), static_cast<Elf64_Word>(n.content.size()),
                        n.type};
        notes.append(reinterpret_cast<const char*>(&head), sizeof head);
        notes.append(n.owner);
        notes.push_back('\0');
        pad4(notes);
        notes.append(n.content);
        pad4(notes);
    }
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = layout.elf_class;
    header.e_ident[EI_DATA] = layout.byte_order;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = layout.type;
    header.e_machine = layout.machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = layout.note_headers;
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * layout.note_headers;
    segment.p_filesz = notes.size() + static_cast<std::uint64_t>(layout.cut_notes_by);
    segment.p_memsz = segment.p_filesz;
    segment.p_align = 4;
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    for (std::uint16_t i = 0; i < layout.note_headers; ++i)
        out.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    out.append(notes);
    out.append(layout.tail);
    return out;
}

// A program for this machine stamped with `version`.
inline std::string release_elf(const std::string& version, std::string tail = "new executable") {
    return elf_bytes(release_elf_spec(version, std::move(tail)));
}

}  // namespace vls::test
