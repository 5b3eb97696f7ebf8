// Reads of files the user names, and saves that leave nothing half-written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "shell/store/file_io.hpp"
#include "shell/store/profiles.hpp"
#include "shell/store/workspace.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Runs `call` on a thread of its own. A call still blocked after 10 s fails
// the test; the FIFOs are then opened for writing and closed again, which
// ends a reader's wait, so that the thread can always be joined.
template <class Call>
auto within_seconds(Call call, const std::vector<std::string>& fifos) {
    auto answer = std::async(std::launch::async, call);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call is still waiting after 10 s";
        while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            for (const std::string& fifo : fifos)
                if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    return answer.get();
}

// A file of each kind that must not be read as the user's file: where it is
// expected (project.json, index.json, the template to copy) and the error
// the read gives.
struct OddFile {
    const char* kind;
    int error;
    void (*make)(const std::string& path);
};

const OddFile kOddFiles[] = {
    {"fifo", EINVAL, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"link to /dev/zero", EINVAL, [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
    {"folder", EISDIR, [](const std::string& p) { fs::create_directory(p); }},
    {"sparse file over the limit", EFBIG,
     [](const std::string& p) {
         test::write_file(p, "");
         fs::resize_file(p, static_cast<std::uintmax_t>(store::MAX_READ_BYTES) + 1);
     }},
};

TEST(UserNamedFiles, OnlyRegularFilesOfASaneSizeAreRead) {
    for (const OddFile& odd : kOddFiles) {
        ScratchDir dir;
        const std::string project = dir.file("project.json");
        odd.make(project);
        fs::create_directory(dir.file("profiles"));
        const std::string index = dir.file("profiles/index.json");
        odd.make(index);
        const std::string source = dir.file("_template.png");
        odd.make(source);
        const std::vector<std::string> fifos = {project, index, source};
        const std::string root = dir.path().string();

        EXPECT_EQ(within_seconds([&] { return store::load_project(root); }, fifos), std::nullopt) << odd.kind;
        EXPECT_EQ(within_seconds([&] { return store::list_profiles(root); }, fifos), "[]") << odd.kind;
        const auto saved = within_seconds([&] { return store::save_profile(root, "p", "{}", source); }, fifos);
        ASSERT_FALSE(saved) << odd.kind;
        EXPECT_EQ(saved.message(), "copy template: " + platform::os_error_text(odd.error)) << odd.kind;
        EXPECT_FALSE(fs::exists(dir.file("profiles/p.png"))) << odd.kind;
        EXPECT_EQ(within_seconds([&] { return store::read_whole_file(source); }, fifos).message(),
                  platform::os_error_text(odd.error))
            << odd.kind;
    }
}

TEST(UserNamedFiles, RegularFileUpToTheLimitIsReadWhole) {
    ScratchDir dir;
    const std::string path = dir.file("big.json");
    test::write_file(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(store::MAX_READ_BYTES));
    const auto bytes = store::read_whole_file(path);
    ASSERT_TRUE(bytes) << bytes.message();
    EXPECT_EQ(bytes->size(), static_cast<std::size_t>(store::MAX_READ_BYTES));
}

// The application's own larger files (an update's download) pass a larger
// limit; the same file stays refused at the default one.
TEST(UserNamedFiles, ALargerLimitReadsWhatTheDefaultRefuses) {
    ScratchDir dir;
    const std::string path = dir.file("release.bin");
    test::write_file(path, "");
    const auto size = static_cast<std::uintmax_t>(store::MAX_READ_BYTES) + 4096;
    fs::resize_file(path, size);
    const auto refused = store::read_whole_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), platform::os_error_text(EFBIG));
    const auto bytes = store::read_whole_file(path, store::MAX_READ_BYTES * 2);
    ASSERT_TRUE(bytes) << bytes.message();
    EXPECT_EQ(bytes->size(), static_cast<std::size_t>(size));
}

// Every save renames its temporary over the name it writes; a name that,
// after its links, holds a FIFO (or a device) is refused and left as it is.
TEST(Saves, ANameThatLeadsToASpecialFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;  // in the workspace, made a link to a FIFO
        // The save's answer, given the saved path.
        std::string (*refusal)(const std::string& path);
    };
    const Case cases[] = {
        {"project.json", [](const std::string& p) { return p + " is not a regular file"; }},
        {"profiles/index.json", [](const std::string& p) { return p + " is not a regular file"; }},
        {"profiles/p.png", [](const std::string& p) { return "copy template: " + p + " is not a regular file"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir.file("profiles"));
        const std::string src = dir.file("src.png");
        test::write_file(src, "PNG");
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A link to a link, as a user's shortcut to a shortcut would be.
        fs::create_symlink(fifo, dir.file("inner"));
        const std::string saved_path = dir.file(c.name);
        fs::create_symlink(dir.file("inner"), saved_path);

        const std::string root = dir.path().string();
        const Status project = store::save_project(root, "{}");
        const auto profile = within_seconds([&] { return store::save_profile(root, "p", "{}", src); }, {fifo});
        const std::string answer = std::string(c.name) == "project.json" ? (project ? "" : project.message())
                                                                         : (profile ? "" : profile.message());
        EXPECT_EQ(answer, c.refusal(saved_path));
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_TRUE(fs::is_symlink(saved_path));
    }
}

