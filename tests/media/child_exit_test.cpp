/*
 * Checks that end_all_children() kills child tools that are running, tools started after it, and a
 * tool a wrapper shell started in its group, while a child that already finished keeps its
 * successful outcome. A second check shows that killing the application process takes its running
 * tools with it. Because end_all_children() is final, the first check runs in a forked copy and
 * reports each expectation as one bit of its exit status, which the parent decodes. The second
 * forks a process acting as the application, whose job threads report their tools' pids through
 * pipes; the parent then SIGKILLs it and polls each tool for up to three seconds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "media/process.hpp"
#include "media_support.hpp"

namespace vls::process {
namespace {

using test::ScratchDir;

// Bits of the forked checker's exit status, one per expectation.
enum : int {
    // Distinct powers of two, so they OR together; their total of 31 fits in the eight bits an
    // exit status carries.
    kCollectingKilled = 1,
    kStreamingKilled = 2,
    kLaterStartKilled = 4,
    kFinishedChildUntouched = 8,
    kGrandchildKilled = 16,
};

// end_all_children() is final for the whole process, so it runs in a forked
// copy of the test process; the parent reads the verdict from its status.
int check_in_child(const ScratchDir& dir) {
    // The default action of SIGALRM ends the checker by a signal, which the parent's WIFEXITED
    // assertion reports.
    alarm(20);  // a child that was not killed would keep us waiting
    const std::string pid_file = dir.file("collecting.pid");
    const std::string tool = dir.file("sleeper");
    // The pid goes to a .tmp file that is then renamed, so the polling loop below never reads a
    // half-written file. exec keeps that pid for the sleeping tool.
    test::write_script(tool, "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" + pid_file +
                                 "'\nexec sleep 30\n");

    // This child finished before end_all_children(), so its success must survive the call.
    const Outcome finished = run_discarding("true", {});

    Outcome collecting_end;
    // run_collecting blocks until its tool ends, so it runs on its own thread. collecting_end is
    // written there and read only after join().
    std::thread collecting([&] { collecting_end = run_collecting(tool, {}).end; });
    StreamingRun streaming("sh", {"-c", "echo ready; exec sleep 30"});
    std::string line;
    // Reading "ready" proves the streaming tool is running before the kill.
    streaming.read_line(line);
    // A wrapper that runs its tool without exec: the tool is in its group.
    StreamingRun wrapper("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $!; wait"});
    std::string grandchild;
    // The shell backgrounds sleep and prints $!, so this pid is a grandchild of the test process,
    // not a direct child.
    wrapper.read_line(grandchild);
    while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    end_all_children();
    collecting.join();
    const Outcome streaming_end = streaming.wait();
    (void)wrapper.wait();
    // atoi gives 0 for an empty or unreadable line, and every grandchild check requires a positive
    // pid, so a missing line leaves kGrandchildKilled unset.
    const int grandchild_pid = std::atoi(grandchild.c_str());
    // The grandchild cannot be reaped with waitpid here, so its end is polled with a three-second
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (grandchild_pid > 0 && !test::process_has_ended(grandchild_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Started after end_all_children(), so it must be killed at once rather than sleep for 30 s.
    const Outcome later_end = run_discarding("sleep", {"30"});

    int verdict = 0;
    if (collecting_end.kind == Outcome::Kind::signaled && collecting_end.code == SIGKILL) verdict |= kCollectingKilled;
    if (line == "ready" && streaming_end.kind == Outcome::Kind::signaled && streaming_end.code == SIGKILL)
        verdict |= kStreamingKilled;
    if (later_end.kind == Outcome::Kind::signaled && later_end.code == SIGKILL) verdict |= kLaterStartKilled;
    if (finished.success()) verdict |= kFinishedChildUntouched;
    if (grandchild_pid > 0 && test::process_has_ended(grandchild_pid)) verdict |= kGrandchildKilled;
    return verdict;
}

TEST(EndAllChildren, RunningAndLaterChildrenAreKilled) {
    ScratchDir dir("vls-end-children");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips atexit handlers and stdio flushing inherited from the test process; the verdict
    // becomes the exit status.
    if (pid == 0) ::_exit(check_in_child(dir));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A checker ended by a signal, for instance the alarm, leaves no verdict to read.
    ASSERT_TRUE(WIFEXITED(status)) << "checker ended by signal " << WTERMSIG(status);
    const int verdict = WEXITSTATUS(status);
    EXPECT_TRUE(verdict & kCollectingKilled);
    EXPECT_TRUE(verdict & kStreamingKilled);
    EXPECT_TRUE(verdict & kLaterStartKilled);
    EXPECT_TRUE(verdict & kFinishedChildUntouched);
    EXPECT_TRUE(verdict & kGrandchildKilled) << "a wrapper's tool outlived end_all_children()";
}

TEST(ChildrenDieWithTheApplication, AKilledProcessTakesItsRunningToolsWithIt) {
    int streaming_report[2];
    int collecting_report[2];
    ASSERT_EQ(::pipe(streaming_report), 0);
    // The collecting pipe is close-on-exec, so its tool receives the write end only through the
    // kept list passed to run_collecting.
    ASSERT_EQ(::pipe2(collecting_report, O_CLOEXEC), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        // The application: a tool of each kind, each started on a job thread
        // that waits for it, as every job does. The collecting tool tells
        // its own id through a descriptor that it is let keep.
        std::thread job([&] {
            StreamingRun streaming("sleep", {"30"});
            const int pid = streaming.pid();
            (void)!::write(streaming_report[1], &pid, sizeof pid);
            (void)streaming.wait();
        });
        std::thread collecting([&] {
            // The descriptor number is written into the script, which echoes $$ there and then
            // execs sleep, so the reported pid is the sleeping tool itself.
            const int kept[] = {collecting_report[1]};
            const std::string script = "echo $$ >&" + std::to_string(collecting_report[1]) + "; exec sleep 30";
            (void)run_collecting("sh", {"-c", script}, kept);
        });
        job.join();
        collecting.join();
        ::_exit(0);
    }
    ::close(streaming_report[1]);
    ::close(collecting_report[1]);
    int streaming_pid = 0;
    // The streaming pid is sent as the raw bytes of an int; a short read fails the test.
    ASSERT_EQ(::read(streaming_report[0], &streaming_pid, sizeof streaming_pid),
              static_cast<ssize_t>(sizeof streaming_pid));
    char text[32] = {};
    // The collecting pid arrives as text from echo. Reading at most sizeof text - 1 bytes keeps a
    // terminating zero for atoi.
    ASSERT_GT(::read(collecting_report[0], text, sizeof text - 1), 0);
    const pid_t collecting_pid = std::atoi(text);
    ::close(streaming_report[0]);
    ::close(collecting_report[0]);
    // Both tools must be alive before the kill, or the check after it would prove nothing.
    for (const pid_t pid : {static_cast<pid_t>(streaming_pid), collecting_pid}) ASSERT_FALSE(test::process_has_ended(pid)) << pid;

    ::kill(app, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    for (const pid_t pid : {static_cast<pid_t>(streaming_pid), collecting_pid}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!test::process_has_ended(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(test::process_has_ended(pid)) << "tool " << pid << " outlived its application";
    }
}

}  // namespace
}  // namespace vls::process
