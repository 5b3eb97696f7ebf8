#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/json_writer.hpp"
#include "media/probe.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/command_harness.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::Answers;
using test::EnvOverride;
using test::Harness;
using test::ScratchDir;
using test::show;

// Recordings made once with the real ffmpeg.
struct Recordings {
    ScratchDir dir{"vls-proxy-cmd"};
    std::string short_clip = dir.file("short.mp4");  // 320x240, 2 s, with sound
    std::string long_clip = dir.file("long.mp4");    // 640x360, 20 s, with sound

    Recordings() {
        make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=2", "-t", "2",
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", short_clip});
        make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=duration=20", "-t",
              "20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", long_clip});
    }

private:
    static void make(std::vector<std::string> args) { test::make_media(std::move(args)); }
};

const Recordings& recordings() {
    static const Recordings r;
    return r;
}

// "{height} lines, {duration rounded to whole seconds} s" of a written proxy.
std::string probe_summary(const std::string& path) {
    const auto info = probe_media("/usr/bin/ffprobe", path);
    if (!info) return "probe failed: " + info.message();
    return std::to_string(info->height) + " lines, " + std::to_string(static_cast<int>(info->duration + 0.5)) + " s";
}

// An application whose event sink lets a test act on an event on the
// emitting job's own thread, before that job goes on.
class HookSink : public EventSink {
public:
    std::function<void(const json&)> hook;

    void emit(std::string_view event, const std::string& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + " " + payload);
        }
        changed_.notify_all();
        if (hook) hook(json::parse(payload));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until some event after the first `seen` ones satisfies `pred`.
    bool wait_for(std::size_t seen, const std::function<bool(const json&)>& pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = seen; i < events_.size(); ++i)
                if (pred(json::parse(events_[i].substr(events_[i].find(' ') + 1)))) return true;
            return false;
        });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

struct ProxyApp : test::BasicHarness<HookSink> {
    std::shared_ptr<Answers> start(const std::string& name, json args) {
        auto answers = std::make_shared<Answers>();
        const bool known = dispatch_command(make_call(name, std::move(args), answers));
        EXPECT_TRUE(known) << name;
        return answers;
    }

    static std::string answer(const std::shared_ptr<Answers>& answers) {
        return show(answers->wait_first());
    }
};

bool moving(const json& event) { return event["seconds"].is_number() && event["seconds"].get<double>() > 0; }

TEST(MakeProxyCommand, RefusedArgumentsInstallNothing) {
    struct Case {
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"{}", "invalid args `source` for command `make_proxy`: command make_proxy missing required key source"},
        {R"({"out":"o.mp4"})",
         "invalid args `source` for command `make_proxy`: command make_proxy missing required key source"},
        {R"({"source":"s.mkv"})",
         "invalid args `out` for command `make_proxy`: command make_proxy missing required key out"},
        {R"({"source":1,"out":"o.mp4"})",
         "invalid args `source` for command `make_proxy`: invalid type: integer `1`, expected a string"},
        {R"({"source":"s.mkv","out":null})",
         "invalid args `out` for command `make_proxy`: invalid type: null, expected a string"},
        {R"({"source":"s.mkv","out":"o.mp4","height":"720"})",
         "invalid args `height` for command `make_proxy`: invalid type: string \"720\", expected u32"},
        {R"({"source":"s.mkv","out":"o.mp4","height":-1})",
         "invalid args `height` for command `make_proxy`: invalid value: integer `-1`, expected u32"},
        {R"({"source":"s.mkv","out":"o.mp4","height":720.0})",
         "invalid args `height` for command `make_proxy`: invalid type: floating point `720.0`, expected u32"},
        {R"({"source":"s.mkv","out":"o.mp4","height":4294967296})",
         "invalid args `height` for command `make_proxy`: invalid value: integer `4294967296`, expected u32"},
        // The first bad key in the order source, out, height is the one named.
        {R"({"source":2,"height":"x"})",
         "invalid args `source` for command `make_proxy`: invalid type: integer `2`, expected a string"},
    };
    Harness h;
    // A proxy "running" with this flag must not be disturbed by a refused call.
    const CancelFlag running = h.proxy_state.install_cancel_flag();
    for (const auto& c : cases) {
        EXPECT_EQ(show(h.call("make_proxy", json::parse(c.args))), "err " + json_quote(c.text)) << c.args;
        EXPECT_FALSE(running.is_set()) << c.args;
        EXPECT_TRUE(h.proxy_state.holds(running)) << c.args;
    }
    EXPECT_TRUE(h.sink.events().empty());
}

TEST(MakeProxyCommand, WritesTheProxyAndReleasesItsFlag) {
    const auto& media = recordings();
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    struct Case {
        std::optional<json> height;  // nullopt: the key is absent
        const char* summary;
    };
    // Absent and null both mean 1080, which a 240-line source stays under.
    const Case cases[] = {
        {std::nullopt, "240 lines, 2 s"},
        {json(nullptr), "240 lines, 2 s"},
        {json(120), "120 lines, 2 s"},
        {json(239), "238 lines, 2 s"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Harness h;
        json args = {{"source", media.short_clip}, {"out", dir.file("_proxy.mp4")}};
        if (c.height) args["height"] = *c.height;
        EXPECT_EQ(show(h.call("make_proxy", args)), "ok null") << args.dump();
        EXPECT_EQ(probe_summary(dir.file("_proxy.mp4")), c.summary) << args.dump();
        EXPECT_FALSE(h.proxy_state.has_flag()) << "the finished job leaves no flag behind";
        const auto events = h.sink.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), R"(proxy-progress {"encoder":"libx264","seconds":0.0})");
    }
}

