// render_montage through the dispatcher: refusal from its task, the whole
// render with the real ffmpeg, and its progress events on the shared sink.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/commands/command_harness.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::Harness;
using test::ScratchDir;
using test::show;

// The first call fails while its arguments are decoded, because a clip given as an array may hold
// at most two numbers. The second passes decoding and is refused by the task itself for having no
// clips.
TEST(RenderMontageDispatch, RefusalIsAnsweredFromTheTask) {
    Harness h;
    EXPECT_EQ(show(h.call("render_montage", json::parse(R"({"source":"s.mp4","clips":[[1,2,3]]})"))),
              "err \"invalid args `clips` for command `render_montage`: invalid length 3, expected fewer elements in "
              "array\"");
    EXPECT_EQ(show(h.call("render_montage",
                          json::parse(R"({"source":"s","clips":[],"out":"o","preset":"p","tmpDir":"t",)"
                                      R"("transition":"none","transitionDur":0.4})"))),
              "err \"render_montage: no clips with positive duration to render\"");
    // Neither refusal reaches rendering, so no progress event may be posted to the sink.
    EXPECT_TRUE(h.sink.events().empty());
}

TEST(RenderMontageDispatch, RendersWithTheRealFfmpegAndReportsProgress) {
    ScratchDir dir;
    const std::string source = dir.file("source.mp4");
    // A 2-second source is made from the lavfi test pattern and sine tone, so both clips below
    // fall within it.
    ASSERT_EQ(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-f", "lavfi", "-i", "sine", "-t",
                                "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", source}),
              0);
    // The command is pointed at the system ffmpeg and ffprobe through these variables.
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    Harness h;
    const std::string out = dir.file("montage.mp4");
    // The clips use both accepted forms: a [start, end] pair and a start/end object. Their
    // durations of 0.5 s and 0.75 s are both positive, so both render and total is 2.
    const json args = {{"source", source},
                       {"clips", json::array({json::array({0, 0.5}), {{"start", 1}, {"end", 1.75}}})},
                       {"out", out},
                       {"preset", "shorts-1080x1920"},
                       {"tmpDir", dir.file("_segs")},
                       {"transition", "crossfade"},
                       {"transitionDur", 0.2}};
    EXPECT_EQ(show(h.call("render_montage", args)), "ok null");
    // One event is posted per clip, in order, with done counting up to total.
    EXPECT_EQ(h.sink.events(), (std::vector<std::string>{R"(render-progress {"done":1,"total":2})",
                                                          R"(render-progress {"done":2,"total":2})"}));
    std::string probed;
    ASSERT_EQ(test::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1", out},
                                &probed),
              0);
    // The output has the preset's 1080x1920 frame size, not the source's 320x240, and is encoded
    // as h264.
    EXPECT_EQ(probed, "codec_name=h264\nwidth=1080\nheight=1920\n");
}

}  // namespace
}  // namespace vls
