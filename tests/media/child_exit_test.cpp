#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "media/process.hpp"
#include "support/test_support.hpp"

namespace vls::process {
namespace {

using test::ScratchDir;

// Bits of the forked checker's exit status, one per expectation.
enum : int {
    kCollectingKilled = 1,
    kStreamingKilled = 2,
    kLaterStartKilled = 4,
    kFinishedChildUntouched = 8,
};

// end_all_children() is final for the whole process, so it runs in a forked
// copy of the test process; the parent reads the verdict from its status.
int check_in_child(const ScratchDir& dir) {
    alarm(20);  // a child that was not killed would keep us waiting
    const std::string pid_file = dir.file("collecting.pid");
    const std::string tool = dir.file("sleeper");
    test::write_script(tool, "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file +
                                 "'\nexec sleep 30\n");

    const Outcome finished = run_discarding("true", {});

    Outcome collecting_end;
    std::thread collecting([&] { collecting_end = run_collecting(tool, {}).end; });
    StreamingRun streaming("sh", {"-c", "echo ready; exec sleep 30"});
    std::string line;
    streaming.read_line(line);
    while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    end_all_children();
    collecting.join();
    const Outcome streaming_end = streaming.wait();
    const Outcome later_end = run_discarding("sleep", {"30"});

    int verdict = 0;
    if (collecting_end.kind == Outcome::Kind::signaled && collecting_end.code == SIGKILL) verdict |= kCollectingKilled;
    if (line == "ready" && streaming_end.kind == Outcome::Kind::signaled && streaming_end.code == SIGKILL)
        verdict |= kStreamingKilled;
    if (later_end.kind == Outcome::Kind::signaled && later_end.code == SIGKILL) verdict |= kLaterStartKilled;
    if (finished.success()) verdict |= kFinishedChildUntouched;
    return verdict;
}

TEST(EndAllChildren, RunningAndLaterChildrenAreKilled) {
    ScratchDir dir("vls-end-children");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(check_in_child(dir));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "checker ended by signal " << WTERMSIG(status);
    const int verdict = WEXITSTATUS(status);
    EXPECT_TRUE(verdict & kCollectingKilled);
    EXPECT_TRUE(verdict & kStreamingKilled);
    EXPECT_TRUE(verdict & kLaterStartKilled);
    EXPECT_TRUE(verdict & kFinishedChildUntouched);
}

}  // namespace
}  // namespace vls::process
