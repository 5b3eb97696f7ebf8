// A render whose application is killed: its tools end with it, and the
// next render in the same work folder makes a montage of its own clips only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/probe.hpp"
#include "media_support.hpp"

extern char** environ;

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::ScratchDir;

// Starts the command runner without waiting for it.
pid_t start_runner(const std::string& name, const json& args) {
    const std::string text = args.dump();
    std::vector<std::string> argv = {VLS_INVOKE_PATH, name, text};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execve(raw[0], raw.data(), environ);
        ::_exit(127);
    }
    return pid;
}

std::vector<pid_t> recorded_pids(const std::string& file) {
    std::vector<pid_t> pids;
    std::istringstream in(test::read_file(file));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(RenderKilled, ToolsDieWithTheRunnerAndTheNextRenderHoldsOnlyItsOwnClips) {
    ScratchDir dir("vls-killed");
    const std::string source = dir.file("source.mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=duration=40",
                      "-t", "40", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                      source});
    // The real ffmpeg under a name that notes each run's process id (exec
    // keeps the id).
    const std::string pids = dir.file("ffmpeg.pids");
    const std::string ffmpeg = dir.file("ffmpeg");
    test::write_script(ffmpeg, "#!/bin/sh\necho $$ >> '" + pids + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    EnvOverride ffmpeg_env("FFMPEG_PATH", ffmpeg);
    EnvOverride ffprobe_env("FFPROBE_PATH", "/usr/bin/ffprobe");

    const std::string work = dir.file("_segs");
    const std::string out = dir.file("montage.mp4");
    json args = {{"source", source},
                 // A short segment, then one that takes a while.
                 {"clips", json::array({json::array({0, 2}), json::array({2, 40})})},
                 {"out", out},
                 {"preset", "youtube-1080p"},
                 {"tmpDir", work},
                 {"transition", "none"},
                 {"transitionDur", 0.4}};
    const pid_t runner = start_runner("render_montage", args);
    ASSERT_GT(runner, 0);
    // Killed while its second segment is being encoded.
    const bool second_running = wait_until(
        [&] { return std::filesystem::exists(work + "/seg_0000.ts") && recorded_pids(pids).size() >= 2; },
        std::chrono::seconds(120));
    ::kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(second_running) << "the first render did not get to its second segment";
    for (const pid_t pid : recorded_pids(pids))
        EXPECT_TRUE(wait_until([pid] { return test::process_has_ended(pid); }, std::chrono::seconds(3)))
            << "ffmpeg " << pid << " of the killed render is still running";
    EXPECT_FALSE(std::filesystem::exists(out));

    // Two clips of 2 s into the same work folder.
    args["clips"] = json::array({json::array({0, 2}), json::array({5, 7})});
    std::string answer;
    ASSERT_EQ(test::run_program({VLS_INVOKE_PATH, "render_montage", args.dump()}, &answer), 0) << answer;
    const auto info = probe_media("/usr/bin/ffprobe", out);
    ASSERT_TRUE(info) << info.message();
    EXPECT_NEAR(info->duration, 4, 0.15);
    // The killed render's unfinished segment went with the next render.
    EXPECT_TRUE(test::temporaries_in(work).empty());
    EXPECT_TRUE(test::temporaries_in(dir.path().string()).empty());
}

}  // namespace
}  // namespace vls
