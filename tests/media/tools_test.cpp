/*
 * Tests for how a tool's path is chosen and how a tool is run. resolve_tool answers the named
 * variable's value as it stands whenever it is set and is valid Unicode. Failing that, it answers
 * whatever exists beside the test program under the tool's name. Otherwise it answers the bare
 * name, left for a search of the path. run_tool fails only when the process cannot be started; any
 * end after a start, by status or by signal, is a result carrying both outputs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/platform.hpp"
#include "media/tools.hpp"
#include "media_support.hpp"

namespace vls {
namespace {

using test::EnvOverride;
using test::ScratchDir;

constexpr const char* kVar = "VLS_TEST_TOOL_PATH";

TEST(ResolveTool, VariableValueIsAnsweredUnchanged) {
    // Empty, padded, missing, relative and Windows-style values are each answered byte for byte,
    // with no trimming and no check that the file exists.
    const std::string values[] = {"/opt/tools/ffmpeg", "", " /padded path/ffmpeg ", "/no/such/file", "relative/ffprobe",
                                  "C:\\Tools\\ffmpeg.exe"};
    for (const std::string& value : values) {
        EnvOverride env(kVar, value);
        EXPECT_EQ(resolve_tool("ffmpeg", kVar), value);
    }
}

TEST(ResolveTool, VariableWinsOverAToolBesideTheExecutable) {
    const auto exe_dir = std::filesystem::path(*platform::executable_path()).parent_path();
    // The process id in the name keeps runs of this test at the same time apart in the shared
    // executable folder.
    const std::string name = "vls-beside-" + std::to_string(::getpid());
    const auto beside = exe_dir / name;
    // The file beside the executable is made first, so the blocks below show the variable beating
    // it.
    test::write_script(beside.string(), "#!/bin/sh\n");
    {
        EnvOverride env(kVar, "/chosen/by/variable");
        EXPECT_EQ(resolve_tool(name, kVar), "/chosen/by/variable");
    }
    {
        // With the variable unset, the full path beside the executable is answered.
        EnvOverride env(kVar, std::nullopt);
        EXPECT_EQ(resolve_tool(name, kVar), beside.string());
    }
    {
        // Not valid Unicode: the variable is passed over.
        EnvOverride env(kVar, std::string("/bad/\xff\xfe/tool"));
        EXPECT_EQ(resolve_tool(name, kVar), beside.string());
    }
    std::filesystem::remove(beside);
}

TEST(ResolveTool, AnythingBesideTheExecutableCountsEvenAFolder) {
    const auto exe_dir = std::filesystem::path(*platform::executable_path()).parent_path();
    const std::string name = "vls-folder-" + std::to_string(::getpid());
    const auto beside = exe_dir / name;
    // The lookup accepts anything that exists there, without checking that it can be run.
    std::filesystem::create_directory(beside);
    EnvOverride env(kVar, std::nullopt);
    const std::string resolved = resolve_tool(name, kVar);
    EXPECT_EQ(resolved, beside.string());
    // Starting it then fails with the run's own text.
    const auto run = run_tool(resolved, {"-version"});
    ASSERT_FALSE(run.ok());
    // The folder is chosen without complaint, so the failure comes only when it is started: the
    // quoted path, the system's text and the error number.
    EXPECT_EQ(run.message(), "Failed to spawn \"" + beside.string() + "\": Permission denied (os error 13)");
    std::filesystem::remove(beside);
}

TEST(ResolveTool, FallsBackToTheBareNameFoundOnThePath) {
    EnvOverride env(kVar, std::nullopt);
    // Neither the variable nor a file beside the executable applies, so the bare name is answered
    // for the path search to find.
    EXPECT_EQ(resolve_tool("vls-nothing-like-this", kVar), "vls-nothing-like-this");
    // ffmpeg is not beside the test program, so the bare name is run.
    EnvOverride unset("FFMPEG_PATH", std::nullopt);
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    ASSERT_EQ(ffmpeg, "ffmpeg");
    // This step needs a working ffmpeg on the path.
    const auto run = run_tool(ffmpeg, {"-hide_banner", "-version"});
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_TRUE(run->success());
    EXPECT_TRUE(run->out.starts_with("ffmpeg version")) << run->out;
}

TEST(RunTool, MissingProgramGivesTheSpawnFailureText) {
    const std::string paths[] = {"/no/such/dir/ffmpeg", "/tmp/vls path with 'quotes'/ffprobe"};
    for (const std::string& path : paths) {
        const auto owned = run_tool(path, std::vector<std::string>{"-version"});
        ASSERT_FALSE(owned.ok());
        EXPECT_EQ(owned.message(), "Failed to spawn \"" + path + "\": No such file or directory (os error 2)");
        // The braced list picks the other run_tool overload, which must give the same failure
        // text.
        const auto borrowed = run_tool(path, {"-version"});
        ASSERT_FALSE(borrowed.ok());
        EXPECT_EQ(borrowed.message(), owned.message());
    }
}

TEST(RunTool, AnswersEveryStatusWithBothOutputs) {
    struct Case {
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {0, "{\"ok\":true}\n", ""},
        {1, "", "Invalid argument\n"},
        {69, "partial", "\xff not text\n"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        // The fake writes the given outputs, ends with the given status and records the arguments
        // it received.
        test::FakeTool tool(dir, "tool", c.out, c.err, c.status);
        // A quote, a backslash and an empty string must reach the tool exactly as they are, with
        // no shell quoting.
        const std::vector<std::string> owned_args = {"-i", "my video's \"name\".mp4", "a\\b", ""};
        const auto owned = run_tool(tool.path, owned_args);
        ASSERT_TRUE(owned.ok()) << owned.message();
        EXPECT_EQ(owned->end.kind, process::Outcome::Kind::exited);
        EXPECT_EQ(owned->end.code, c.status);
        EXPECT_EQ(owned->success(), c.status == 0);
        EXPECT_EQ(owned->out, c.out);
        EXPECT_EQ(owned->err, c.err) << "error output is kept byte for byte";
        EXPECT_EQ(tool.args(), owned_args);

        const auto borrowed = run_tool(tool.path, {"-i", "my video's \"name\".mp4", "a\\b", ""});
        ASSERT_TRUE(borrowed.ok());
        EXPECT_EQ(borrowed->end.code, c.status);
        // The second run must record the same arguments as the first.
        EXPECT_EQ(tool.args(), owned_args);
    }
}

TEST(RunTool, EndBySignalIsAResultNotASpawnFailure) {
    ScratchDir dir;
    const std::string path = dir.file("crash");
    // The script writes to error output and then kills itself with SIGSEGV.
    test::write_script(path, "#!/bin/sh\necho before >&2\nkill -SEGV $$\n");
    const auto run = run_tool(path, {});
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_FALSE(run->success());
    // The start succeeded, so the run is ok; the signal shows only in end.kind and in success(),
    // and error output written before the signal is still kept.
    EXPECT_EQ(run->end.kind, process::Outcome::Kind::signaled);
    EXPECT_EQ(run->err, "before\n");
}

}  // namespace
}  // namespace vls