TEST(MakeProxyCommand, FailureIsAnsweredAsText) {
    ScratchDir dir;
    EnvOverride env("FFMPEG_PATH", dir.file("missing-ffmpeg"));
    Harness h;
    const json args = {{"source", dir.file("in.mkv")}, {"out", dir.file("p.mp4")}};
    EXPECT_EQ(show(h.call("make_proxy", args)), "err " + json_quote("failed to spawn ffmpeg proxy (" +
                                                                     dir.file("missing-ffmpeg") + ")"));
    EXPECT_FALSE(h.proxy_state.has_flag());
}

TEST(MakeProxyCommand, CancelProxyStopsTheRunningJob) {
    const auto& media = recordings();
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    ScratchDir dir;
    ProxyApp a;
    const std::string out = dir.file("_proxy.mp4");
    auto answers = a.start("make_proxy", {{"source", media.long_clip}, {"out", out}});
    ASSERT_TRUE(a.sink.wait_for(0, moving)) << "no progress from ffmpeg";
    // ffmpeg writes beside `out`; `out` appears only once the proxy is whole.
    EXPECT_FALSE(std::filesystem::is_empty(dir.path())) << "ffmpeg is writing";
    EXPECT_FALSE(std::filesystem::exists(out));

    auto cancel = a.start("cancel_proxy", json::object());
    EXPECT_EQ(ProxyApp::answer(cancel), "ok null");
    EXPECT_EQ(ProxyApp::answer(answers), "err \"proxy cancelled\"");
    a.runtime.wait_idle();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the unfinished proxy is gone";
    EXPECT_FALSE(a.proxy_state.has_flag());
    EXPECT_EQ(answers->count(), 1u);
}

// An ffmpeg that prints nothing is reached only by a cancel that kills it;
// a cancel sent straight after the call must find the job too.
TEST(MakeProxyCommand, CancelEndsAnEncodeThatPrintsNothingAlsoRightAfterTheCall) {
    ScratchDir dir;
    const std::string ffmpeg = dir.file("ffmpeg");
    // Test encodes of the encoder choice succeed at once; the proxy itself
    // says nothing for two minutes and then ends.
    test::write_script(ffmpeg, "#!/bin/sh\ncase \" $* \" in *\" lavfi \"*) exit 0 ;; esac\nexec sleep 120\n");
    EnvOverride env("FFMPEG_PATH", ffmpeg);
    for (const int delay_ms : {0, 1500}) {
        ProxyApp a;
        const auto began = std::chrono::steady_clock::now();
        auto proxy = a.start("make_proxy", {{"source", dir.file("in.mkv")}, {"out", dir.file("_proxy.mp4")}});
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_EQ(ProxyApp::answer(a.start("cancel_proxy", json::object())), "ok null");
        EXPECT_EQ(ProxyApp::answer(proxy), "err \"proxy cancelled\"") << delay_ms;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << delay_ms;
        a.runtime.wait_idle();
        EXPECT_FALSE(a.proxy_state.has_flag()) << delay_ms;
    }
}

TEST(MakeProxyCommand, ANewerProxyToTheSamePathCancelsTheOlderAndKeepsItsOwnFile) {
    const auto& media = recordings();
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    ScratchDir dir;
    ProxyApp a;
    const std::string out = dir.file("_proxy.mp4");  // the one path the interface uses

    // At the older job's first real progress, start the newer job and hold the
    // older one until the newer one's ffmpeg is writing the same file, so the
    // older job cleans up only after the newer file exists.
    std::mutex mutex;
    bool newer_started = false;
    std::shared_ptr<Answers> newer;
    bool newer_writing = false;
    a.sink.hook = [&](const json& event) {
        {
            std::lock_guard lock(mutex);
            if (newer_started || !moving(event)) return;
            newer_started = true;
        }
        const std::size_t seen = a.sink.count();
        newer = a.start("make_proxy", {{"source", media.short_clip}, {"out", out}, {"height", 120}});
        newer_writing = a.sink.wait_for(seen, moving);
    };
    auto older = a.start("make_proxy", {{"source", media.long_clip}, {"out", out}});
    EXPECT_EQ(ProxyApp::answer(older), "err \"proxy cancelled\"");
    ASSERT_TRUE(newer_started);
    EXPECT_TRUE(newer_writing);
    EXPECT_EQ(ProxyApp::answer(newer), "ok null");
    a.runtime.wait_idle();
    EXPECT_EQ(probe_summary(out), "120 lines, 2 s") << "the newer job's proxy is in place";
    EXPECT_FALSE(a.proxy_state.has_flag());
}

}  // namespace
}  // namespace vls
