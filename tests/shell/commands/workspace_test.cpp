/*
 * Drives the workspace commands through the test harness and checks their exact replies.
 * prepare_workspace picks a root from USERPROFILE, then HOME, and creates Desktop/VorlaneStudio
 * below it. save_project and load_project round-trip project.json byte for byte, and path_exists
 * reports whether a path reaches something. Failures are compared with the platform's own message
 * for an errno, built by err_text, so the expectations hold on whatever system runs them. The
 * environment and the current folder are changed only through EnvOverride and CurrentDir.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "shell/commands/command_harness.hpp"
#include "shell/store/workspace.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EnvOverride;
using test::Harness;
using test::ScratchDir;
using test::show;

// Builds the failure reply the commands give for an OS error: "err " followed by the JSON-quoted
// system message for that code.
std::string err_text(int code) { return "err " + json_quote(platform::os_error_text(code)); }

TEST(PrepareWorkspace, HomeVariablesInOrder) {
    ScratchDir scratch;
    const std::string profile = scratch.file("profile");
    const std::string home = scratch.file("home");
    struct Case {
        std::optional<std::string> userprofile;
        std::optional<std::string> home;
        std::string expected_root;
    };
    // USERPROFILE wins when it is set and valid; an unset or invalid one falls back to HOME.
    const Case cases[] = {
        {profile, home, profile},
        {std::nullopt, home, home},
        {std::string("\xff\xfe"), home, home},  // not valid Unicode
        {profile + "/", home, profile},         // trailing separator is not doubled
    };
    for (const auto& c : cases) {
        EnvOverride up("USERPROFILE", c.userprofile);
        EnvOverride h("HOME", c.home);
        Harness harness;
        // A root of profile + "/" must still give profile + "/Desktop/VorlaneStudio", with one
        // separator.
        const std::string expected = c.expected_root + "/Desktop/VorlaneStudio";
        EXPECT_EQ(show(harness.call("prepare_workspace")), "ok " + json_quote(expected));
        EXPECT_TRUE(fs::is_directory(expected)) << expected;
        // A second call answers the same path and does not fail.
        EXPECT_EQ(show(harness.call("prepare_workspace")), "ok " + json_quote(expected));
    }
}

// With USERPROFILE unset, an absent HOME and a HOME whose bytes are not valid text both give the
// fixed message rather than a path.
TEST(PrepareWorkspace, NoUsableHomeFails) {
    const std::optional<std::string> unusable[] = {std::nullopt, std::string("\xc3")};
    for (const auto& value : unusable) {
        EnvOverride up("USERPROFILE", std::nullopt);
        EnvOverride h("HOME", value);
        Harness harness;
        EXPECT_EQ(show(harness.call("prepare_workspace")), "err \"could not determine home directory\"");
    }
}

// An empty USERPROFILE is taken as the root rather than skipped, so the answer is the relative
// path and the folder appears under the current directory. HOME is never consulted, which is why
// "unused" is never created.
TEST(PrepareWorkspace, EmptyHomeIsTheCurrentFolder) {
    ScratchDir scratch;
    test::CurrentDir here(scratch.path());
    EnvOverride up("USERPROFILE", std::string());
    EnvOverride h("HOME", scratch.file("unused"));
    Harness harness;
    EXPECT_EQ(show(harness.call("prepare_workspace")), "ok \"Desktop/VorlaneStudio\"");
    EXPECT_TRUE(fs::is_directory(scratch.path() / "Desktop" / "VorlaneStudio"));
    EXPECT_FALSE(fs::exists(scratch.path() / "unused"));
}

// USERPROFILE names a regular file, so creating Desktop beneath it fails with ENOTDIR, and that
// system text is the reply.
TEST(PrepareWorkspace, CreationFailureAnswersTheSystemText) {
    ScratchDir scratch;
    test::write_file(scratch.file("plainfile"), "x");
    EnvOverride up("USERPROFILE", scratch.file("plainfile"));
    Harness harness;
    EXPECT_EQ(show(harness.call("prepare_workspace")), err_text(ENOTDIR));
}

// The texts include empty, non-JSON, CRLF and multibyte content. Each must save and load
// unchanged, so neither side parses or translates newlines. Only project.json may remain
// afterwards, meaning no temporary file is left behind.
TEST(ProjectFile, SavedTextComesBackByteForByte) {
    const std::string texts[] = {
        "",
        "{}",
        "{\"events\":[{\"t\":1.5}],\"name\":\"R\xc3\xa9sum\xc3\xa9 \xf0\x9f\x8e\xae\"}",
        "line one\r\nline two\n\ttabbed\n",
        "not json at all",
    };
    ScratchDir dir;
    Harness h;
    for (const auto& text : texts) {
        EXPECT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", text}})), "ok null");
        EXPECT_EQ(test::read_file(dir.file("project.json")), text);
        EXPECT_EQ(show(h.call("load_project", {{"dir", dir.path().string()}})), "ok " + json_quote(text));
    }
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"project.json"});
}

// Saving into a folder that does not exist answers ENOENT, and the save must not create the
// folder.
TEST(ProjectFile, SaveIntoMissingFolderFailsAndCreatesNothing) {
    ScratchDir dir;
    Harness h;
    EXPECT_EQ(show(h.call("save_project", {{"dir", dir.file("nope")}, {"json", "{}"}})), err_text(ENOENT));
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// A folder already named project.json makes the save answer EISDIR, and the folder must survive
// untouched.
TEST(ProjectFile, SaveOverAFolderFailsAndLeavesIt) {
    ScratchDir dir;
    fs::create_directory(dir.file("project.json"));
    Harness h;
    EXPECT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", "{}"}})), err_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir.file("project.json")));
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"project.json"});
}

// The old text is saved first, so there is something to lose.
TEST(ProjectFile, FailedWriteKeepsThePreviousProject) {
    ScratchDir dir;
    Harness h;
    const std::string old_text = R"({"events":[1,2,3]})";
    ASSERT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", old_text}})), "ok null");
    const std::string big(4096, 'x');
    {
        // While this limit is in force, the 4096-byte write exceeds 1024 bytes and fails with
        // EFBIG.
        test::FileSizeLimit limit(1024);
        EXPECT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", big}})), err_text(EFBIG));
    }
    EXPECT_EQ(test::read_file(dir.file("project.json")), old_text);
    // The half-written temporary file is gone too.
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"project.json"});
}

// After the mode is narrowed to owner read/write, a replacing save must carry that mode over
// rather than create the file with a default one.
TEST(ProjectFile, ReplacingKeepsTheFilePermissions) {
    ScratchDir dir;
    Harness h;
    ASSERT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", "a"}})), "ok null");
    fs::permissions(dir.file("project.json"), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", "b"}})), "ok null");
    EXPECT_EQ(fs::status(dir.file("project.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The save writes through the link into its target. The link itself stays in place, and no extra
// file appears beside the target.
TEST(ProjectFile, SaveThroughASymbolicLinkKeepsTheLink) {
    ScratchDir dir;
    fs::create_directory(dir.file("real"));
    test::write_file(dir.file("real/kept.json"), "old");
    fs::create_symlink(dir.file("real/kept.json"), dir.file("project.json"));
    Harness h;
    EXPECT_EQ(show(h.call("save_project", {{"dir", dir.path().string()}, {"json", "new"}})), "ok null");
    EXPECT_TRUE(fs::is_symlink(dir.file("project.json")));
    EXPECT_EQ(test::read_file(dir.file("real/kept.json")), "new");
    EXPECT_EQ(test::folder_names(dir.file("real")), std::vector<std::string>{"kept.json"});
}

// A missing file, content that is not valid UTF-8, a folder, and a nested missing directory all
// load as null rather than an error.
TEST(ProjectFile, UnreadableProjectsLoadAsNull) {
    ScratchDir missing;
    ScratchDir invalid;
    test::write_file(invalid.file("project.json"), "{\"a\":\"\xff\"}");
    ScratchDir folder;
    fs::create_directory(folder.file("project.json"));
    Harness h;
    for (const ScratchDir* dir : {&missing, &invalid, &folder})
        EXPECT_EQ(show(h.call("load_project", {{"dir", dir->path().string()}})), "ok null") << dir->path();
    EXPECT_EQ(show(h.call("load_project", {{"dir", missing.file("no/such")}})), "ok null");
}

TEST(PathExists, FilesFoldersAndFailures) {
    ScratchDir dir;
    test::write_file(dir.file("file.txt"), "x");
    fs::create_symlink(dir.file("file.txt"), dir.file("good-link"));
    fs::create_symlink(dir.file("gone"), dir.file("dangling-link"));
    struct Case {
        std::string path;
        bool exists;
    };
    // Links are followed, so a dangling link is false. A path below a regular file, and the empty
    // string, are also false rather than errors.
    const Case cases[] = {
        {dir.path().string(), true},
        {dir.file("file.txt"), true},
        {dir.file("good-link"), true},
        {dir.file("dangling-link"), false},
        {dir.file("missing.txt"), false},
        {dir.file("file.txt/below"), false},
        {"", false},
    };
    Harness h;
    for (const auto& c : cases)
        EXPECT_EQ(show(h.call("path_exists", {{"path", c.path}})), c.exists ? "ok true" : "ok false") << c.path;
}

}  // namespace
}  // namespace vls
