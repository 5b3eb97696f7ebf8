// Replacing a file by renaming a finished temporary over it: what may be
// replaced, and temporaries that stay legal names beside any legal target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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


// A link that takes the output's name while the file is written is judged
// as the same link present at the start would be: written through to a
// regular file or to nothing, and only what is no regular file after its
// links is refused and left as it is.
TEST(TempFileTargets, ALinkMadeDuringTheWriteIsJudgedAsAtTheStart) {
    struct Case {
        const char* kind;
        // Puts the link at `path` in `dir`.
        std::function<void(const ScratchDir& dir, const std::string& path)> make;
        std::string refusal;     // empty: the save is made
        const char* written_at;  // what holds "new" after a save, or what must be unchanged
    };
    const std::vector<Case> cases = {
        {"link to a regular file",
         [](const ScratchDir& d, const std::string& path) {
             test::write_file(d.file("kept.mp4"), "old");
             fs::create_symlink(d.file("kept.mp4"), path);
         },
         "", "kept.mp4"},
        {"relative link to nothing yet",
         [](const ScratchDir&, const std::string& path) { fs::create_symlink("later.mp4", path); }, "", "later.mp4"},
        {"link to a fifo",
         [](const ScratchDir& d, const std::string& path) {
             EXPECT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
             fs::create_symlink(d.file("fifo"), path);
         },
         "{path} is not a regular file", "fifo"},
        {"link to a folder",
         [](const ScratchDir& d, const std::string& path) {
             fs::create_directory(d.file("folder"));
             fs::create_directory_symlink(d.file("folder"), path);
         },
         platform::os_error_text(EISDIR), "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ScratchDir dir;
        const std::string path = dir.file("proxy.mp4");
        test::write_file(path, "old");
        const bool fifo_before = [&] {
            auto temp = TempFile::create_beside(path, ".mp4");
            EXPECT_TRUE(temp) << temp.message();
            if (!temp) return false;
            EXPECT_EQ(::write(temp->fd(), "new", 3), 3);
            fs::remove(path);
            c.make(dir, path);
            const bool was_fifo = is_fifo(dir.file(c.written_at));
            const Status placed = temp->commit();
            if (c.refusal.empty()) {
                EXPECT_TRUE(placed) << placed.message();
            } else {
                EXPECT_FALSE(placed);
                EXPECT_EQ(placed.message(), with_path(c.refusal, path));
            }
            return was_fifo;
        }();
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path))) << "the link stays a link";
        if (c.refusal.empty()) {
            EXPECT_EQ(test::read_file(dir.file(c.written_at)), "new");
        } else {
            EXPECT_EQ(is_fifo(dir.file(c.written_at)), fifo_before);
        }
        EXPECT_EQ(hidden_names(dir.path().string()), std::vector<std::string>{}) << "no temporary is left";
    }
}

// While a save is placed, another program keeps swapping a FIFO in and out
// of the output's place. Whatever the moment, the FIFO is never replaced:
// it is still there, in the place or beside it, after every save.
TEST(TempFileTargets, AFifoSwappedInJustBeforeTheRenameIsNeverReplaced) {
    ScratchDir dir;
    const std::string path = dir.file("project.json"), beside = dir.file("fifo");
    int saved = 0, refused = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        fs::remove(path);
        fs::remove(beside);
        test::write_file(path, "old");
        ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
        struct stat fifo {};
        ASSERT_EQ(::lstat(beside.c_str(), &fifo), 0);
        auto temp = TempFile::create_beside(path);
        ASSERT_TRUE(temp) << temp.message();
        ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            while (!stop.load()) ::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        });
        const Status placed = temp->commit();
        stop = true;
        racer.join();
        const auto is_that_fifo = [&](const std::string& at) {
            struct stat st {};
            return ::lstat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == fifo.st_ino;
        };
        ASSERT_TRUE(is_that_fifo(path) || is_that_fifo(beside)) << "the FIFO was replaced";
        if (placed) {
            ++saved;
        } else {
            ++refused;
            EXPECT_EQ(placed.message(), path + " is not a regular file");
        }
    }
    std::printf("saves made: %d, refused: %d\n", saved, refused);
}

// In a folder that may be written and entered but not read, the rename
// works and only opening the folder to flush it fails: the save has been
// made and is answered as made.
TEST(TempFileCommit, AFolderThatCannotBeReadStillTakesTheSave) {
    ScratchDir dir;
    const std::string folder = dir.file("write-only");
    test::make_write_only_folder(folder);
    const std::string answer = test::run_as_ordinary_user([&] {
        const std::string path = folder + "/project.json";
        for (const char* text : {"first", "second"}) {
            const Status saved = save(path, text);
            if (!saved) return std::string(text) + ": " + saved.message();
        }
        return std::string("saved");
    });
    EXPECT_EQ(answer, "saved");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(test::read_file(folder + "/project.json"), "second");
    EXPECT_EQ(hidden_names(folder), std::vector<std::string>{});
}