TEST(AbandonedTemporaries, TheNextSaveOfTheFileRemovesThem) {
    ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process());
    const std::string alive = std::to_string(::getpid());
    fs::create_directory(dir.file("profiles"));
    const std::string src = dir.file("src.png");
    test::write_file(src, "PNG");
    struct Case {
        const char* name;  // in the workspace
        bool removed;
    };
    const std::vector<Case> cases = {
        // Left by saves that were interrupted.
        {".project.json.tmp-DEAD-123", true},
        {"profiles/.index.json.tmp-DEAD-9", true},
        {"profiles/.p.png.tmp-DEAD-77", true},
        // A save still running, here or in another process, keeps its file:
        // its writer holds the lock that every save holds on its temporary.
        {".project.json.tmp-ALIVE-5", false},
        {"profiles/.index.json.tmp-DEAD-10", false},
        // Not a temporary of a file that is saved here.
        {".other.json.tmp-DEAD-1", false},
        {"project.json.tmp-DEAD-1", false},
        {".project.json.tmp-x-1", false},
    };
    auto path_of = [&](std::string name) {
        for (const auto& [mark, pid] : {std::pair{"DEAD", dead}, std::pair{"ALIVE", alive}})
            if (const auto at = name.find(mark); at != std::string::npos) name.replace(at, std::strlen(mark), pid);
        return dir.file(name);
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        test::write_file(path_of(c.name), "half");
        if (c.removed) continue;
        const int fd = ::open(path_of(c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
    }
    // Unlocked, a name not of the form stays too.
    for (const char* name : {".other.json.tmp-DEAD-2", ".project.json.tmp-x-2"}) test::write_file(path_of(name), "x");

    const std::string root = dir.path().string();
    ASSERT_TRUE(store::save_project(root, "{}"));
    ASSERT_TRUE(store::save_profile(root, "p", "{}", src));
    for (int fd : held) ::close(fd);
    for (const char* name : {".other.json.tmp-DEAD-2", ".project.json.tmp-x-2"}) EXPECT_TRUE(fs::exists(path_of(name)));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(path_of(c.name)), !c.removed) << c.name;
    EXPECT_EQ(test::read_file(dir.file("project.json")), "{}");
    EXPECT_EQ(test::read_file(dir.file("profiles/p.png")), "PNG");
}

// In a folder that may be written and entered but not read, as an ordinary
// user: the file is replaced, only the folder cannot be flushed, and every
// save answers that it is done.
TEST(Saves, AFolderThatCannotBeReadTakesEverySave) {
    ScratchDir dir;
    const std::string folder = dir.file("workspace");
    test::make_write_only_folder(folder + "/profiles");
    test::make_write_only_folder(folder);
    test::write_file(dir.file("src.png"), "PNG");
    ASSERT_EQ(::chmod(dir.file("src.png").c_str(), 0644), 0);
    const std::string answer = test::run_as_ordinary_user([&] {
        std::string out;
        const Status project = store::save_project(folder, "{\"events\":[1]}");
        out += "project: " + (project ? std::string("ok") : project.message()) + "\n";
        const auto profile = store::save_profile(folder, "p", "{}", dir.file("src.png"));
        out += "profile: " + (profile ? std::string("ok") : profile.message()) + "\n";
        const Status copy = store::copy_file_replacing(dir.file("src.png"), folder + "/copy.png");
        out += "copy: " + (copy ? std::string("ok") : copy.message()) + "\n";
        return out;
    });
    EXPECT_EQ(answer, "project: ok\nprofile: ok\ncopy: ok\n");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((folder + "/profiles").c_str(), 0700), 0);
    EXPECT_EQ(test::read_file(folder + "/project.json"), "{\"events\":[1]}");
    EXPECT_EQ(test::read_file(folder + "/copy.png"), "PNG");
    EXPECT_EQ(test::read_file(folder + "/profiles/p.png"), "PNG");
}

}  // namespace
}  // namespace vls
