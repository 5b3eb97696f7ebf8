// Replacing a file by renaming a finished temporary over it: what may be
// replaced, and temporaries that stay legal names beside any legal target.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "core/temp_file.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Names in `folder` that begin with "." (where temporaries live).
std::vector<std::string> hidden_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) names.push_back(name);
    }
    return names;
}

bool is_fifo(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

Status save(const std::string& path, const std::string& bytes) {
    auto temp = TempFile::create_beside(path);
    if (!temp) return temp.error();
    if (::write(temp->fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return make_error("short write");
    return temp->commit();
}

// What a name that is saved to may hold. Only FIFOs stand for the special
// files here: a fault would replace whatever the test points at, so no test
// points at a real device.
struct TargetCase {
    const char* kind;
    // Makes what the saved name holds in `dir`; answers the path to save to.
    std::function<std::string(const ScratchDir& dir)> make;
    // Empty: the save succeeds; else the whole refusal, "{path}" standing for the saved path.
    std::string refusal;
    // After the save: the file that holds the new content, or the node
    // that must be unchanged.
    const char* written_at;
};

std::string with_path(std::string text, const std::string& path) {
    if (const auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
    return text;
}

TEST(TempFileTargets, OnlyARegularFileOrNothingIsReplacedAfterItsLinks) {
    const std::string not_regular = "{path} is not a regular file";
    const std::vector<TargetCase> cases = {
        {"nothing", [](const ScratchDir& d) { return d.file("new.json"); }, "", "new.json"},
        {"regular file",
         [](const ScratchDir& d) {
             test::write_file(d.file("old.json"), "old");
             return d.file("old.json");
         },
         "", "old.json"},
        {"fifo",
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
             return d.file("fifo");
         },
         not_regular, "fifo"},
        {"link to a fifo",
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
             fs::create_symlink(d.file("fifo"), d.file("project.json"));
             return d.file("project.json");
         },
         not_regular, "fifo"},
        {"link to a link to a fifo (relative)",
         [](const ScratchDir& d) {
             EXPECT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
             fs::create_symlink("fifo", d.file("inner"));
             fs::create_symlink("inner", d.file("project.json"));
             return d.file("project.json");
         },
         not_regular, "fifo"},
        {"folder",
         [](const ScratchDir& d) {
             fs::create_directory(d.file("folder"));
             return d.file("folder");
         },
         platform::os_error_text(EISDIR), "folder"},
        {"link to a folder",
         [](const ScratchDir& d) {
             fs::create_directory(d.file("folder"));
             fs::create_directory_symlink(d.file("folder"), d.file("project.json"));
             return d.file("project.json");
         },
         platform::os_error_text(EISDIR), "folder"},
        {"link loop",
         [](const ScratchDir& d) {
             fs::create_symlink(d.file("b"), d.file("a"));
             fs::create_symlink(d.file("a"), d.file("b"));
             return d.file("a");
         },
         platform::os_error_text(ELOOP), "a"},
        // A link the user made to where the file is to live: the file is
        // made there and the link stays, as a write into the link would do.
        {"link to nothing yet",
         [](const ScratchDir& d) {
             fs::create_directory(d.file("elsewhere"));
             fs::create_symlink(d.file("elsewhere/kept.json"), d.file("project.json"));
             return d.file("project.json");
         },
         "", "elsewhere/kept.json"},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.kind);
        ScratchDir dir;
        const std::string path = c.make(dir);
        const bool was_link = fs::is_symlink(fs::symlink_status(path));
        const bool fifo_before = is_fifo(dir.file(c.written_at));
        const Status saved = save(path, "new");
        if (c.refusal.empty()) {
            ASSERT_TRUE(saved) << saved.message();
            EXPECT_EQ(test::read_file(dir.file(c.written_at)), "new");
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.message(), with_path(c.refusal, path));
            EXPECT_EQ(is_fifo(dir.file(c.written_at)), fifo_before) << "the special file is still there";
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir.file(c.written_at))));
        }
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), was_link) << "a link stays a link";
        EXPECT_EQ(hidden_names(dir.path().string()), std::vector<std::string>{}) << "no temporary is left";
    }
}

