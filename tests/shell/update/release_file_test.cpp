/*
 * Tests `check_release_file` on ELF images built by the release_elf helpers. A download passes
 * only if it is an ELF program for this machine carrying exactly one well-formed release stamp.
 * The stamp must equal the feed's version and be newer than the running one; every refusal is
 * checked against its exact message. Further tests cover the note-size limit that stops crafted
 * headers from forcing long walks, version ordering, and the stamp the build writes into the real
 * executables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/store/app_config.hpp"
#include "shell/update/release_file.hpp"
#include "shell/update/release_stamp.hpp"
#include "shell/update/release_elf.hpp"
#include "support/test_support.hpp"

namespace vls::update {
namespace {

using test::ElfLayout;

std::string outcome(const std::string& bytes, const std::string& feed_version = "0.2.0",
                    const std::string& current = "0.1.0") {
    // `current` must parse, since the optional is dereferenced without a check.
    const auto checked = check_release_file(bytes, feed_version, *parse_release_version(current), current);
    // Turns success and failure into one string, so each case compares a single value.
    return checked ? "version " + *checked : checked.message();
}

// Copies the layout and applies `change` to the copy; the tests' captureless lambdas convert to
// this function pointer.
ElfLayout with(ElfLayout layout, void (*change)(ElfLayout&)) {
    change(layout);
    return layout;
}

TEST(ReleaseFile, OnlyAProgramForThisMachineStampedWithTheFeedsNewerVersionPasses) {
    const ElfLayout good = test::release_elf_spec("0.2.0");
    const std::string foreign = "the download is not an executable for this machine: ";
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    // ET_EXEC passes like ET_DYN and ET_REL is refused. Cutting the file at 40 bytes falls inside
    // the 64-byte ELF64 header. Cutting at 80 keeps the header but only 16 of the first 56-byte
    // program header. The riscv case reports EM_RISCV as 243.
    const std::vector<Case> cases = {
        {"stamped 0.2.0", test::elf_bytes(good), "version 0.2.0"},
        {"an executable, not position-independent",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.type = ET_EXEC; })), "version 0.2.0"},
        {"not ELF at all", "#!/bin/sh\nrm -rf ~\n", foreign + "it is not an ELF file"},
        {"empty", "", foreign + "it is not an ELF file"},
        {"a 32-bit build", test::elf_bytes(with(good, [](ElfLayout& s) { s.elf_class = ELFCLASS32; })),
         foreign + "it is a 32-bit file and this build is 64-bit"},
        {"the other byte order", test::elf_bytes(with(good, [](ElfLayout& s) { s.byte_order = ELFDATA2MSB; })),
         foreign + "its byte order is not this machine's"},
        {"another processor", test::elf_bytes(with(good, [](ElfLayout& s) { s.machine = EM_RISCV; })),
         foreign + "it is for processor 243, this machine's is " + std::to_string(test::this_machine_elf().machine)},
        {"an object file, not a program", test::elf_bytes(with(good, [](ElfLayout& s) { s.type = ET_REL; })),
         foreign + "it is not a program (ELF type 1)"},
        {"a header cut short", test::elf_bytes(good).substr(0, 40), foreign + "its header is cut short"},
        {"program headers cut short", test::elf_bytes(good).substr(0, 80),
         foreign + "its program headers are missing or cut short"},
        {"no stamp", test::elf_bytes(with(good, [](ElfLayout& s) { s.notes.clear(); })),
         "the download carries no release version"},
        {"a stamp of another owner",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.notes = {{"VorlaneStudiox", 1, std::string("0.2.0", 6)}}; })),
         "the download carries no release version"},
        {"a stamp of another type",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.notes = {{"VorlaneStudio", 2, std::string("0.2.0", 6)}}; })),
         "the download carries no release version"},
        {"a GNU note, then the stamp",
         test::elf_bytes(with(good,
                              [](ElfLayout& s) {
                                  // A note with another owner comes first and is skipped. Its
                                  // 4-byte owner "GNU" plus NUL and 20-byte content need no
                                  // padding.
                                  s.notes.insert(s.notes.begin(), {"GNU", NT_GNU_BUILD_ID, std::string(20, '\x7f')});
                              })),
         "version 0.2.0"},
        {"two stamps",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.notes.push_back(test::release_note("0.2.0")); })),
         "the download carries more than one release version"},
        {"a stamp without its NUL",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.notes = {{"VorlaneStudio", 1, "0.2.0"}}; })),
         "the download's release version is not text"},
        {"a stamp with a NUL inside",
         test::elf_bytes(with(good, [](ElfLayout& s) { s.notes = {{"VorlaneStudio", 1, std::string("0.2\0.0", 7)}}; })),
         "the download's release version is not text"},
        {"a note segment beyond the file",
         test::elf_bytes(with(good,
                              [](ElfLayout& s) {
                                  s.tail.clear();
                                  // With no tail, the segment claims 1000 bytes more than the file
                                  // has after the notes.
                                  s.cut_notes_by = 1000;
                              })),
         "the download's note segment is cut short"},
        {"a stamp that is not a version", test::elf_bytes(test::release_elf_spec("latest")),
         "the download's release version is not a version: \"latest\""},
        // A genuinely signed old build offered by the feed as something else.
        {"an old build named 0.2.0 by the feed", test::release_elf("0.0.9"),
         "the download is version 0.0.9, not the release feed's 0.2.0"},
        {"this very version", test::release_elf("0.1.0"), "the download is version 0.1.0, not the release feed's 0.2.0"},
        {"a build metadata difference", test::release_elf("0.2.0+other"),
         "the download is version 0.2.0+other, not the release feed's 0.2.0"},
    };
    // Every case uses the defaults: feed version 0.2.0, running version 0.1.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.bytes), c.answer);
    }
}

// Program headers may name the same notes again and again; walking each
// would cost (headers x note area), minutes for a few crafted megabytes. The
// notes a file holds cannot outnumber its bytes, so note segments larger
// than the file together are refused before any is walked.
TEST(ReleaseFile, NoteSegmentsThatTogetherExceedTheFileAreRefusedUnwalked) {
    ElfLayout many = test::release_elf_spec("0.2.0", "");
    // 65536 empty notes, a megabyte, named by 4000 program headers.
    many.notes.assign(65536, test::ElfNote{"", 3, ""});
    many.note_headers = 4000;
    EXPECT_EQ(outcome(test::elf_bytes(many)), "the download's notes are malformed");
    // The stamp inside changes nothing: the notes are not read at all.
    many.notes.back() = test::release_note("0.2.0");
    EXPECT_EQ(outcome(test::elf_bytes(many)), "the download's notes are malformed");
    // Headers that repeat a small note area stay within the file and are
    // read as before: the stamp is then seen once per header.
    ElfLayout twice = test::release_elf_spec("0.2.0", std::string(4096, 'x'));
    // Two headers over the 36-byte stamp note claim 72 bytes, well inside a file with a 4096-byte
    // tail, so both are walked and the stamp counts twice.
    twice.note_headers = 2;
    EXPECT_EQ(outcome(test::elf_bytes(twice)), "the download carries more than one release version");
    twice.note_headers = 1;
    EXPECT_EQ(outcome(test::elf_bytes(twice)), "version 0.2.0");
}

TEST(ReleaseFile, TheStampMustBeNewerThanTheRunningVersion) {
    struct Case {
        std::string stamped, current, answer;
    };
    // Components compare as numbers (0.10.0 is above 0.9.9). A pre-release of a newer version
    // passes, while 0.1.0-rc.1 ranks below 0.1.0 and an equal version is refused.
    const std::vector<Case> cases = {
        {"0.2.0", "0.1.0", "version 0.2.0"},
        {"0.10.0", "0.9.9", "version 0.10.0"},
        {"0.2.0-beta.1", "0.1.0", "version 0.2.0-beta.1"},
        {"0.1.0", "0.1.0", "the download is version 0.1.0, which is not newer than this version 0.1.0"},
        {"0.1.0-rc.1", "0.1.0", "the download is version 0.1.0-rc.1, which is not newer than this version 0.1.0"},
        {"9.9.8", "9.9.9", "the download is version 9.9.8, which is not newer than this version 9.9.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamped + " over " + c.current);
        // The feed version is set to the stamp, so only the newer-than check can refuse.
        EXPECT_EQ(outcome(test::release_elf(c.stamped), c.stamped, c.current), c.answer);
    }
}

// The build writes the stamp into the real executables, where the updater
// of the next version will look for it.
TEST(ReleaseFile, TheBuiltExecutablesCarryThisBuildsVersion) {
    // The version compiled into the build must equal the app's version string and be a valid
    // version itself.
    EXPECT_EQ(build_release_version(), store::kAppVersion);
    EXPECT_TRUE(parse_release_version(store::kAppVersion)) << store::kAppVersion;
    // /proc/self/exe is the running test binary; VLS_APP_PATH adds the application when the build
    // defines it.
    std::vector<std::string> programs = {"/proc/self/exe"};
#ifdef VLS_APP_PATH
    programs.push_back(VLS_APP_PATH);
#endif
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const std::string bytes = test::read_file(program);
        // A file this small could not be one of the built executables.
        ASSERT_GT(bytes.size(), 1000u);
        EXPECT_TRUE(check_executable_for_this_machine(bytes));
        const auto stamp = read_release_stamp(bytes);
        ASSERT_TRUE(stamp) << stamp.message();
        EXPECT_EQ(*stamp, store::kAppVersion);
    }
}

}  // namespace
}  // namespace vls::update
