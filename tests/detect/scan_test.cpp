/*
 * Tests the parts of a detect_kills scan and then whole scans on sample videos. The parts cover
 * the worker count (from frame count, processors and the VLS_SCAN_WORKERS knob), the expected
 * frame count, the ROI-against-frame check, the ffmpeg argument list, and progress payloads with
 * their reporting thread. run_decoder is tested cutting a child's output into fixed-size frames on
 * a bounded FrameChannel, and ScanThreads is tested running workers and a progress reporter around
 * that reader. Whole scans go through probing, checks, decoding and matching to events. The
 * command tests show how scan_state installs a cancel flag per scan and takes it back when the job
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/cancel.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/events.hpp"
#include "detect/detect_command.hpp"
#include "detect/knobs.hpp"
#include "detect/options.hpp"
#include "detect/scan.hpp"
#include "media/media_support.hpp"
#include "media/probe.hpp"
#include "support/event_sinks.hpp"
#include "support/scan_media.hpp"
#include "support/test_support.hpp"

namespace vls::detect {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::EventLog;
using test::ScratchDir;

// Used to show where counts saturate instead of wrapping.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// ---- Worker count ----

TEST(ScanWorkerCount, FollowsFramesProcessorsAndKnob) {
    struct Case {
        std::uint64_t frames;
        unsigned processors;
        std::optional<std::uint64_t> knob;
        std::uint64_t workers;
    };
    // The rows fit workers = min(cap, max(1, frames / 250)), where cap is the knob if set, else
    // default_worker_count(processors). For 2400 frames on 16 processors: 2400 / 250 = 9, the
    // default cap is 8, so 8 workers. With a knob of 32 it is min(32, 9) = 9. A knob of 0 gives
    // max(1, ...) = 1, and 499 frames gives 499 / 250 = 0, raised to 1.
    const Case cases[] = {
        {2400, 16, std::nullopt, 8},  // 10 min at fps 4: 9 allowed, default capped at 8
        {2400, 4, std::nullopt, 4},   // default is the processor count
        {2400, 16, 32, 9},            // the knob is not capped at 8, the frames still cap it
        {240, 16, std::nullopt, 1},   // 60 s at fps 4: one worker on any machine
        {240, 16, 32, 1},
        {500, 16, std::nullopt, 2},   // one per 250 frames
        {499, 16, std::nullopt, 1},
        {2400, 16, 0, 1},             // a knob of 0 still gives one worker
        {2400, 0, std::nullopt, 4},   // processor count unknown
        {100000, 0, std::nullopt, 4},
        {1, 8, std::nullopt, 1},
        {kMaxU64, 64, std::nullopt, 8},
        {kMaxU64, 2, 1000, 1000},
        {kMaxU64, 2, kMaxU64, kMaxU64 / 250},
    };
    // 12345 only labels an absent knob in the failure message; it is not passed to the function.
    for (const auto& c : cases)
        EXPECT_EQ(scan_worker_count(c.knob, c.processors, c.frames), c.workers)
            << c.frames << " frames, " << c.processors << " processors, knob " << (c.knob ? *c.knob : 12345);
}

TEST(ScanWorkerCount, DefaultIsTheProcessorCountUpToEight) {
    // Zero stands for an unknown processor count and gives 4; otherwise the count is taken up to
    // 8.
    const std::pair<unsigned, std::uint64_t> cases[] = {{0, 4}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {128, 8}};
    for (const auto& [processors, workers] : cases) EXPECT_EQ(default_worker_count(processors), workers) << processors;
}

TEST(ScanWorkerCount, KnobTextThatIsNoUnsignedNumberGivesTheDefault) {
    struct Case {
        const char* text;
        std::uint64_t workers;  // 2400 frames, 16 processors
    };
    // The expected workers are for 2400 frames and 16 processors, so any text that is not read as
    // a number falls back to the default of 8. "12" is read but capped to 9 by the frames, and
    // "+3" is read as 3. A leading space, a minus sign, a decimal point or empty text counts as
    // not set.
    const Case cases[] = {{"12", 9}, {"+3", 3}, {"0", 1}, {"abc", 8}, {"-2", 8}, {" 3", 8}, {"", 8}, {"2.5", 8}};
    for (const auto& c : cases) {
        EnvOverride knob("VLS_SCAN_WORKERS", c.text);
        EXPECT_EQ(scan_worker_count(read_scan_workers_knob(), 16, 2400), c.workers) << '"' << c.text << '"';
    }
    // An unset variable behaves like unreadable text.
    EnvOverride unset("VLS_SCAN_WORKERS", std::nullopt);
    EXPECT_EQ(scan_worker_count(read_scan_workers_knob(), 16, 2400), 8u);
}

TEST(ScanExpectedFrames, FloorOfDurationTimesRateAtLeastOne) {
    struct Case {
        double duration, fps;
        std::uint64_t frames;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // frames = floor(duration * fps), at least 1 and saturating at the u64 maximum. For example,
    // 10.39 * 10 = 103.9 gives 103, 0.1 * 3 = 0.3 gives 1, and 1e30 * 1e10 = 1e40 gives kMaxU64.
    // NaN and negative products give 1.
    const Case cases[] = {
        {600, 4, 2400}, {60, 4, 240},   {10.39, 10, 103}, {10, 2.5, 25}, {0.1, 3, 1}, {0, 3, 1},
        {-5, 3, 1},     {nan, 3, 1},    {5, nan, 1},      {1e30, 1e10, kMaxU64},       {inf, 1, kMaxU64},
        {-inf, 1, 1},   {inf, 0, 1},  // inf * 0 is NaN
    };
    for (const auto& c : cases) EXPECT_EQ(expected_frames(c.duration, c.fps), c.frames) << c.duration << " * " << c.fps;
}

// ---- Roi against the frame ----

TEST(ScanRoiCheck, InsideUpToTheEdgeOutsideByOnePixelAndNoWrapAround) {
    struct Case {
        Roi roi;
        const char* error;  // null when inside
    };
    // Inside means x + w <= 160 and y + h <= 90, worked out without 32-bit wrap. In u32, 1 +
    // 4294967295 would wrap to 0 and look inside. A zero-size area at the far corner (160, 90)
    // counts as inside. The message gives the area as x,y,w,h.
    const Case cases[] = {
        {{0, 0, 160, 90}, nullptr},
        {{20, 10, 140, 80}, nullptr},  // ends exactly at the right and bottom edges
        {{160, 90, 0, 0}, nullptr},
        {{21, 10, 140, 80}, "ROI 21,10,140,80 is outside the 160x90 video"},
        {{20, 11, 140, 80}, "ROI 20,11,140,80 is outside the 160x90 video"},
        {{0, 0, 161, 1}, "ROI 0,0,161,1 is outside the 160x90 video"},
        {{1, 0, 4294967295u, 1}, "ROI 1,0,4294967295,1 is outside the 160x90 video"},
        {{0, 4294967295u, 1, 1}, "ROI 0,4294967295,1,1 is outside the 160x90 video"},
        {{4294967295u, 4294967295u, 4294967295u, 4294967295u},
         "ROI 4294967295,4294967295,4294967295,4294967295 is outside the 160x90 video"},
    };
    for (const auto& c : cases) {
        // A Status converts to true when it holds no error.
        const Status s = check_roi_in_frame(c.roi, 160, 90);
        if (c.error)
            EXPECT_EQ(s ? std::string("inside") : s.message(), c.error);
        else
            EXPECT_TRUE(s) << s.message();
    }
}

// ---- The decoder's command line ----

TEST(ScanDecoderArgs, FpsTextIsAPlainIntegerOrTheShortestDecimal) {
    // Whole rates print as plain integers, with negative whole values and -0.0 clamped to "0".
    // Whole values beyond the u64 range saturate to 18446744073709551615. Other rates print as the
    // shortest decimal with no exponent (1e-7 prints as 0.0000001), and -2.5 keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {4.0, "4"},     {2.5, "2.5"},     {0.1, "0.1"},   {29.97, "29.97"}, {0.0, "0"},
        {-0.0, "0"},    {-3.0, "0"},      {1e-7, "0.0000001"}, {123456789.0, "123456789"},
        {1e20, "18446744073709551615"},  // whole but beyond the unsigned range: saturated
        {-2.5, "-2.5"},
    };
    for (const auto& [fps, text] : cases) EXPECT_EQ(fps_filter_text(fps), text) << fps;
}

TEST(ScanDecoderArgs, ThirteenArgumentsWithTheRoiFilter) {
    const Roi roi{1500, 40, 400, 120};
    // The rate first, so only the scanned frames are cut and converted.
    const std::string cut = "crop=w=min(400\\,iw-1500):h=min(120\\,ih-40):x=1500:y=40:exact=1,format=";
    // After the pixel format, a second crop of exactly w x h from the corner fixes the size of
    // every frame.
    const std::string exact = ",crop=400:120:0:0:exact=1";
    const std::vector<std::string> gray4 = {
        "-hide_banner", "-loglevel", "error", "-i", "/v/proxy.mp4", "-an", "-vf", "fps=4," + cut + "gray" + exact,
        "-f",           "rawvideo",  "-pix_fmt", "gray", "pipe:1"};
    EXPECT_EQ(decoder_args("/v/proxy.mp4", roi, 4.0, false), gray4);

    struct Case {
        double fps;
        bool rgb;
        std::string filter;
        const char* pix;
    };
    const Case cases[] = {
        {2.5, false, "fps=2.5," + cut + "gray" + exact, "gray"},
        {3.0, true, "fps=3," + cut + "rgb24" + exact, "rgb24"},
    };
    for (const auto& c : cases) {
        const auto args = decoder_args("/v/proxy.mp4", roi, c.fps, c.rgb);
        // Positions: index 4 is the input path, 7 the filter chain and 11 the output pixel format;
        // the other ten arguments are fixed.
        ASSERT_EQ(args.size(), 13u);
        EXPECT_EQ(args[7], c.filter);
        EXPECT_EQ(args[11], c.pix);
    }
    // A path that ffmpeg would take for an option or for its standard input.
    EXPECT_EQ(decoder_args("-", roi, 4.0, false)[4], "./-");
    // Any path that starts with '-' gets "./" in front, not only a lone "-".
    EXPECT_EQ(decoder_args("-x.mp4", roi, 4.0, false)[4], "./-x.mp4");
}

TEST(ScanDecoderArgs, RealDecoderWritesExactlyTheAreasPixelsInEveryFrame) {
    // A moving 4:2:0 picture: a frame cut one pixel too narrow, or from one
    // pixel off, shows in the bytes of every frame after it.
    const auto& media = test::sample_media();
    for (const bool rgb : {false, true}) {
        const std::string pix = rgb ? "rgb24" : "gray";
        const int channels = rgb ? 3 : 1;
        // Five frames of the 64x48 sample at 5 fps, uncropped, serve as the reference that each
        // area is cut from in memory.
        const std::string whole = test::decoded_frames(media.video, "fps=5,format=" + pix, pix);
        ASSERT_EQ(whole.size(), 5u * 64 * 48 * channels);
        for (const Roi& area : test::odd_and_even_areas()) {
            const auto args = decoder_args(media.video, area, 5.0, rgb);
            std::vector<std::string> argv = {"ffmpeg"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string frames;
            // run_program returns the child's exit status and captures its standard output into
            // frames.
            ASSERT_EQ(test::run_program(argv, &frames), 0) << test::describe(area);
            EXPECT_EQ(frames.size(), 5 * frame_size(area, rgb)) << pix << " " << test::describe(area);
            EXPECT_TRUE(frames == test::cut_frames(whole, 64, 48, channels, area))
                << pix << " " << test::describe(area) << ": not the source's pixels";
        }
    }
}

TEST(ScanDecoderArgs, FrameSizeInSixtyFourBits) {
    // frame_size is w * h times 1 for gray or 3 for RGB: 400 * 120 = 48000, and 3 * 48000 =
    // 144000.
    EXPECT_EQ(frame_size(Roi{0, 0, 400, 120}, false), 48000u);
    EXPECT_EQ(frame_size(Roi{0, 0, 400, 120}, true), 144000u);
    // 65536 * 65536 * 3 = 12884901888 does not fit in 32 bits, so the product must be formed in 64
    // bits.
    EXPECT_EQ(frame_size(Roi{0, 0, 65536, 65536}, true), 12884901888u);
    EXPECT_EQ(frame_size(Roi{0, 0, 0, 120}, true), 0u);
}

// ---- Progress ----

TEST(ScanProgress, PayloadKeysAscendingAndNullForNonFiniteTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // frame comes before t, and t is written in its shortest round-trip form (7/3 gives
    // 2.3333333333333335) with ".0" on whole values. NaN and infinity give null.
    const std::pair<std::pair<std::uint64_t, double>, const char*> cases[] = {
        {{0, 0.0}, R"({"frame":0,"t":0.0})"},
        {{3, 1.5}, R"({"frame":3,"t":1.5})"},
        {{7, 7 / 3.0}, R"({"frame":7,"t":2.3333333333333335})"},
        {{0, nan}, R"({"frame":0,"t":null})"},
        {{5, inf}, R"({"frame":5,"t":null})"},
        {{kMaxU64, 1e300}, R"({"frame":18446744073709551615,"t":1e300})"},
    };
    for (const auto& [in, text] : cases) EXPECT_EQ(detect_progress_payload(in.first, in.second), text);

    EventLog events;
    emit_detect_progress(events, 4, 2.0);
    EXPECT_EQ(events.names(), std::vector<std::string>{"detect-progress"});
    EXPECT_EQ(events.payloads(), std::vector<std::string>{R"({"frame":4,"t":2.0})"});
    test::ThrowingSink broken;
    // An exception from the sink does not escape emit_detect_progress.
    EXPECT_NO_THROW(emit_detect_progress(broken, 1, 1.0));
}

TEST(ScanProgress, ReaderAlreadyDoneGivesOneReport) {
    EventLog events;
    ReaderDone done;
    done.set();
    std::atomic<std::uint64_t> frames{12};
    // With the reader already done, exactly one report is made: 12 frames at 4 fps gives t = 12 /
    // 4 = 3.0.
    report_progress(done, frames, events, 4.0);
    EXPECT_EQ(events.payloads(), std::vector<std::string>{R"({"frame":12,"t":3.0})"});
}

TEST(ScanProgress, FirstReportAtOnceAndLastAfterTheReaderFinished) {
    EventLog events;
    ReaderDone done;
    std::atomic<std::uint64_t> frames{0};
    // An interval far longer than the test: the last report must come from
    // the reader finishing, not from the interval running out.
    std::thread progress([&] { report_progress(done, frames, events, 2.0, std::chrono::milliseconds(600000)); });
    // The first report comes at once, before any interval elapses, and shows frame 0.
    ASSERT_TRUE(events.wait_until([](const auto& p) { return p.size() >= 1; }));
    frames = 5;
    done.set();
    // join only returns quickly because setting ReaderDone wakes the reporter from its ten-minute
    // wait; it then sends one last report, 5 / 2 = 2.5.
    progress.join();
    EXPECT_EQ(events.payloads(), (std::vector<std::string>{R"({"frame":0,"t":0.0})", R"({"frame":5,"t":2.5})"}));
}

TEST(ScanProgress, ReportsRepeatWhileTheReaderWorksAndTimeIsNullAtRateZero) {
    EventLog events;
    ReaderDone done;
    std::atomic<std::uint64_t> frames{0};
    // At rate 0, t is 0 / 0 (NaN) or n / 0 (infinity), both written as null.
    std::thread progress([&] { report_progress(done, frames, events, 0.0, std::chrono::milliseconds(1)); });
    ASSERT_TRUE(events.wait_until([&](const auto& p) {
        // Each check raises the frame count to the number of payloads seen so far, so later
        // reports must carry larger counts.
        frames = p.size();
        return p.size() >= 5;
    }));
    done.set();
    progress.join();
    const auto payloads = events.payloads();
    // At least five reports came while waiting, plus the final one after done.set().
    ASSERT_GE(payloads.size(), 6u);
    std::uint64_t last = 0;
    for (const auto& text : payloads) {
        const json p = json::parse(text);
        ASSERT_EQ(p.size(), 2u) << text;
        EXPECT_TRUE(p["t"].is_null()) << text;
        EXPECT_GE(p["frame"].get<std::uint64_t>(), last) << text;
        last = p["frame"].get<std::uint64_t>();
    }
    // The last report carries the count as it stood after the reader finished.
    EXPECT_EQ(last, frames.load());
}

// ---- Reading the decoder ----

// Takes every frame out of the channel until it is closed.
struct FrameCollector {
    // A capacity of two keeps the channel bounded. The members are declared in this order because
    // the thread, built last, starts at once and uses the other three.
    FrameChannel channel{2};
    std::vector<FrameMessage> frames;
    CancelFlag cancel_after_flag;
    std::size_t cancel_after = 0;  // set the flag once this many frames arrived; 0: never
    std::thread thread{[this] {
        while (auto m = channel.receive()) {
            frames.push_back(std::move(*m));
            if (cancel_after && frames.size() == cancel_after) cancel_after_flag.set();
        }
    }};

    // Closing ends the receive loop once it has drained; the joinable check lets the destructor
    // call finish again after a test already did.
    void finish() {
        channel.close();
        if (thread.joinable()) thread.join();
    }
    ~FrameCollector() { finish(); }
};

TEST(ScanDecoder, WholeFramesInOrderPartialFrameDroppedAndExitStatusJudged) {
    ScratchDir dir;
    std::string ten_and_a_half;
    // 63 bytes cut into frames of 6 give 10 whole frames, and the last 3 bytes are dropped.
    for (int i = 0; i < 63; ++i) ten_and_a_half += static_cast<char>(i);
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        int status;
        DecodeEnd::Kind kind;
        std::string error;
        std::uint64_t frames;
    };
    // Any non-zero status fails, even after frames were delivered, and those frames are still
    // counted (12 bytes give 2). Standard error is appended to the message as read, spaces and CR
    // included. "\xff\xfe" is not valid UTF-8, and with it the text is left out of the message.
    const Case cases[] = {
        {"half", ten_and_a_half, "", 0, DecodeEnd::Kind::finished, "", 10},
        {"nothing", "", "", 0, DecodeEnd::Kind::finished, "", 0},
        {"status1", "", "bad input\n", 1, DecodeEnd::Kind::failed, "ffmpeg exited with failure: bad input\n", 0},
        {"binary_err", "", "\xff\xfe oops\n", 1, DecodeEnd::Kind::failed, "ffmpeg exited with failure: ", 0},
        {"two_then_3", ten_and_a_half.substr(0, 12), "  spaced  \r\n", 3, DecodeEnd::Kind::failed,
         "ffmpeg exited with failure:   spaced  \r\n", 2},
        // Standard error that arrives while frames are read is kept too.
        {"err_ok", ten_and_a_half.substr(0, 6), "warning only\n", 0, DecodeEnd::Kind::finished, "", 1},
    };
    const CancelFlag never;
    for (const auto& c : cases) {
        test::FakeTool tool(dir, c.name, c.out, c.err, c.status);
        FrameCollector sink;
        const std::vector<std::string> args = {"-i", "clip.mp4", "pipe:1"};
        const DecodeEnd end = run_decoder(tool.path, args, 6, sink.channel, never);
        // Closing and joining before the checks ensures the collector has taken every frame the
        // decoder sent.
        sink.finish();
        EXPECT_EQ(end.kind, c.kind) << c.name;
        EXPECT_EQ(end.error, c.error) << c.name;
        EXPECT_EQ(end.frames, c.frames) << c.name;
        ASSERT_EQ(sink.frames.size(), c.frames) << c.name;
        for (std::size_t k = 0; k < sink.frames.size(); ++k) {
            EXPECT_EQ(sink.frames[k].index, k) << c.name;
            // Frame k must be bytes 6k to 6k + 6 of the tool's output, with its index equal to k.
            const Bytes expected(c.out.begin() + static_cast<long>(6 * k), c.out.begin() + static_cast<long>(6 * k + 6));
            EXPECT_EQ(sink.frames[k].bytes, expected) << c.name << " frame " << k;
        }
        // run_decoder passes the arguments to the tool unchanged.
        EXPECT_EQ(tool.args(), args) << c.name;
    }
}

TEST(ScanDecoder, DecoderThatCannotStartNamesItsPath) {
    FrameCollector sink;
    const DecodeEnd end = run_decoder("/nonexistent/bin/ffmpeg", {"pipe:1"}, 6, sink.channel, CancelFlag());
    EXPECT_EQ(end.kind, DecodeEnd::Kind::failed);
    EXPECT_EQ(end.error, "failed to spawn ffmpeg (/nonexistent/bin/ffmpeg)");
}

TEST(ScanDecoder, CancelBeforeTheFirstFrameAndBetweenFrames) {
    ScratchDir dir;
    // A script that streams zeros without end, so only cancelling or a closed channel can stop the
    // reading.
    const std::string endless = dir.file("endless");
    test::write_script(endless, "#!/bin/sh\nexec cat /dev/zero\n");

    {
        FrameCollector sink;
        CancelFlag flag;
        flag.set();
        // A flag set before the start gives cancelled with no frame sent.
        const DecodeEnd end = run_decoder(endless, {}, 64, sink.channel, flag);
        sink.finish();
        EXPECT_EQ(end.kind, DecodeEnd::Kind::cancelled);
        EXPECT_EQ(end.frames, 0u);
        EXPECT_TRUE(sink.frames.empty());
    }
    {
        FrameCollector sink;
        sink.cancel_after = 3;
        const DecodeEnd end = run_decoder(endless, {}, 64, sink.channel, sink.cancel_after_flag);
        sink.finish();
        EXPECT_EQ(end.kind, DecodeEnd::Kind::cancelled);
        // The decoder may read a few more frames before it sees the flag, so at least 3, but every
        // frame it counts was delivered.
        EXPECT_GE(end.frames, 3u);
        EXPECT_EQ(sink.frames.size(), end.frames);
    }
}

TEST(ScanDecoder, ClosedChannelAndEmptyFramesEndTheReading) {
    ScratchDir dir;
    const std::string endless = dir.file("endless");
    test::write_script(endless, "#!/bin/sh\nexec cat /dev/zero\n");
    FrameChannel closed(2);
    closed.close();
    // A channel already closed makes the reader stop as abandoned, with no frame counted.
    const DecodeEnd abandoned = run_decoder(endless, {}, 64, closed, CancelFlag());
    EXPECT_EQ(abandoned.kind, DecodeEnd::Kind::abandoned);
    EXPECT_EQ(abandoned.frames, 0u);

    FrameCollector sink;
    // A frame size of 0 is refused as a failure before any reading.
    const DecodeEnd empty = run_decoder(endless, {}, 0, sink.channel, CancelFlag());
    EXPECT_EQ(empty.kind, DecodeEnd::Kind::failed);
    EXPECT_EQ(empty.error, "the frame to decode has no pixels");
}

// ---- The scan's threads ----

void failing_worker(ScanWorkerContext& ctx) {
    // Takes one frame and throws; if the channel closes with no frame, it returns normally.
    if (ctx.frames.receive()) throw std::runtime_error("worker fault");
}

// Shared by all worker bodies in a test and set by the test before starting the threads.
std::atomic<int> g_faults_left{0};

// Counts frames like a worker; the first `g_faults_left` bodies to take a
// frame fail on it.
void sometimes_failing_worker(ScanWorkerContext& ctx) {
    while (auto message = ctx.frames.receive()) {
        // fetch_sub returns the value before the decrement, so with 1 left exactly one body sees 1
        // and throws; the others see 0 or less.
        if (g_faults_left.fetch_sub(1) > 0) throw std::runtime_error("one worker fault");
        ctx.frames_done.fetch_add(1);
    }
}

TEST(ScanThreadsTest, ReaderIsReleasedWhenEveryWorkerHasFailed) {
    ScratchDir dir;
    const std::string endless = dir.file("endless");
    test::write_script(endless, "#!/bin/sh\nexec cat /dev/zero\n");
    EventLog events;
    ScanWorkerContext ctx(4);
    ReaderDone done;
    ScanThreads threads(ctx, done, failing_worker);
    // Two workers, a progress reporter and a channel of four slots; both workers throw on their
    // first frame.
    threads.start(2, events, 1.0);
    // Without a worker the full channel would hold the reader for ever.
    const DecodeEnd end = run_decoder(endless, {}, 64, ctx.frames, CancelFlag());
    // finish joins the threads; afterwards ReaderDone is set and the stored fault rethrows the
    // workers' error.
    threads.finish();
    EXPECT_EQ(end.kind, DecodeEnd::Kind::abandoned);
    ASSERT_TRUE(threads.fault());
    try {
        std::rethrow_exception(threads.fault());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker fault");
    }
    EXPECT_TRUE(done.is_set());
    EXPECT_FALSE(events.payloads().empty());
}

TEST(ScanThreadsTest, RemainingWorkersGoOnAfterOneFails) {
    ScratchDir dir;
    // 40 frames of 8 bytes.
    test::FakeTool decoder(dir, "decoder", std::string(40 * 8, 'x'));
    EventLog events;
    ScanWorkerContext ctx(4);
    ReaderDone done;
    g_faults_left = 1;
    ScanThreads threads(ctx, done, sometimes_failing_worker);
    threads.start(3, events, 1.0);
    const DecodeEnd end = run_decoder(decoder.path, {}, 8, ctx.frames, CancelFlag());
    threads.finish();
    EXPECT_EQ(end.kind, DecodeEnd::Kind::finished);
    EXPECT_EQ(end.frames, 40u);
    // Of three workers, the one that throws loses the frame it held; the other two drain the rest,
    // so the reader still finishes and 39 frames are counted.
    EXPECT_EQ(ctx.frames_done.load(), 39u);  // all but the frame the failed worker held
    EXPECT_TRUE(threads.fault());
}

// ---- Whole scans ----

DetectOpts feed_opts(bool fingerprint) {
    // The feed video's own rate and floor; the other fields keep their defaults.
    DetectOpts opts;
    opts.fps = test::NameFeedVideo::fps;
    opts.threshold = test::NameFeedVideo::threshold;
    opts.fingerprint = fingerprint;
    return opts;
}

struct ScanRun {
    EventLog events;
    // Starts as an error so that a test cannot pass on a scan that never ran.
    Result<ScanOutput> out = make_error("not run");
};

void scan_feed(ScanRun& run, const DetectOpts& opts, const CancelFlag& flag = CancelFlag(),
               const std::string& ffmpeg = "ffmpeg", std::optional<Roi> roi = std::nullopt,
               std::optional<std::string> video = std::nullopt) {
    const auto& media = test::name_feed_video();
    run.out = scan_video(ffmpeg, "ffprobe", video.value_or(media.video), roi.value_or(media.roi),
                         media.name_template, opts, flag, run.events);
}

TEST(ScanVideo, FindsTheNameAtItsTimesAndPositionsWithEitherTracker) {
    const auto& media = test::name_feed_video();
    struct Case {
        bool fingerprint;
        bool color;  // RGB24 frames, three times the bytes, matched as distances to the key colour
        std::optional<std::string> workers;
        const char* events;
    };
    // The two trackers give different event texts, while the worker count and gray or RGB frames
    // do not change them. 520 frames / 250 gives 2 as the frame cap.
    const Case cases[] = {
        {true, false, std::nullopt, test::NameFeedVideo::fingerprint_events},
        {true, false, "1", test::NameFeedVideo::fingerprint_events},
        {false, false, std::nullopt, test::NameFeedVideo::plain_events},
        {false, false, "8", test::NameFeedVideo::plain_events},  // capped at 2 by the 520 frames
        {false, true, std::nullopt, test::NameFeedVideo::plain_events},
    };
    for (const auto& c : cases) {
        EnvOverride workers("VLS_SCAN_WORKERS", c.workers);
        ScanRun run;
        DetectOpts opts = feed_opts(c.fingerprint);
        opts.color = c.color;
        scan_feed(run, opts);
        ASSERT_TRUE(run.out) << run.out.message();
        EXPECT_EQ(write_kill_events(run.out->events), c.events) << "fingerprint " << c.fingerprint << " color " << c.color;
        EXPECT_EQ(run.out->info.width, media.width);
        EXPECT_EQ(run.out->info.height, media.height);
        // The video's length as probed: 52 seconds, which is 520 frames at the feed's 10 fps.
        EXPECT_DOUBLE_EQ(run.out->info.duration, 52.0);
    }
}

TEST(ScanVideo, AreaOfOddPlaceOrSizeFindsTheNameWhereAndWhenItShows) {
    // The same sightings as with the even feed area; positions are counted
    // from the area's corner, so they move by the area's offset.
    const auto& media = test::name_feed_video();
    struct Case {
        Roi area;
        bool color;  // RGB frames, three bytes a pixel
    };
    const Case cases[] = {
        {{21, 11, 119, 69}, false}, {{21, 11, 119, 69}, true}, {{20, 10, 119, 70}, false},
        {{21, 10, 120, 70}, true},  {{20, 11, 120, 69}, false},
    };
    for (const Case& c : cases) {
        json expected = json::parse(test::NameFeedVideo::plain_events);
        // Events are shifted by the area's offset from the feed area: an area one pixel further
        // right gives x and x0 one pixel smaller.
        const double dx = static_cast<double>(c.area.x) - media.roi.x;
        const double dy = static_cast<double>(c.area.y) - media.roi.y;
        for (json& event : expected) {
            for (const char* key : {"x", "x0"}) event[key] = event[key].get<double>() - dx;
            for (const char* key : {"y", "y0"}) event[key] = event[key].get<double>() - dy;
        }
        ScanRun run;
        DetectOpts opts = feed_opts(false);
        opts.color = c.color;
        // Every position: at the default stride of 2 a name at an odd offset
        // is only tried shifted by one, below this video's strict threshold.
        opts.step = 1;
        scan_feed(run, opts, CancelFlag(), "ffmpeg", c.area);
        ASSERT_TRUE(run.out) << run.out.message();
        // Both sides are compared as parsed JSON because the expected events were rebuilt as JSON
        // values.
        EXPECT_EQ(json::parse(write_kill_events(run.out->events)), expected)
            << test::describe(c.area) << " color " << c.color << ": " << write_kill_events(run.out->events);
    }
}

TEST(ScanVideo, NameBoxAtAnyOffsetParityIsFoundAtItsPlaceAndEachFeedLineIsOneEvent) {
    // The interface's defaults (edge matching, stride 2), a feed whose lines
    // do not move, and the name box starting an even or odd number of pixels
    // into the area. The template's own line and the second line with the
    // player's name each give one event at the name's exact place, also at a
    // raised floor; the victim's name of the first line ("NightOwls") adds
    // no event of its own.
    const auto& media = test::static_feed_video();
    ScratchDir dir("vls-static-names");
    const std::uint64_t line_rows = 17;  // round(0.8 * the template's 21 rows)
    for (std::uint32_t dy : {0u, 1u})
        for (std::uint32_t dx : {0u, 1u}) {
            const std::string name = dir.file("name" + std::to_string(dx) + std::to_string(dy) + ".png");
            // Writes the name cut at this offset to its own image, used below as the template.
            media.cut_name(dx, dy, name);
            const Roi box = test::StaticFeedVideo::name_box(dx, dy);
            const double x0 = box.x - media.roi.x, y0 = box.y - media.roi.y;
            for (float floor : {0.4f, 0.8f}) {
                // Each offset meets both trackers, one at each floor.
                const bool fingerprint = (floor < 0.5f) == (dx == dy);
                DetectOpts opts;
                opts.fps = 4;
                opts.threshold = floor;
                opts.edge = true;
                opts.fingerprint = fingerprint;
                EventLog events;
                const auto out =
                    scan_video("ffmpeg", "ffprobe", media.video, media.roi, name, opts, CancelFlag(), events);
                ASSERT_TRUE(out) << out.message();
                const std::string what = "offset " + std::to_string(dx) + "," + std::to_string(dy) + " floor " +
                                         std::to_string(floor) + " fingerprint " + std::to_string(fingerprint) +
                                         ": " + write_kill_events(out->events);
                // Rows 0 and 2 of the feed, row_gap pixels apart; events within line_rows of a
                // row's top are counted as that line's.
                for (std::uint64_t row : {0u, 2u}) {
                    const double line_y = y0 + static_cast<double>(row * test::StaticFeedVideo::row_gap);
                    std::vector<KillEvent> on_line;
                    for (const KillEvent& e : out->events)
                        if (std::fabs(e.y0 - line_y) <= static_cast<double>(line_rows)) on_line.push_back(e);
                    ASSERT_EQ(on_line.size(), 1u) << "row " << row << ", " << what;
                    // The lines stand still from the first frame, so each line's event starts at t
                    // = 0.
                    EXPECT_EQ(on_line[0].t, 0.0) << what;
                    EXPECT_EQ(on_line[0].x0, x0) << "row " << row << ", " << what;
                    EXPECT_EQ(on_line[0].y0, line_y) << "row " << row << ", " << what;
                    EXPECT_GE(on_line[0].confidence, 0.98f) << "row " << row << ", " << what;
                }
            }
        }
}

TEST(ScanVideo, ProgressEventsCountFramesAndTheirTime) {
    ScanRun run;
    scan_feed(run, feed_opts(false));
    ASSERT_TRUE(run.out) << run.out.message();
    const auto payloads = run.events.payloads();
    ASSERT_GE(payloads.size(), 2u);
    for (const auto& name : run.events.names()) EXPECT_EQ(name, "detect-progress");
    std::uint64_t last = 0;
    for (const auto& text : payloads) {
        const json p = json::parse(text);
        const std::uint64_t frame = p.at("frame").get<std::uint64_t>();
        // t is frame / 10, the feed's rate, so each report must match the payload built from its
        // own count.
        EXPECT_EQ(text, detect_progress_payload(frame, static_cast<double>(frame) / 10.0));
        EXPECT_GE(frame, last);
        EXPECT_LE(frame, static_cast<std::uint64_t>(test::NameFeedVideo::frames));
        last = frame;
    }
}

TEST(ScanVideo, ResultsReachTheDumpsInFrameOrder) {
    ScratchDir dir;
    // The dump gets one line per scanned frame, "k 1" or "k 0".
    EnvOverride peaks("VLS_DUMP_PEAKS", dir.file("peaks.txt"));
    EnvOverride workers("VLS_SCAN_WORKERS", "4");  // two workers appending in any order
    ScanRun run;
    scan_feed(run, feed_opts(true));
    ASSERT_TRUE(run.out) << run.out.message();
    std::string expected;
    for (int k = 0; k < test::NameFeedVideo::frames; ++k) {
        // The frames where the name shows: 20 to 29, 100 to 119, 300 and 400 to 414. Whatever
        // order the workers finish in, the lines must come out in frame order.
        const bool shown = (k >= 20 && k < 30) || (k >= 100 && k < 120) || k == 300 || (k >= 400 && k < 415);
        expected += std::to_string(k) + (shown ? " 1\n" : " 0\n");
    }
    EXPECT_EQ(test::read_file(dir.file("peaks.txt")), expected);
}

TEST(ScanVideo, FailuresOfProbeRoiAndTemplateEndTheScanWithTheirText) {
    const auto& media = test::name_feed_video();
    ScratchDir dir;
    const std::string missing = dir.file("missing.mp4");
    // The expected text is taken from probe_media itself so the test does not fix that message.
    const Result<VideoInfo> probe_failure = probe_media("ffprobe", missing);
    ASSERT_FALSE(probe_failure);
    struct Case {
        std::optional<Roi> roi;
        std::optional<std::string> video;
        std::string ffmpeg;
        std::string error;
    };
    // A template 28 pixels wide does not fit an area 20 wide. A missing ffmpeg fails while loading
    // the template, before any decoding.
    const Case cases[] = {
        {Roi{20, 10, 141, 80}, std::nullopt, "ffmpeg", "ROI 20,10,141,80 is outside the 160x90 video"},
        {Roi{1, 0, 4294967295u, 10}, std::nullopt, "ffmpeg", "ROI 1,0,4294967295,10 is outside the 160x90 video"},
        {Roi{0, 0, 20, 40}, std::nullopt, "ffmpeg", "template 28x16 is larger than ROI 20x40"},
        {std::nullopt, missing, "ffmpeg", probe_failure.message()},
        {std::nullopt, std::nullopt, dir.file("no-ffmpeg"),
         "failed to run ffmpeg to load image (" + media.name_template + ")"},
    };
    for (const auto& c : cases) {
        ScanRun run;
        scan_feed(run, feed_opts(true), CancelFlag(), c.ffmpeg, c.roi, c.video);
        ASSERT_FALSE(run.out) << c.error;
        EXPECT_EQ(run.out.message(), c.error);
        // Nothing was started, so nothing reported progress.
        EXPECT_TRUE(run.events.payloads().empty()) << c.error;
    }
}

TEST(ScanVideo, DecoderOutcomesReachTheScan) {
    const auto& media = test::name_feed_video();
    ScratchDir dir;
    struct Case {
        const char* name;
        const char* decoder;  // shell text run in place of the Roi decoder
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"fails", "printf 'Invalid data found\\n' >&2; exit 1", false,
         "ffmpeg exited with failure: Invalid data found\n"},
        {"silent", "exit 0", true, ""},
        {"killed", "kill -9 $$", false, "ffmpeg exited with failure: "},
    };
    for (const auto& c : cases) {
        const std::string ffmpeg = dir.file(std::string("ffmpeg-") + c.name);
        // The script only takes over the call whose arguments contain "crop=", the area decoder;
        // every other call, such as the template load, still runs the real ffmpeg.
        test::write_script(ffmpeg, std::string("#!/bin/sh\ncase \" $* \" in *crop=*) ") + c.decoder +
                                       " ;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
        ScanRun run;
        scan_feed(run, feed_opts(true), CancelFlag(), ffmpeg);
        if (c.ok) {
            ASSERT_TRUE(run.out) << c.name << ": " << run.out.message();
            // A decoder that exits 0 without output gives a successful scan with no events.
            EXPECT_TRUE(run.out->events.empty()) << c.name;
            EXPECT_EQ(run.out->info.width, media.width);
        } else {
            ASSERT_FALSE(run.out) << c.name;
            EXPECT_EQ(run.out.message(), c.error) << c.name;
        }
        // In every case the reader had started, so at least one progress report was made.
        EXPECT_FALSE(run.events.payloads().empty()) << c.name;
    }
}

TEST(ScanVideo, FlagSetBeforehandAnswersNoEventsAndWritesNoDump) {
    ScratchDir dir;
    EnvOverride peaks("VLS_DUMP_PEAKS", dir.file("peaks.txt"));
    CancelFlag flag;
    flag.set();
    ScanRun run;
    scan_feed(run, feed_opts(false), flag);
    ASSERT_TRUE(run.out) << run.out.message();
    EXPECT_TRUE(run.out->events.empty());
    EXPECT_EQ(run.out->info.width, test::NameFeedVideo::width);  // the video was still probed
    EXPECT_FALSE(std::filesystem::exists(dir.file("peaks.txt")));
    // The only report sent carries frame 0 at time 0, because nothing was read.
    EXPECT_EQ(run.events.payloads().back(), R"({"frame":0,"t":0.0})");
}

TEST(ScanVideo, CancelDuringAnEndlessDecodeStopsTheScan) {
    const auto& media = test::name_feed_video();
    ScratchDir dir;
    const std::string ffmpeg = dir.file("ffmpeg");
    test::write_endless_decoder(ffmpeg);
    CancelFlag flag;
    EventLog events;
    auto scan = std::async(std::launch::async, [&] {
        return scan_video(ffmpeg, "ffprobe", media.video, media.roi, media.name_template, feed_opts(true), flag,
                          events);
    });
    // Frames are flowing once a report counts some.
    ASSERT_TRUE(events.wait_until([](const auto& p) {
        // A count above zero shows the decoder is sending frames before the flag is set.
        return !p.empty() && json::parse(p.back())["frame"].template get<std::uint64_t>() > 0;
    }));
    flag.set();
    const Result<ScanOutput> out = scan.get();
    // A cancelled scan answers ok, with whatever events it holds.
    ASSERT_TRUE(out) << out.message();
    EXPECT_TRUE(out->events.empty());
}

// ---- The command ----

using CommandApp = test::BasicTestApp<EventLog>;

json feed_args(bool fingerprint) {
    const auto& media = test::name_feed_video();
    // The command's argument object: video path, area as an object, template path and opts with
    // fps 10 and threshold 0.9.
    return {{"video", media.video},
            {"roi", {{"x", media.roi.x}, {"y", media.roi.y}, {"w", media.roi.w}, {"h", media.roi.h}}},
            {"template", media.name_template},
            {"opts", {{"fps", 10}, {"threshold", 0.9}, {"fingerprint", fingerprint}, {"binarize", false}}}};
}

TEST(DetectKillsCommand, AnswersTheEventsAsJsonAndReleasesItsFlag) {
    CommandApp app;
    for (bool fingerprint : {true, false}) {
        const Reply reply = detect_kills_command(feed_args(fingerprint), app.handle);
        ASSERT_TRUE(reply.ok) << reply.json;
        // The command answers with the same text write_kill_events gives for the scan's events.
        EXPECT_EQ(reply.json, fingerprint ? test::NameFeedVideo::fingerprint_events
                                          : test::NameFeedVideo::plain_events);
        // The flag the command installed for this scan is gone once it answers.
        EXPECT_FALSE(app.scan_state.has_flag());
    }
}

TEST(DetectKillsCommand, ScanFailureIsItsOwnTextAndReleasesTheFlag) {
    ScratchDir dir;
    CommandApp app;
    const auto& media = test::name_feed_video();
    json args = feed_args(true);
    // The area as a four-element array [x, y, w, h] is also accepted by the reader.
    args["roi"] = json::array({20, 10, 141, 80});
    EXPECT_EQ(test::failure_text(detect_kills_command(args, app.handle)),
              "ROI 20,10,141,80 is outside the 160x90 video");
    EXPECT_FALSE(app.scan_state.has_flag());

    // A template that ffmpeg cannot be started to load: the outermost text
    // only, without the system's reason.
    EnvOverride tool("FFMPEG_PATH", dir.file("no-such-ffmpeg"));
    EXPECT_EQ(test::failure_text(detect_kills_command(feed_args(true), app.handle)),
              "failed to run ffmpeg to load image (" + media.name_template + ")");
    EXPECT_FALSE(app.scan_state.has_flag());
}

TEST(DetectKillsCommand, OnlyAJobThatReturnedTakesItsFlagBack) {
    CommandApp app;
    struct Case {
        const char* name;
        std::function<Result<std::vector<KillEvent>>()> job;
        std::string answer;  // "ok ..." or "err ..."
        bool flag_stays;
    };
    const Case cases[] = {
        {"events", [] { return Result<std::vector<KillEvent>>(std::vector<KillEvent>{KillEvent{1.5, 2.0, 0.75f, 3, 4, 5, 4, 5}}); },
         R"(ok [{"t":1.5,"tEnd":2.0,"confidence":0.75,"frameHits":3,"x":4.0,"y":5.0,"x0":4.0,"y0":5.0}])", false},
        {"none", [] { return Result<std::vector<KillEvent>>(std::vector<KillEvent>{}); }, "ok []", false},
        {"failed", [] { return Result<std::vector<KillEvent>>(make_error("ffmpeg exited with failure: x")); },
         R"(err "ffmpeg exited with failure: x")", false},
        {"threw", []() -> Result<std::vector<KillEvent>> { throw std::runtime_error("worker fault"); },
         "err " + json_quote(JobRuntime::panic_text(0, "worker fault")), true},
    };
    std::optional<CancelFlag> stranded;
    for (const auto& c : cases) {
        const CancelFlag flag = app.scan_state.install_cancel_flag();
        if (c.flag_stays) stranded = flag;
        // answer_scan_job runs the job and turns its result into the reply: events as JSON text,
        // or the error quoted as a JSON string.
        const Reply reply = answer_scan_job(app.handle, flag, c.job);
        std::string answer = (reply.ok ? "ok " : "err ") + reply.json;
        // The runtime numbers its jobs; compare the text without the number.
        if (c.flag_stays) answer = std::regex_replace(answer, std::regex("task [0-9]+ "), "task 0 ");
        EXPECT_EQ(answer, c.answer) << c.name;
        // The flag is taken back only when the job returned, with events or an error; after a
        // throw it stays installed.
        EXPECT_EQ(app.scan_state.holds(flag), c.flag_stays) << c.name;
        // Answering never sets the flag; only a later install or a cancel does.
        EXPECT_FALSE(flag.is_set()) << c.name;
    }
    // The flag left behind is set and replaced by the next scan.
    ASSERT_TRUE(stranded);
    // Installing a new flag sets the one still held and puts the new one in its place.
    const CancelFlag next = app.scan_state.install_cancel_flag();
    EXPECT_TRUE(stranded->is_set());
    EXPECT_TRUE(app.scan_state.holds(next));
}

TEST(DetectKillsCommand, RefusesArgumentsInKeyOrderWithoutTouchingARunningScan) {
    const auto& media = test::name_feed_video();
    ScratchDir dir;
    const std::string ffmpeg = dir.file("ffmpeg");
    test::write_endless_decoder(ffmpeg);
    // The command takes its ffmpeg from FFMPEG_PATH, so the running scan uses the endless decoder
    // and never ends by itself.
    EnvOverride tool("FFMPEG_PATH", ffmpeg);
    CommandApp app;

    auto running = std::async(std::launch::async, [&] { return detect_kills_command(feed_args(true), app.handle); });
    ASSERT_TRUE(app.events.wait_until([](const auto& p) {
        return !p.empty() && json::parse(p.back())["frame"].template get<std::uint64_t>() > 0;
    }));

    const json bad_roi = json::array({1, 2, 3});
    const json bad_opts = {{"step", 0}};
    struct Case {
        json args;
        std::string refusal;
    };
    // Arguments are read in the order video, roi, template, opts, and the first bad one is
    // refused: with both video and roi wrong, only video is named. Each refusal text is built from
    // the reader's own message.
    const Case cases[] = {
        {json::object(), refusal_text("detect_kills", "video",
                                      "command detect_kills missing required key video")},
        {{{"video", 7}, {"roi", "x"}}, refusal_text("detect_kills", "video", invalid_type(json(7), "a string"))},
        {{{"video", media.video}, {"roi", bad_roi}, {"template", 1}},
         refusal_text("detect_kills", "roi", read_roi(bad_roi).message())},
        {{{"video", media.video}, {"roi", {0, 0, 8, 8}}, {"template", false}},
         refusal_text("detect_kills", "template", invalid_type(json(false), "a string"))},
        {{{"video", media.video}, {"roi", {0, 0, 8, 8}}, {"template", "t.png"}, {"opts", bad_opts}},
         refusal_text("detect_kills", "opts", read_detect_opts(bad_opts).message())},
        {{{"video", media.video}, {"roi", {0, 0, 8, 8}}, {"template", "t.png"}, {"opts", nullptr}},
         refusal_text("detect_kills", "opts", read_detect_opts(json(nullptr)).message())},
    };
    const auto before = app.events.payloads().size();
    for (const auto& c : cases) {
        EXPECT_EQ(test::failure_text(detect_kills_command(c.args, app.handle)), c.refusal) << c.args.dump();
        // A refused call never installs a flag, so the running scan's flag stays in place.
        EXPECT_TRUE(app.scan_state.has_flag());
    }
    // The running scan goes on reporting progress: nothing cancelled it.
    ASSERT_TRUE(app.events.wait_until([&](const auto& p) { return p.size() > before + 1; }));
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    app.scan_state.cancel();
    // Cancelling through scan_state makes the running command answer ok with "[]" and release its
    // flag.
    const Reply cancelled = running.get();
    EXPECT_TRUE(cancelled.ok) << cancelled.json;
    EXPECT_EQ(cancelled.json, "[]");
    EXPECT_FALSE(app.scan_state.has_flag());
}

}  // namespace
}  // namespace vls::detect
