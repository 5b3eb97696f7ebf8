/*
 * Runs the headless runner at VLS_INVOKE_PATH as a child process with a command name and an
 * optional JSON argument text, then checks the exit status and the one line it prints. invoke
 * builds the argv and collects standard output into an Outcome through run_program. An answer
 * reads "ok <json>" with status 0. A command or argument error reads "err <quoted message>" with
 * status 1, and unparsable argument text gives status 2. The last tests show that environment
 * variables set by the test reach the runner and the tools it starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/json_writer.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using test::EnvOverride;
using test::run_program;
using test::ScratchDir;

// Exit status and captured standard output of one runner run.
struct Outcome {
    int status;
    std::string out;
};

// The runner path goes first, so args[0] becomes the command name and args[1], if present, the
// argument text; status starts at 0 and is overwritten by run_program's result.
Outcome invoke(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VLS_INVOKE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome run{0, {}};
    run.status = run_program(argv, &run.out);
    return run;
}

TEST(InvokeRunner, AnswersAndExitStatuses) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // Rows: a hit and a miss for path_exists, a command with no arguments, two missing required
    // keys, an OS error passed through as text, and names that differ from a known command only in
    // case or by a trailing space, which are not found.
    const Case cases[] = {
        {{"path_exists", "{\"path\":" + json_quote(dir.path().string()) + "}"}, 0, "ok true\n"},
        {{"path_exists", "{\"path\":" + json_quote(dir.file("nope")) + "}"}, 0, "ok false\n"},
        {{"cancel_scan"}, 0, "ok null\n"},
        {{"path_exists"}, 1,
         "err \"invalid args `path` for command `path_exists`: command path_exists missing required key path\"\n"},
        {{"save_project", "{\"dir\":" + json_quote(dir.file("missing")) + ",\"json\":\"{}\"}"}, 1,
         "err \"No such file or directory (os error 2)\"\n"},
        {{"Path_exists", "{}"}, 1, "err \"Command Path_exists not found\"\n"},
        {{"make_proxy"}, 1,
         "err \"invalid args `source` for command `make_proxy`: command make_proxy missing required key source\"\n"},
        {{"cancel_scan "}, 1, "err \"Command cancel_scan  not found\"\n"},
    };
    // args[0] is streamed into each failure so the failing row can be identified.
    for (const auto& c : cases) {
        const Outcome run = invoke(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
    }
}

TEST(InvokeRunner, UnparsableArgumentsExitWithTwo) {
    // Texts the JSON reader refuses: a cut-off object, a missing value, junk after the object, and
    // the empty text.
    for (const char* text : {"{", "{\"path\":}", "{} x", ""}) {
        const Outcome run = invoke({"path_exists", text});
        EXPECT_EQ(run.status, 2) << text;
        // rfind with position 0 is a starts-with test; the message must also carry a position and
        // stay on one line.
        EXPECT_EQ(run.out.rfind("err \"invalid JSON arguments: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(" at line 1 column "), std::string::npos) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
}

TEST(InvokeRunner, EnvironmentPassesThrough) {
    ScratchDir dir;
    // With USERPROFILE unset and HOME set to the scratch folder, the workspace the runner answers
    // can only come from HOME.
    EnvOverride up("USERPROFILE", std::nullopt);
    EnvOverride home("HOME", dir.path().string());
    const Outcome run = invoke({"prepare_workspace"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok " + json_quote(dir.path().string() + "/Desktop/VorlaneStudio") + "\n");
    // The folder must exist on disk, not just be named in the answer.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Desktop" / "VorlaneStudio"));
}

TEST(InvokeRunner, ProbesASmallGeneratedVideo) {
    ScratchDir dir;
    const std::string video = dir.file("clip.mp4");
    // A 1-second 64x48 clip at 10 fps with no audio track, so every field of the probe's answer is
    // known in advance.
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
                           "-pix_fmt", "yuv420p", "-c:v", "libx264", "-y", video}),
              0);
    const Outcome run = invoke({"probe_video", "{\"video\":" + json_quote(video) + "}"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out,
              "ok {\"width\":64,\"height\":48,\"duration\":1.0,\"fps\":10.0,\"vcodec\":\"h264\",\"hasAudio\":false,"
              "\"vfr\":false}\n");

    const Outcome missing = invoke({"probe_video", "{}"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out,
              "err \"invalid args `video` for command `probe_video`: command probe_video missing required key video\"\n");
}

TEST(InvokeRunner, ToolOverrideFromTheEnvironmentIsUsed) {
    ScratchDir dir;
    // A tool path that does not exist: the probe must fail, proving that the
    // runner's child saw FFPROBE_PATH.
    EnvOverride probe("FFPROBE_PATH", dir.file("no-such-ffprobe"));
    const std::string video = dir.file("v.mp4");
    // The input file exists, so the failure can only come from the tool path, which the error text
    // must name.
    test::write_file(video, "not a video");
    const Outcome run = invoke({"probe_video", "{\"video\":" + json_quote(video) + "}"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("no-such-ffprobe"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vls