// Something that takes the target's name while the temporary is written (a
// render runs for minutes) is not replaced either.
TEST(TempFileTargets, ANameTakenDuringTheWriteIsNotReplaced) {
    ScratchDir dir;
    const std::string path = dir.file("montage.mp4");
    test::write_file(path, "old");
    {
        auto temp = TempFile::create_beside(path, ".mp4");
        ASSERT_TRUE(temp) << temp.message();
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const Status placed = temp->commit();
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.message(), path + " is not a regular file");
    }
    EXPECT_TRUE(is_fifo(path));
    EXPECT_EQ(hidden_names(dir.path().string()), std::vector<std::string>{});
}

// The part of a temporary's name before ".tmp-": what names it as its target's.
std::string temporary_stand_in(const std::string& temp_path) {
    const std::string name = fs::path(temp_path).filename().string();
    return name.substr(0, name.find(".tmp-"));
}

TEST(TempFileNames, EveryLegalNameGetsALegalTemporaryThatNamesItsTarget) {
    struct Case {
        std::size_t length;  // bytes of the target's name, extension included
        std::string extension;
    };
    const std::vector<Case> cases = {
        {1, ""},     {40, ".mp4"}, {202, ""},   {203, ""},   {218, ".mp4"}, {222, ".mp4"},
        {240, ".png"}, {254, ".json"}, {255, ""}, {255, ".mp4"}, {255, ".a-long-extension-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + c.extension);
        ScratchDir dir;
        const std::string name = std::string(c.length - c.extension.size(), 'n') + c.extension;
        const std::string target = dir.file(name);
        auto temp = TempFile::create_beside(target, c.extension);
        ASSERT_TRUE(temp) << temp.message();
        const std::string temp_name = fs::path(temp->path()).filename().string();
        EXPECT_LE(temp_name.size(), static_cast<std::size_t>(NAME_MAX));
        EXPECT_TRUE(temp_name.starts_with("." + name.substr(0, std::min<std::size_t>(name.size(), 100))));
        // The format-picking extension stays whenever a format can have it.
        if (c.extension.size() <= 16) {
            EXPECT_TRUE(temp_name.ends_with(c.extension)) << temp_name;
        }
        ASSERT_EQ(::write(temp->fd(), "data", 4), 4);
        const Status placed = temp->commit();
        ASSERT_TRUE(placed) << placed.message();
        EXPECT_EQ(test::read_file(target), "data");
    }
}

TEST(TempFileNames, ShortenedNamesStayApartAndKeepTheirLeftovers) {
    ScratchDir dir;
    // Two longest names that share all but their last byte, of two-byte
    // letters so that a cut could fall inside one.
    std::string stem;
    while (stem.size() < 252) stem += "\xC3\xA9";  // é
    const std::string a = dir.file(stem + "a"), b = dir.file(stem + "b");
    ASSERT_EQ(fs::path(a).filename().string().size(), 253u);
    auto temp_a = TempFile::create_beside(a);
    auto temp_b = TempFile::create_beside(b);
    ASSERT_TRUE(temp_a && temp_b);
    const std::string in_a = temporary_stand_in(temp_a->path()), in_b = temporary_stand_in(temp_b->path());
    EXPECT_NE(in_a, in_b);
    EXPECT_TRUE(is_valid_utf8(in_a)) << "the name is cut between letters";
    EXPECT_TRUE(in_a.starts_with("." + stem.substr(0, 100)));
    // The same target gets the same stand-in in every save, so a later save
    // finds what an interrupted one left, and only that.
    EXPECT_EQ(temporary_stand_in(TempFile::create_beside(a)->path()), in_a);
    const std::string dead = std::to_string(test::ended_process());
    const std::string left_a = dir.file(in_a + ".tmp-" + dead + "-7"), left_b = dir.file(in_b + ".tmp-" + dead + "-7");
    test::write_file(left_a, "half");
    test::write_file(left_b, "half");
    remove_abandoned_temporaries(a);
    EXPECT_FALSE(fs::exists(left_a));
    EXPECT_TRUE(fs::exists(left_b));
}

}  // namespace
}  // namespace vls
