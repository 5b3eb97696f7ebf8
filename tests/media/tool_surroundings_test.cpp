// What the application was started with, and what stands around its tools,
// must not change what the tools do: standard streams closed at the start,
// descriptors inherited without close-on-exec, and a wrapper named by
// FFMPEG_PATH that filters the tool's messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/output_file.hpp"
#include "media/probe.hpp"
#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::ScratchDir;

const std::string& source_video() {
    static const ScratchDir dir{"vls-surroundings-src"};
    static const std::string path = [] {
        const std::string out = dir.file("source.mp4");
        test::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "2", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", out});
        return out;
    }();
    return path;
}

// Runs one command in the headless application started as `start` says;
// answers its output (the events and the "ok"/"err" line).
std::string invoke(const test::ProgramStart& start, const std::string& name, const json& args) {
    std::string output;
    test::run_program({VLS_INVOKE_PATH, name, args.dump()}, &output, start);
    return output;
}

bool answered_ok(const std::string& output) {
    return output.find("\nok ") != std::string::npos || output.rfind("ok ", 0) == 0;
}

TEST(StartedApart, WithStandardInputClosedEveryToolWritesALongOutputWhereItNames) {
    // A folder's descriptor that the tool writes through is named in the
    // path the tool is given; opened while 0 is free, it would take 0, which
    // the tool's own standard input then replaces.
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    ScratchDir dir;
    const std::string folder = test::folder_cut_inside(dir, 1191, LONGEST_WHOLE_TOOL_PATH);
    for (const std::vector<int>& closed : {std::vector<int>{0}, std::vector<int>{0, 2}}) {
        SCOPED_TRACE(closed.size() == 1 ? "standard input closed" : "standard input and error closed");
        const test::ProgramStart start{closed};
        struct Case {
            const char* command;
            json args;
            const char* size;
        };
        const Case cases[] = {
            {"extract_frame", {{"source", source_video()}, {"time", 0.5}, {"out", folder + "/frame.png"}}, "160x120"},
            {"extract_template",
             {{"source", source_video()}, {"time", 0.5}, {"roi", {8, 8, 40, 30}}, {"out", folder + "/_template.png"}},
             "40x30"},
            {"make_proxy", {{"source", source_video()}, {"out", folder + "/_proxy.mp4"}}, "160x120"},
        };
        for (const Case& c : cases) {
            const std::string out = c.args["out"].get<std::string>();
            std::filesystem::remove(out);
            const std::string output = invoke(start, c.command, c.args);
            EXPECT_TRUE(answered_ok(output)) << c.command << ": " << output;
            const auto info = probe_media("/usr/bin/ffprobe", out);
            ASSERT_TRUE(info) << c.command << ": " << info.message();
            EXPECT_EQ(std::to_string(info->width) + "x" + std::to_string(info->height), c.size) << c.command;
        }
        EXPECT_EQ(test::folder_names(folder),
                  (std::vector<std::string>{"_proxy.mp4", "_template.png", "frame.png"}));
    }
}

TEST(StartedApart, ToolsDoNotInheritADescriptorTheApplicationWasGiven) {
    // The application is started with `7>file`: every tool it runs, each
    // kind of run, sees only its own standard streams and what it is handed.
    ScratchDir dir;
    const std::string log = dir.file("seen.log");
    const auto recorder = [&](const std::string& name, const std::string& real) {
        const std::string path = dir.file(name);
        test::write_script(path, "#!/bin/sh\nif [ -e /proc/$$/fd/7 ]; then echo '" + name +
                                     " has 7' >> '" + log + "'; else echo '" + name + " clean' >> '" + log +
                                     "'; fi\nexec " + real + " \"$@\"\n");
        return path;
    };
    EnvOverride ffmpeg("FFMPEG_PATH", recorder("ffmpeg", "/usr/bin/ffmpeg"));
    EnvOverride ffprobe("FFPROBE_PATH", recorder("ffprobe", "/usr/bin/ffprobe"));
    const std::string held = dir.file("held");
    test::write_file(held, "");
    const int opened = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::dup3(opened, 7, O_CLOEXEC), 7);  // open across exec only in the started application
    ::close(opened);
    const test::ProgramStart start{{}, {7}};

    const std::string probed = invoke(start, "probe_video", {{"video", source_video()}});
    EXPECT_TRUE(answered_ok(probed)) << probed;
    const std::string framed =
        invoke(start, "extract_frame", {{"source", source_video()}, {"time", 0.5}, {"out", dir.file("frame.png")}});
    EXPECT_TRUE(answered_ok(framed)) << framed;
    const std::string proxied =
        invoke(start, "make_proxy", {{"source", source_video()}, {"out", dir.file("_proxy.mp4")}});
    EXPECT_TRUE(answered_ok(proxied)) << proxied;
    ::close(7);

    const std::string seen = test::read_file(log);
    EXPECT_EQ(seen.find("has 7"), std::string::npos) << seen;
    // The encoder tests (discarding), the proxy (streaming), the probes and
    // the frame (collecting) all went through the recorder.
    EXPECT_NE(seen.find("ffmpeg clean"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ffprobe clean"), std::string::npos) << seen;
}

// The reason a tool gives for failing, whatever wrapper passes it on.
TEST(ToolWrappers, AFailedRunKeepsItsReasonThroughAWrapperThatFiltersItsMessages) {
    // A common way to drop warnings; the filter is a process of its own,
    // which hands on the tool's last words only once the tool has ended.
    ScratchDir dir;
    const std::string wrapper = dir.file("ffmpeg-filtered");
    test::write_script(wrapper, "#!/bin/bash\nexec /usr/bin/ffmpeg \"$@\" 2> >(grep -v '^deprecated' >&2)\n");
    EnvOverride ffmpeg("FFMPEG_PATH", wrapper);
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    test::RecordingSink sink;
    int without_reason = 0;
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        RenderRequest request;
        request.source = source_video();
        request.clips = {{0, 1}};
        request.out = dir.file("montage.mp4");
        request.preset = "youtube-1080p";
        // A work folder of its own: the group of a failed run is ended, but a
        // filter that held the folder's lock may take a moment to be gone.
        request.tmp_dir = dir.file("_segs" + std::to_string(run));
        request.transition = "none";
        request.transition_dur = 0.4;
        // An encoder whose driver this machine does not have.
        request.encoder = "h264_nvenc";
        const Status done = render_montage_job(request, sink);
        ASSERT_FALSE(done.ok());
        const std::string head = "render_montage: failed to render clip 0 (start=0s, dur=1s):\n";
        ASSERT_EQ(done.message().rfind(head, 0), 0u) << done.message();
        if (done.message().size() == head.size()) ++without_reason;
    }
    EXPECT_EQ(without_reason, 0) << "of " << kRuns << " failed renders, so many answered without ffmpeg's reason";
}

}  // namespace
}  // namespace vls
