/*
 * Tests the detect_kills command two ways: through the headless runner program, by its printed
 * lines and exit status, and in-process through a Harness, where each scan runs as a runtime job.
 * The in-process tests point FFMPEG_PATH at a fake decoder that never finishes or never prints, so
 * a scan stays running until a cancel ends it. progress_beyond polls the recording sink to learn
 * that a scan has started. The tests check that only cancel_scan ends a scan, that each call is
 * answered exactly once, that a second scan supersedes the first, and that the scan flag in
 * scan_state is cleared once the job ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands/dispatcher.hpp"
#include "shell/commands/command_harness.hpp"
#include "support/scan_media.hpp"
#include "support/test_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::Harness;
using test::ScratchDir;
using test::show;

// Arguments for the shared name-feed video: roi as [x, y, w, h], its name template, and opts at
// threshold 0.9 and 10 fps with binarize, edge and fingerprint off. Refusal tests edit a copy of
// this object.
json feed_args() {
    const auto& media = test::name_feed_video();
    return {{"video", media.video},
            {"roi", {media.roi.x, media.roi.y, media.roi.w, media.roi.h}},
            {"template", media.name_template},
            {"opts", {{"threshold", 0.9}, {"fps", 10}, {"binarize", false}, {"edge", false}, {"fingerprint", false}}}};
}

// getline strips each '\n', and a final newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The runner prints each progress event as its own line before the answer line, so at least three
// lines means at least two progress events followed by the answer.
TEST(DetectKillsRunner, PrintsProgressEventsThenTheEvents) {
    const std::vector<std::string> argv = {VLS_INVOKE_PATH, "detect_kills", feed_args().dump()};
    std::string out;
    ASSERT_EQ(test::run_program(argv, &out), 0) << out;
    const auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines.front(), R"(event detect-progress {"frame":0,"t":0.0})");
    // rfind(prefix, 0) == 0 is a prefix test. The loop stops before the last line, which is the
    // answer.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("event detect-progress {\"frame\":", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), std::string("ok ") + test::NameFeedVideo::plain_events);
}

// The whole output is compared, so each refusal must print exactly one "err" line and no progress
// events.
TEST(DetectKillsRunner, RefusalAndScanFailureExitWithOne) {
    json outside = feed_args();
    // x 0 plus w 161 reaches 161, one pixel past the 160-wide video.
    outside["roi"] = {0, 0, 161, 90};
    json no_template = feed_args();
    no_template.erase("template");
    struct Case {
        json args;
        std::string out;
    };
    const Case cases[] = {
        {outside, "err \"ROI 0,0,161,90 is outside the 160x90 video\"\n"},
        {no_template,
         "err \"invalid args `template` for command `detect_kills`: command detect_kills missing required key "
         "template\"\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(test::run_program({VLS_INVOKE_PATH, "detect_kills", c.args.dump()}, &out), 1) << c.args.dump();
        EXPECT_EQ(out, c.out);
    }
}

// Waits until the harness has recorded a "detect-progress" whose frame count
// is above `frames`.
bool progress_beyond(const Harness& h, std::uint64_t frames) {
    // Every pass rescans all recorded events and then sleeps 5 ms. After 60 s without a match it
    // reports false, and the caller's ASSERT stops the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : h.sink.events()) {
            const std::string head = "detect-progress ";
            if (e.rfind(head, 0) != 0) continue;
            // With frames = 0 this needs an event for frame 1 or later, so the decoder has already
            // fed the scan at least once. json::parse throws on a malformed payload.
            if (json::parse(e.substr(head.size()))["frame"].get<std::uint64_t>() > frames) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A scratch folder holding a fake decoder named ffmpeg that keeps producing frames. Each test sets
// FFMPEG_PATH to it after construction.
struct EndlessScans {
    ScratchDir dir;
    std::string ffmpeg = dir.file("ffmpeg");
    EndlessScans() {
        test::name_feed_video();  // made with the real ffmpeg first
        test::write_endless_decoder(ffmpeg);
    }
};

// Waits up to the 300 s limit in Answers::wait_first. A timeout comes back as an err reply, which
// then fails the comparison.
Reply answer_of(const std::shared_ptr<test::Answers>& answers) { return answers->wait_first(); }

TEST(DetectKillsJobs, CancelScanStopsTheScanWhichAnswersAnEmptyList) {
    EndlessScans endless;
    EnvOverride tool("FFMPEG_PATH", endless.ffmpeg);
    Harness h;
    auto scan = std::make_shared<test::Answers>();
    ASSERT_TRUE(dispatch_command(h.make_call("detect_kills", feed_args(), scan)));
    // The scan is known to be running only after real progress, so the flag check and the cancels
    // below act on a live scan.
    ASSERT_TRUE(progress_beyond(h, 0));
    EXPECT_TRUE(h.scan_state.has_flag());

    // The proxy's cancel leaves the scan alone.
    auto proxy_cancel = std::make_shared<test::Answers>();
    ASSERT_TRUE(dispatch_command(h.make_call("cancel_proxy", json::object(), proxy_cancel)));
    EXPECT_EQ(show(answer_of(proxy_cancel)), "ok null");
    // After cancel_proxy is answered, the scan must still have no answer 200 ms later.
    EXPECT_EQ(scan->first_future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // A second cancel_scan, sent while the first may still be ending the scan, is answered "ok
    // null" as well.
    for (int twice = 0; twice < 2; ++twice) {
        auto cancel = std::make_shared<test::Answers>();
        ASSERT_TRUE(dispatch_command(h.make_call("cancel_scan", json::object(), cancel)));
        EXPECT_EQ(show(answer_of(cancel)), "ok null");
    }
    EXPECT_EQ(show(answer_of(scan)), "ok []");
    h.runtime.wait_idle();
    // After wait_idle, a count of exactly one shows that neither cancel caused a second answer to
    // the scan.
    EXPECT_EQ(scan->count(), 1u);
    EXPECT_FALSE(h.scan_state.has_flag());
}

// The decoder prints nothing, so the scan is reached only by a cancel that
// kills it; a cancel sent straight after the call must find the scan too.
TEST(DetectKillsJobs, CancelEndsAScanWhoseDecoderIsSilentAlsoRightAfterTheCall) {
    // The feed video must exist before FFMPEG_PATH is pointed at the silent fake.
    test::name_feed_video();
    ScratchDir dir;
    const std::string ffmpeg = dir.file("ffmpeg");
    test::write_silent_decoder(ffmpeg);
    EnvOverride tool("FFMPEG_PATH", ffmpeg);
    // A delay of 0 sends the cancel before the scan may have started its decoder, and 1500 ms lets
    // it start first. Each pass uses a fresh Harness, so no flag or event carries over.
    for (const int delay_ms : {0, 1500}) {
        Harness h;
        const auto began = std::chrono::steady_clock::now();
        auto scan = std::make_shared<test::Answers>();
        ASSERT_TRUE(dispatch_command(h.make_call("detect_kills", feed_args(), scan)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        auto cancel = std::make_shared<test::Answers>();
        ASSERT_TRUE(dispatch_command(h.make_call("cancel_scan", json::object(), cancel)));
        EXPECT_EQ(show(answer_of(scan)), "ok []") << delay_ms;
        // The silent decoder would have held the scan for 120 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << delay_ms;
        h.runtime.wait_idle();
        EXPECT_FALSE(h.scan_state.has_flag()) << delay_ms;
    }
}

TEST(DetectKillsJobs, SecondScanCancelsTheFirstAndKeepsItsOwnFlag) {
    EndlessScans endless;
    EnvOverride tool("FFMPEG_PATH", endless.ffmpeg);
    Harness h;
    auto first = std::make_shared<test::Answers>();
    ASSERT_TRUE(dispatch_command(h.make_call("detect_kills", feed_args(), first)));
    ASSERT_TRUE(progress_beyond(h, 0));

    auto second = std::make_shared<test::Answers>();
    ASSERT_TRUE(dispatch_command(h.make_call("detect_kills", feed_args(), second)));
    // The second detect_kills alone ends the first scan, which answers an empty list.
    EXPECT_EQ(show(answer_of(first)), "ok []");
    // The first call's release left the second scan's flag in place, and the
    // second scan is still running.
    EXPECT_TRUE(h.scan_state.has_flag());
    // The second scan must still be unanswered 200 ms later.
    EXPECT_EQ(second->first_future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    auto cancel = std::make_shared<test::Answers>();
    ASSERT_TRUE(dispatch_command(h.make_call("cancel_scan", json::object(), cancel)));
    EXPECT_EQ(show(answer_of(second)), "ok []");
    h.runtime.wait_idle();
    EXPECT_FALSE(h.scan_state.has_flag());
}

// No FFMPEG_PATH override here, so the scans use the real decoder and finish. A cancel_scan with
// no scan running must not carry over and end the next scan early.
TEST(DetectKillsJobs, LateCancelDoesNotReachTheNextScan) {
    Harness h;
    test::name_feed_video();
    EXPECT_EQ(show(h.call("cancel_scan")), "ok null");
    EXPECT_EQ(show(h.call("detect_kills", feed_args())), std::string("ok ") + test::NameFeedVideo::plain_events);
    // Sent after the scan has already finished, so there is no scan for it to stop.
    EXPECT_EQ(show(h.call("cancel_scan")), "ok null");
    EXPECT_FALSE(h.scan_state.has_flag());
    EXPECT_EQ(show(h.call("detect_kills", feed_args())), std::string("ok ") + test::NameFeedVideo::plain_events);
}

}  // namespace
}  // namespace vls