// What a clean-up before a save takes for abandoned: only a name of exactly
// the temporary form of that target, and only once no writer holds it.
TEST(TempFileLeftovers, OnlyTheTargetsOwnTemporariesWithoutAWriterAreRemoved) {
    ScratchDir dir;
    const std::string frame = dir.file("frame.png");
    const std::string dead = std::to_string(test::ended_process());
    struct Left {
        std::string name;
        bool removed;
    };
    const std::vector<Left> left = {
        {".frame.png.tmp-" + dead + "-1234.png", true},         // its writer ended
        {".frame.png.tmp-" + dead + "-x.mp4", false},           // not of the form
        {".frame.png.tmp-" + dead + "-1234.png.old", false},    // another extension
        {".frame.png.tmp-" + dead + "-1234.mp4", false},
        {".frame.png.tmp--1234.png", false},
        {".frame.png.tmp-12a-1234.png", false},
        {".frame.png.other-" + dead + "-1234.png", false},
    };
    for (const Left& l : left) test::write_file(dir.file(l.name), "half");
    // A proxy being made to a name that begins like a temporary of the
    // frame, by a process whose id means nothing here.
    auto proxy = TempFile::create_beside(dir.file("frame.png.tmp-" + dead + "-x.mp4"), ".mp4");
    ASSERT_TRUE(proxy) << proxy.message();
    auto frame_temp = TempFile::create_beside(frame, ".png");
    ASSERT_TRUE(frame_temp) << frame_temp.message();
    for (const Left& l : left) EXPECT_EQ(!fs::exists(dir.file(l.name)), l.removed) << l.name;
    EXPECT_TRUE(fs::exists(proxy->path())) << "the proxy's live temporary stays";
}

// A writer that lives is known by its lock, whatever its process id says
// here; once it is gone (killed, so that it removed nothing) the next save
// of the target removes what it left.
TEST(TempFileLeftovers, ALiveWriterKeepsItsTemporaryUntilItIsGone) {
    ScratchDir dir;
    const std::string target = dir.file("montage.mp4");
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(to_parent[0]);
        auto temp = TempFile::create_beside(target, ".mp4");
        const std::string path = temp ? temp->path() : "";
        (void)!::write(to_parent[1], path.data(), path.size());
        ::close(to_parent[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(to_parent[1]);
    std::string left;
    char buf[4096];
    for (ssize_t n; (n = ::read(to_parent[0], buf, sizeof buf)) > 0;) left.append(buf, static_cast<std::size_t>(n));
    ::close(to_parent[0]);
    ASSERT_FALSE(left.empty());
    {
        auto temp = TempFile::create_beside(target, ".mp4");
        ASSERT_TRUE(temp) << temp.message();
        EXPECT_TRUE(fs::exists(left)) << "a live writer's temporary stays";
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ASSERT_TRUE(fs::exists(left));
    auto temp = TempFile::create_beside(target, ".mp4");
    ASSERT_TRUE(temp) << temp.message();
    EXPECT_FALSE(fs::exists(left)) << "a killed writer's temporary goes";
}

// A save from another process-id namespace, where this process's id names
// nobody, keeps this process's live temporary of the same target.
TEST(TempFileLeftovers, ASaveInAnotherPidNamespaceKeepsALiveTemporary) {
    ScratchDir dir;
    const std::string target = dir.file("frame.png");
    auto live = TempFile::create_beside(target, ".png");
    ASSERT_TRUE(live) << live.message();
    const std::string answer = test::run_in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWPID) != 0) return "skip: " + platform::os_error_text(errno);
        // The first child of this one is the new namespace's first process.
        return test::run_in_child([&]() -> std::string {
            if (::getpid() != 1) return "not in a new namespace";
            auto temp = TempFile::create_beside(target, ".png");
            if (!temp) return temp.message();
            if (Status placed = temp->commit(); !placed) return placed.message();
            return "saved";
        });
    });
    if (answer.starts_with("skip: ")) GTEST_SKIP() << "no new pid namespace here: " << answer;
    EXPECT_EQ(answer, "saved");
    EXPECT_TRUE(fs::exists(live->path())) << "the live temporary stays";
}

// A process that ends at once without waiting for its jobs removes what
// they were writing, keeps what they finished, and starts nothing more.
TEST(TempFileLive, AClosingProcessRemovesTheTemporariesStillBeingWritten) {
    ScratchDir dir;
    const std::string answer = test::run_in_child([&]() -> std::string {
        auto writing = TempFile::create_beside(dir.file("montage.mp4"), ".mp4");
        auto segment = TempFile::create_beside(dir.file("seg_0000.ts"), ".ts");
        if (!writing || !segment) return "not created";
        if (Status placed = save(dir.file("project.json"), "done"); !placed) return placed.message();
        if (hidden_names(dir.path().string()).size() != 2) return "not two temporaries";
        remove_live_temporaries();
        // Looked at while their owners still live, as at a close.
        if (const auto left = hidden_names(dir.path().string()); !left.empty()) return "left: " + left.front();
        const auto later = TempFile::create_beside(dir.file("later.mp4"), ".mp4");
        if (later) return "a temporary was made after the close";
        return "closed: " + later.message();
    });
    EXPECT_EQ(answer, "closed: the application is closing");
    EXPECT_EQ(hidden_names(dir.path().string()), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(dir.file("project.json")), "done");
    EXPECT_FALSE(fs::exists(dir.file("montage.mp4")));
    EXPECT_FALSE(fs::exists(dir.file("later.mp4")));
}

}  // namespace
}  // namespace vls
