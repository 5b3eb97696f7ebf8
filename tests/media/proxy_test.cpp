/*
 * Tests for making proxy copies of recordings with ffmpeg: reading progress lines, building
 * progress payloads and argument lists, choosing an encoder row once, and running make_proxy_job
 * against fake shell scripts and against the real ffmpeg and ffprobe under /usr/bin. FakeFfmpeg
 * writes a script that either logs an encoder test run or records a proxy run's arguments and then
 * runs a shell body chosen by the test. The job finds its ffmpeg through FFMPEG_PATH, which each
 * job test points at a fake, a wrapper or the real binary with EnvOverride. Sources made with the
 * real ffmpeg are built once, on first use, by proxy_media() and shared by every test in the
 * process. Each job test writes into its own ScratchDir and checks the output file, the folder's
 * leftover names, the Status message and the events its EventLog received.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/cancel.hpp"
#include "core/number_format.hpp"
#include "media/probe.hpp"
#include "media/proxy.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::EventLog;
using test::ScratchDir;
using test::ThrowingSink;

// ---------------------------------------------------------------------------
// Fixtures

// A stand-in for ffmpeg. A test encode (its arguments name the lavfi input)
// is logged one line per run, arguments separated by \x1f, and succeeds only
// when the arguments name `accept`; `test_delay` seconds of sleep make the
// tests slow enough to overlap. Any other run writes its arguments
// NUL-separated to `proxy_args` and then runs `proxy_body` (sh), where $out is
// the last argument.
struct FakeFfmpeg {
    // Path of the generated script, which the tests pass as the ffmpeg path.
    std::string path;
    // Log of test encodes, appended to by every test run and read by test_runs().
    std::string test_log;
    // Arguments of the most recent proxy run; each run overwrites the file, so only the last one
    // can be read back.
    std::string proxy_args;

    // Every other file name is derived from `name`, so two fakes in one ScratchDir need different
    // names. The shell `for` loop that runs before proxy_body leaves $out set to the last
    // argument, which is the output path the job passed.
    FakeFfmpeg(const ScratchDir& dir, const std::string& name, const std::string& accept,
               const std::string& proxy_body = "exit 0\n", const std::string& test_delay = "0")
        : path(dir.file(name)), test_log(dir.file(name + ".tests")), proxy_args(dir.file(name + ".args")) {
        // A run counts as a test encode as soon as any argument equals "lavfi". The \037 printf
        // puts a separator after every argument, including the last, and the following printf
        // closes the record with a newline.
        test::write_script(path, "#!/bin/sh\n"
                                 "for a in \"$@\"; do\n"
                                 "  if [ \"$a\" = lavfi ]; then\n"
                                 "    printf '%s\\037' \"$@\" >> '" + test_log + "'\n"
                                 "    printf '\\n' >> '" + test_log + "'\n"
                                 "    sleep " + test_delay + "\n"
                                 "    for b in \"$@\"; do [ \"$b\" = '" + accept + "' ] && exit 0; done\n"
                                 "    exit 1\n"
                                 "  fi\n"
                                 "done\n"
                                 "printf '%s\\0' \"$@\" > '" + proxy_args + "'\n"
                                 "for out in \"$@\"; do :; done\n" +
                                 proxy_body);
    }

    // One entry per test encode, each its argument list.
    std::vector<std::vector<std::string>> test_runs() const {
        // Each record looks like "a\x1fb\x1f\n". The trailing separator moves `a` to the end of
        // the line, so no empty entry is added: "a\x1fb\x1f" gives {"a", "b"}.
        std::vector<std::vector<std::string>> runs;
        // No log file means the fake never ran a test encode, which gives an empty list rather
        // than a read error.
        if (!std::filesystem::exists(test_log)) return runs;
        std::string text = test::read_file(test_log);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            std::vector<std::string> args;
            std::size_t a = 0;
            while (a < line.size()) {
                const auto b = line.find('\x1f', a);
                args.push_back(line.substr(a, b - a));
                a = b + 1;
            }
            runs.push_back(args);
            start = end + 1;
        }
        return runs;
    }

    // For each test run, the value after -c:v names the encoder that was tried. "?" stands in when
    // -c:v is missing or is the last argument, so the list keeps one entry per run.
    std::vector<std::string> tested_encoders() const {
        std::vector<std::string> names;
        for (const auto& run : test_runs()) {
            const auto it = std::find(run.begin(), run.end(), "-c:v");
            names.push_back(it != run.end() && it + 1 != run.end() ? *(it + 1) : "?");
        }
        return names;
    }

    // Splits the NUL-separated record written by the script. Reading this before any proxy run
    // depends on how read_file handles a missing file.
    std::vector<std::string> proxy_run_args() const { return test::split_nul(test::read_file(proxy_args)); }
};

// A choice already made for the software row, without running anything.
void make_software_choice(ProxyEncoderChoice& choice) {
    (void)choice.choose("");  // an empty path never starts, so every test fails
    // A fatal assertion here only returns from this helper, not from the calling test.
    ASSERT_EQ(choice.chosen(), kSoftwareEncoderRow);
}

// Media with the real ffmpeg.
void make_media(std::vector<std::string> args) {
    // The output path is copied before `args` is moved, so the failure message can still name it.
    const std::string out = args.back();
    ASSERT_EQ(test::run_ffmpeg(std::move(args)), 0) << "could not generate " << out;
}

// Height, codec, rate and sound of a written proxy; the width is checked
// to be even and to keep the source's aspect within one pair of columns.
std::string probe_text(const std::string& path, double source_aspect) {
    // The fixed ffprobe path ties these checks to a system install.
    const auto info = probe_media("/usr/bin/ffprobe", path);
    if (!info) return "probe failed: " + info.message();
    // For example, a 120-line H.264 proxy at 30 fps with sound reads "120 lines h264 fps 30
    // audio"; the case tables compare whole strings of this shape.
    std::string text = std::to_string(info->height) + " lines " + info->vcodec + " fps " + format_number(info->fps) +
                       (info->hasAudio ? " audio" : " silent");
    if (info->width % 2 != 0) text += " odd width " + std::to_string(info->width);
    // The width must be within two pixels of aspect × height. For a 4:3 source at 120 lines the
    // expected width is 160, so 163 would add " width off 163" and make the text mismatch.
    if (std::abs(info->width - source_aspect * info->height) > 2.0) text += " width off " + std::to_string(info->width);
    return text;
}

// -1 marks a failed probe, so an EXPECT_NEAR against a real duration fails instead of passing by
// chance.
double probe_duration(const std::string& path) {
    const auto info = probe_media("/usr/bin/ffprobe", path);
    return info ? info->duration : -1;
}

// Sources made once with the real ffmpeg.
struct ProxyMedia {
    // All three sources live in this directory for the life of the static object.
    ScratchDir dir{"vls-proxy-media"};
    std::string clip = dir.file("clip.mp4");   // 320x240, 3 s, 25 fps, with sound
    std::string odd = dir.file("odd.mkv");     // 96x73, 1 s, no sound
    // Twenty seconds gives the cancel tests time to stop the encode well before its end.
    std::string long_clip = dir.file("long.mp4");  // 640x360, 20 s: long enough to cancel mid-run

    // make_media's ASSERT only leaves make_media, so a failed source does not stop the rest from
    // being built; the tests then fail on the missing or broken file.
    ProxyMedia() {
        make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=3", "-t",
                    "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip});
        make_media({"-f", "lavfi", "-i", "testsrc2=size=96x73:rate=25", "-t", "1", "-c:v", "ffv1", odd});
        make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "20", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", long_clip});
    }
};

// A function-local static is built on first use, once, with thread-safe initialisation. Tests that
// never call this do not pay for encoding the sources.
const ProxyMedia& proxy_media() {
    static const ProxyMedia media;
    return media;
}

// ---------------------------------------------------------------------------
// Progress lines and payloads

TEST(ProxyProgressLine, OnlyMicrosecondOutputTimesCount) {
    // `seconds` is nullopt where the line must not count as progress.
    struct Case {
        const char* line;
        std::optional<double> seconds;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // These lines show the rules: only the exact key out_time_us at the start of the line counts.
    // Spaces, tabs and a trailing \r around the value are dropped, and one sign, decimals, an
    // exponent and inf are accepted. Hex, doubled signs, inner spaces and trailing letters are
    // rejected. The value is in microseconds, so 1500000 gives 1.5 and 12.5 gives 0.0000125.
    const Case cases[] = {
        {"out_time_us=1500000", 1.5},
        {"out_time_us=1500000\r", 1.5},
        {"out_time_us=0", 0.0},
        {"out_time_us= 2000000 ", 2.0},
        {"out_time_us=\t250000\t", 0.25},
        {"out_time_us=-23220", -0.02322},
        {"out_time_us=+5000000", 5.0},
        {"out_time_us=1e6", 1.0},
        {"out_time_us=12.5", 0.0000125},
        {"out_time_us=inf", inf},
        {"out_time_us=N/A", std::nullopt},
        {"out_time_us=", std::nullopt},
        {"out_time_us=12abc", std::nullopt},
        {"out_time_us=0x10", std::nullopt},
        {"out_time_us=--5", std::nullopt},
        {"out_time_us=+-5", std::nullopt},
        {"out_time_us=1 2", std::nullopt},
        {"out_time_ms=1500000", std::nullopt},
        {"out_time=00:00:01.500000", std::nullopt},
        {"OUT_TIME_US=1500000", std::nullopt},
        {" out_time_us=1500000", std::nullopt},
        {"progress=end", std::nullopt},
        {"", std::nullopt},
    };
    // Presence is asserted first, so a case that parses when it should not stops here instead of
    // dereferencing an empty optional.
    for (const auto& c : cases) {
        const auto got = proxy_progress_seconds(c.line);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << '"' << c.line << '"';
        if (got) {
            // The comparison is exact, which works for inf (inf == inf). NaN cannot be compared
            // this way, so it has its own test.
            EXPECT_EQ(*got, *c.seconds) << '"' << c.line << '"';
        }
    }
}

TEST(ProxyProgressLine, NaNParsesAndIsWrittenAsNull) {
    // NaN parses like any other number; only its JSON form differs.
    const auto got = proxy_progress_seconds("out_time_us=nan");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
    // Non-finite seconds are written as JSON null.
    EXPECT_EQ(proxy_progress_json("libx264", *got), R"({"encoder":"libx264","seconds":null})");
}

// Whole numbers keep a ".0" and 0.1 is written in its short form, so the payload is compared as
// exact text.
TEST(ProxyProgressPayload, KeysInAscendingOrderAndNonFiniteAsNull) {
    struct Case {
        double seconds;
        const char* json;
    };
    const Case cases[] = {
        {0.0, R"({"encoder":"h264_nvenc","seconds":0.0})"},
        {1.5, R"({"encoder":"h264_nvenc","seconds":1.5})"},
        {0.1, R"({"encoder":"h264_nvenc","seconds":0.1})"},
        {std::numeric_limits<double>::infinity(), R"({"encoder":"h264_nvenc","seconds":null})"},
        {-std::numeric_limits<double>::infinity(), R"({"encoder":"h264_nvenc","seconds":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_progress_json("h264_nvenc", c.seconds), c.json) << c.seconds;
}

// The first event goes out while the flag is clear. Once the flag is set, the next call sends
// nothing, so exactly one payload and one "proxy-progress" name are logged.
TEST(ProxyProgressPayload, SetFlagSuppressesTheEventAndAFailingSinkIsIgnored) {
    EventLog log;
    CancelFlag flag;
    emit_proxy_progress(flag, log, 2.0, "libx264");
    flag.set();
    emit_proxy_progress(flag, log, 3.0, "libx264");
    EXPECT_EQ(log.payloads(), std::vector<std::string>{R"({"encoder":"libx264","seconds":2.0})"});
    EXPECT_EQ(log.names(), std::vector<std::string>{"proxy-progress"});

    ThrowingSink throwing;
    // A sink that throws is still called once, and the exception does not leave
    // emit_proxy_progress.
    EXPECT_NO_THROW(emit_proxy_progress(CancelFlag(), throwing, 1.0, "libx264"));
    EXPECT_EQ(throwing.calls, 1);
}

// ---------------------------------------------------------------------------
// Argument lists

TEST(ProxyArguments, FilterTextKeepsTheHeightEvenMakesSquarePixelsAndNamesThePixelFormat) {
    // `row` indexes PROXY_ENCODERS, and only that row's pixel format enters the filter text.
    struct Case {
        std::uint32_t height;
        std::size_t row;
        const char* text;
    };
    // The height is min(asked, source) halved, truncated and doubled, so it is always even. The
    // width comes from the display aspect rounded to the nearest even number, and setsar=1 makes
    // the pixels square. The comma inside min() is escaped because a bare comma separates filters.
    // Example: a 1281x721 source at 1080 gives trunc(721/2)*2 = 720 lines and
    // trunc(720×1281/721/2+0.5)*2 = trunc(640.11)*2 = 1280 columns.
    const Case cases[] = {
        {1080, 0, "scale=trunc(oh*dar/2+0.5)*2:trunc(min(1080\\,ih)/2)*2,format=nv12,setsar=1"},
        {1080, 3, "scale=trunc(oh*dar/2+0.5)*2:trunc(min(1080\\,ih)/2)*2,format=yuv420p,setsar=1"},
        {720, 2, "scale=trunc(oh*dar/2+0.5)*2:trunc(min(720\\,ih)/2)*2,format=nv12,setsar=1"},
        {4294967295u, 3, "scale=trunc(oh*dar/2+0.5)*2:trunc(min(4294967295\\,ih)/2)*2,format=yuv420p,setsar=1"},
    };
    // The largest uint32 is printed as is, with no overflow or clamping in the text.
    for (const auto& c : cases)
        EXPECT_EQ(proxy_filter_text(c.height, PROXY_ENCODERS[c.row].pixel_format), c.text) << c.height;
}

TEST(ProxyArguments, WholeListForAHardwareRowAndForTheSoftwareRow) {
    // The input path with a space and an apostrophe stays one element with no quoting, since the
    // list is passed as separate arguments and not through a shell.
    const std::vector<std::string> nvenc = {
        "-hide_banner", "-loglevel", "error", "-i", "/in/rec ording's.mkv", "-vf",
        "scale=trunc(oh*dar/2+0.5)*2:trunc(min(1080\\,ih)/2)*2,format=nv12,setsar=1", "-c:v", "h264_nvenc", "-preset", "fast", "-b:v", "16M",
        "-maxrate", "24M", "-bufsize", "32M", "-c:a", "aac", "-b:a", "128k", "-r", "30", "-movflags", "+faststart",
        "-progress", "pipe:1", "-nostats", "-y", "/ws/_proxy.mp4"};
    EXPECT_EQ(proxy_ffmpeg_args("/in/rec ording's.mkv", "/ws/_proxy.mp4", 1080, PROXY_ENCODERS[0]), nvenc);
    // Both lists share 20 elements: 7 up to and including the filter and 13 from -c:a to the
    // output. The remainder is the row's own arguments: 10 for h264_nvenc (30 in all) and 6 for
    // libx264 (26).
    EXPECT_EQ(nvenc.size(), 30u);

    const std::vector<std::string> x264 = {
        "-hide_banner", "-loglevel", "error", "-i", "in.mp4", "-vf", "scale=trunc(oh*dar/2+0.5)*2:trunc(min(720\\,ih)/2)*2,format=yuv420p,setsar=1",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-c:a", "aac", "-b:a", "128k", "-r", "30",
        "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-y", "out.mp4"};
    EXPECT_EQ(proxy_ffmpeg_args("in.mp4", "out.mp4", 720, PROXY_ENCODERS[3]), x264);
    EXPECT_EQ(x264.size(), 26u);
}

// An output path that starts with "-" gets a "./" prefix, so ffmpeg cannot read it as an option. A
// dash anywhere else, or an absolute path, is left alone.
TEST(ProxyArguments, AnOutputPathThatLooksLikeAnOptionStaysAPath) {
    struct Case {
        const char* out;
        const char* passed;
    };
    const Case cases[] = {{"-h.mp4", "./-h.mp4"}, {"-", "./-"}, {"a-b.mp4", "a-b.mp4"}, {"/tmp/-x.mp4", "/tmp/-x.mp4"}};
    for (const auto& c : cases) {
        const auto args = proxy_ffmpeg_args("-in.mkv", c.out, 1080, PROXY_ENCODERS[3]);
        EXPECT_EQ(args.back(), c.passed) << c.out;
        // Index 4 is the element right after -i; the input needs no prefix because -i already
        // marks it as a path.
        EXPECT_EQ(args[4], "-in.mkv") << "the input follows -i and is passed as received";
    }
}

// Rows 0 to 2 are hardware encoders that share the same bitrate, maxrate and bufsize and use nv12.
// Row 3, libx264, uses constant quality with yuv420p.
TEST(ProxyArguments, EncoderRowsInOrderOfPreference) {
    struct Row {
        const char* name;
        std::vector<std::string_view> args;
        const char* format;
    };
    const Row rows[] = {
        {"h264_nvenc", {"-c:v", "h264_nvenc", "-preset", "fast", "-b:v", "16M", "-maxrate", "24M", "-bufsize", "32M"},
         "nv12"},
        {"h264_qsv", {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "16M", "-maxrate", "24M", "-bufsize", "32M"},
         "nv12"},
        {"h264_amf", {"-c:v", "h264_amf", "-quality", "speed", "-b:v", "16M", "-maxrate", "24M", "-bufsize", "32M"},
         "nv12"},
        {"libx264", {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"}, "yuv420p"},
    };
    ASSERT_EQ(PROXY_ENCODERS.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(PROXY_ENCODERS[i].name, rows[i].name);
        // Converting to string_view vectors lets the row's arguments be compared whatever
        // container PROXY_ENCODERS uses.
        EXPECT_EQ(std::vector<std::string_view>(PROXY_ENCODERS[i].args.begin(), PROXY_ENCODERS[i].args.end()),
                  rows[i].args)
            << rows[i].name;
        EXPECT_EQ(PROXY_ENCODERS[i].pixel_format, rows[i].format);
    }
}

// A test encode turns three 640x360 frames of a lavfi source into the row's pixel format and sends
// them, without sound, to the null muxer, so nothing is written. The list is 12 fixed elements,
// the row's 10 arguments and the 3 output elements, 25 in all.
TEST(ProxyArguments, TestEncodeOfTheAmdRow) {
    const std::vector<std::string> expected = {
        "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v", "3",
        "-an", "-vf", "format=nv12", "-c:v", "h264_amf", "-quality", "speed", "-b:v", "16M", "-maxrate", "24M",
        "-bufsize", "32M", "-f", "null", "-"};
    EXPECT_EQ(encoder_test_args(PROXY_ENCODERS[2]), expected);
    EXPECT_EQ(expected.size(), 25u);
}

// ---------------------------------------------------------------------------
// Encoder choice

TEST(ProxyEncoderChoosing, FirstWorkingRowInOrderElseSoftware) {
    struct Case {
        const char* accept;
        std::size_t row;
        std::vector<std::string> tried;
    };
    // Rows are tried in order and testing stops at the first success. The software row is never
    // tested, so accepting only libx264 and accepting nothing both end at row 3 after three failed
    // tests.
    const Case cases[] = {
        {"h264_nvenc", 0, {"h264_nvenc"}},
        {"h264_qsv", 1, {"h264_nvenc", "h264_qsv"}},
        {"h264_amf", 2, {"h264_nvenc", "h264_qsv", "h264_amf"}},
        // The software row is never tested, even if it would be the only one.
        {"libx264", 3, {"h264_nvenc", "h264_qsv", "h264_amf"}},
        {"nothing", 3, {"h264_nvenc", "h264_qsv", "h264_amf"}},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps each case's test log separate.
        ScratchDir dir;
        const FakeFfmpeg fake(dir, "ffmpeg", c.accept);
        EXPECT_EQ(detect_proxy_encoder(fake.path), c.row) << c.accept;
        EXPECT_EQ(fake.tested_encoders(), c.tried) << c.accept;
        const auto runs = fake.test_runs();
        // Run i must carry row i's test arguments exactly, which also confirms the order in which
        // rows are tried.
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i], encoder_test_args(PROXY_ENCODERS[i])) << c.accept << " run " << i;
    }
}

// Two test runs on `first` (nvenc refused, qsv accepted). Later calls with any path return the
// stored row and start nothing.
TEST(ProxyEncoderChoosing, TheChoiceIsMadeOnceAndLaterPathsAreNotUsed) {
    ScratchDir dir;
    const FakeFfmpeg first(dir, "first", "h264_qsv");
    const FakeFfmpeg second(dir, "second", "h264_nvenc");
    ProxyEncoderChoice choice;
    // Until the first choose() call, no row is chosen.
    EXPECT_FALSE(choice.chosen().has_value());
    EXPECT_EQ(choice.choose(first.path).name, "h264_qsv");
    EXPECT_EQ(choice.chosen(), 1u);
    EXPECT_EQ(choice.choose(second.path).name, "h264_qsv");
    EXPECT_EQ(choice.choose(first.path).name, "h264_qsv");
    EXPECT_EQ(first.test_runs().size(), 2u) << "no second round of tests";
    EXPECT_TRUE(second.test_runs().empty());
}

TEST(ProxyEncoderChoosing, MissingFfmpegAtTheFirstAskKeepsSoftwareForGood) {
    ScratchDir dir;
    const FakeFfmpeg working(dir, "ffmpeg", "h264_nvenc");
    ProxyEncoderChoice choice;
    // A path that cannot start fails every test, so software is chosen. That answer is kept even
    // once a working path is offered.
    EXPECT_EQ(choice.choose(dir.file("absent/ffmpeg")).name, "libx264");
    EXPECT_EQ(choice.choose(working.path).name, "libx264");
    EXPECT_EQ(choice.choose(working.path).pixel_format, "yuv420p");
    EXPECT_TRUE(working.test_runs().empty());
}

// Three tests at 0.2 s each keep detection busy for about 0.6 s. The other callers, which name a
// different path, must wait and get the first caller's answer.
TEST(ProxyEncoderChoosing, CallersThatArriveDuringTheTestsWaitForTheSameAnswer) {
    ScratchDir dir;
    // Each test encode takes 0.2 s, so the others arrive while they run.
    const FakeFfmpeg slow(dir, "slow", "h264_amf", "exit 0\n", "0.2");
    const FakeFfmpeg other(dir, "other", "h264_nvenc");
    ProxyEncoderChoice choice;
    // Sized up front so each thread writes only its own element, without locking.
    std::vector<std::string> names(4);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { names[0] = std::string(choice.choose(slow.path).name); });
    // The 50 ms head start makes the slow caller the one that runs detection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 1; i < 4; ++i)
        callers.emplace_back([&, i] { names[i] = std::string(choice.choose(other.path).name); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(names, std::vector<std::string>(4, "h264_amf"));
    EXPECT_EQ(slow.tested_encoders(), (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf"}));
    EXPECT_TRUE(other.test_runs().empty());
}

TEST(ProxyEncoderChoosing, ThisMachineFallsBackToSoftware) {
    // No GPU encoder can open here, so the real ffmpeg rules out all three.
    ProxyEncoderChoice choice;
    // Depends on the host: the real ffmpeg must fail all three hardware tests here.
    EXPECT_EQ(choice.choose("/usr/bin/ffmpeg").name, "libx264");
}

// ---------------------------------------------------------------------------
// The job against fake ffmpeg runs

TEST(ProxyJobFake, HardwareRowRunsTheWholeListAndReportsProgressPerOutputTime) {
    ScratchDir dir;
    // The body checks the progress rules end to end: N/A and out_time_ms lines give no event, a
    // trailing \r is dropped and a last line without a newline still counts. It then copies the
    // clip to $out, the path the job gave as output.
    const FakeFfmpeg fake(dir, "ffmpeg", "h264_nvenc",
                          "printf 'frame=0\\nout_time_us=N/A\\nprogress=continue\\n'\n"
                          "printf 'out_time_ms=1500000\\nout_time_us=1500000\\r\\nprogress=continue\\n'\n"
                          "printf 'out_time_us=3000000\\nprogress=end'\n"
                          "cp '" + proxy_media().clip + "' \"$out\"\n");
    // The job reads FFMPEG_PATH, so this is how the fake is put in place for both detection and
    // the encode.
    EnvOverride env("FFMPEG_PATH", fake.path);
    ProxyEncoderChoice choice;
    EventLog log;
    const std::string out = dir.file("_proxy.mp4");

    testing::internal::CaptureStderr();
    // With no height given, the job uses 1080 as the cap, as the filter in the expected list
    // shows.
    const Status done = make_proxy_job("/rec/game.mkv", out, std::nullopt, CancelFlag(), log, choice);
    const std::string announced = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(done) << done.message();
    // The chosen encoder is announced once, on standard error.
    EXPECT_EQ(announced, "proxy encoder: h264_nvenc\n");
    // The job's last argument is a temporary name, which output_as lines up with `out` so the rest
    // of the list can be compared exactly.
    EXPECT_EQ(test::output_as(fake.proxy_run_args(), out),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i", "/rec/game.mkv", "-vf",
                                        "scale=trunc(oh*dar/2+0.5)*2:trunc(min(1080\\,ih)/2)*2,format=nv12,setsar=1", "-c:v", "h264_nvenc",
                                        "-preset", "fast", "-b:v", "16M", "-maxrate", "24M", "-bufsize", "32M",
                                        "-c:a", "aac", "-b:a", "128k", "-r", "30", "-movflags", "+faststart",
                                        "-progress", "pipe:1", "-nostats", "-y", out}));
    // ffmpeg wrote a temporary beside `out`, which became `out` once checked.
    EXPECT_FALSE(std::filesystem::exists(fake.proxy_run_args().back()));
    // Only the proxy and the fake's own three files are left, so no temporary stays behind.
    EXPECT_EQ(test::folder_names(dir.path().string()),
              (std::vector<std::string>{"_proxy.mp4", "ffmpeg", "ffmpeg.args", "ffmpeg.tests"}));
    // The 0.0 event comes from the job itself before any output. The N/A line adds nothing, and
    // 1.5 and 3.0 come from the two valid lines.
    EXPECT_EQ(log.payloads(), (std::vector<std::string>{R"({"encoder":"h264_nvenc","seconds":0.0})",
                                                        R"({"encoder":"h264_nvenc","seconds":1.5})",
                                                        R"({"encoder":"h264_nvenc","seconds":3.0})"}));
    // The proxy's bytes are exactly what the body copied into the temporary.
    EXPECT_EQ(test::read_file(out), test::read_file(proxy_media().clip));
}

TEST(ProxyJobFake, FailureTexts) {
    ScratchDir dir;
    // A 4 MiB reason on standard error must come back entire in the message.
    const std::string big(4 * 1024 * 1024, 'x');
    test::write_file(dir.file("big.err"), big);
    // Bytes that are not UTF-8 on standard error: the reason is dropped and only the prefix
    // remains.
    test::write_file(dir.file("bad.err"), "broken \xff\xfe input\n");
    // Bytes that are not UTF-8 on standard output make the job fail even though the script exits
    // 0.
    test::write_file(dir.file("bad.out"), "out_time_us=0\n\xc3\x28\nprogress=continue\n");
    struct Case {
        const char* what;
        std::string body;
        std::string text;
        bool wrote;  // ffmpeg wrote something before it failed
    };
    // With `accept` set to "nothing`, detection settles on libx264. A non-zero exit gives the
    // prefix followed by whatever standard error held, and death by signal gives the bare prefix.
    const Case cases[] = {
        {"status 1, silent", "exit 1\n", "ffmpeg proxy failed: ", false},
        {"status 2 with reason", "printf partial > \"$out\"\nprintf 'Invalid data found\\n' >&2\nexit 2\n",
         "ffmpeg proxy failed: Invalid data found\n", true},
        {"reason not UTF-8", "cat '" + dir.file("bad.err") + "' >&2\nexit 1\n", "ffmpeg proxy failed: ", false},
        {"several MB of reasons", "cat '" + dir.file("big.err") + "' >&2\nprintf 'out_time_us=1\\n'\nexit 1\n",
         "ffmpeg proxy failed: " + big, false},
        {"line not UTF-8", "printf partial > \"$out\"\ncat '" + dir.file("bad.out") + "'\nexit 0\n",
         "stream did not contain valid UTF-8", true},
        {"ended by a signal", "kill -9 $$\n", "ffmpeg proxy failed: ", false},
    };
    for (const auto& c : cases) {
        ScratchDir run_dir;
        const FakeFfmpeg fake(run_dir, "ffmpeg", "nothing", c.body);
        EnvOverride env("FFMPEG_PATH", fake.path);
        ProxyEncoderChoice choice;
        EventLog log;
        const std::string out = run_dir.file("p.mp4");
        // An existing proxy, which a failed run must leave untouched.
        test::write_file(out, "the proxy in use");
        testing::internal::CaptureStderr();
        const Status done = make_proxy_job("in.mkv", out, 720, CancelFlag(), log, choice);
        // The announcement is captured only to keep it out of the test output.
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(done) << c.what;
        // The sizes are compared first, and the text is then checked with a truncated message, so
        // a mismatch in the 4 MiB case does not print megabytes.
        EXPECT_EQ(done.message().size(), c.text.size()) << c.what;
        EXPECT_TRUE(done.message() == c.text) << c.what << ": " << done.message().substr(0, 200);
        // Whatever ffmpeg wrote went with its temporary; the proxy in use stays.
        EXPECT_EQ(test::read_file(out), "the proxy in use") << c.what;
        // No temporary remains, whether or not the script wrote a partial file.
        EXPECT_EQ(test::folder_names(run_dir.path().string()),
                  (std::vector<std::string>{"ffmpeg", "ffmpeg.args", "ffmpeg.tests", "p.mp4"}))
            << c.what << (c.wrote ? " (wrote a partial file)" : "");
        // Even a run that fails at once has sent the starting 0.0 event.
        ASSERT_FALSE(log.payloads().empty()) << c.what;
        EXPECT_EQ(log.payloads().front(), R"({"encoder":"libx264","seconds":0.0})") << c.what;
    }
}

// Detection cannot start the missing path, so libx264 is announced. The 0.0 event goes out before
// the spawn fails, and the message names the path that failed.
TEST(ProxyJobFake, UnstartableFfmpegFailsAfterTheFirstEvent) {
    ScratchDir dir;
    const std::string missing = dir.file("no/ffmpeg");
    EnvOverride env("FFMPEG_PATH", missing);
    ProxyEncoderChoice choice;
    EventLog log;
    testing::internal::CaptureStderr();
    const Status done = make_proxy_job("in.mkv", dir.file("p.mp4"), std::nullopt, CancelFlag(), log, choice);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "proxy encoder: libx264\n");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), "failed to spawn ffmpeg proxy (" + missing + ")");
    EXPECT_EQ(log.payloads(), std::vector<std::string>{R"({"encoder":"libx264","seconds":0.0})"});
}

// With the flag set before the job starts, even the starting 0.0 event is suppressed and the
// result is "proxy cancelled".
TEST(ProxyJobFake, CancelledBeforeTheFirstLineSendsNothingAndKeepsTheProxyInUse) {
    struct Case {
        const char* what;
        const char* body;
    };
    const Case cases[] = {
        // Writes, then its first line: the job stops there.
        // (exec: a killed shell would leave its sleep holding the pipes open.)
        {"at the first line", "printf partial > \"$out\"\nprintf 'frame=1\\nout_time_us=1\\n'\nexec sleep 5\n"},
        // Ends without a line: the job stops at the end of the output.
        {"at the end of output", "printf finished > \"$out\"\nexit 0\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const FakeFfmpeg fake(dir, "ffmpeg", "nothing", c.body);
        EnvOverride env("FFMPEG_PATH", fake.path);
        ProxyEncoderChoice choice;
        // Pre-choosing software means no test encodes run, so the time below measures only the
        // job.
        make_software_choice(choice);
        EventLog log;
        CancelFlag flag;
        flag.set();
        const std::string out = dir.file("p.mp4");
        test::write_file(out, "the proxy in use");
        // The body would sleep 5 s; ending within 4 s shows the process was killed and not waited
        // out.
        const auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        const Status done = make_proxy_job("in.mkv", out, std::nullopt, flag, log, choice);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.message(), "proxy cancelled") << c.what;
        EXPECT_TRUE(log.payloads().empty()) << c.what;
        // ffmpeg is started, but a flag already set kills it at once: whether
        // it got as far as writing anything is up to the scheduler. Either
        // way the proxy in use stays and no temporary is left.
        EXPECT_EQ(test::read_file(out), "the proxy in use") << c.what;
        EXPECT_TRUE(test::temporaries_in(dir.path().string()).empty()) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.what << ": not killed";
    }
}

// ---------------------------------------------------------------------------
// The job with the real ffmpeg

TEST(ProxyJobReal, WritesA30FpsH264CopyNoTallerThanAsked) {
    const auto& media = proxy_media();
    struct Case {
        std::string source;
        std::optional<std::uint32_t> height;
        double aspect;
        const char* probed;
    };
    // The height is capped by the source: 120 lines when asked for 120, 240 when no cap or 1080 is
    // given. The 73-line source drops to 72, and 41 asked gives 40. Every proxy is 30 fps whatever
    // the source's rate, and a source without sound gives a silent proxy.
    const Case cases[] = {
        {media.clip, 120, 320.0 / 240, "120 lines h264 fps 30 audio"},
        {media.clip, std::nullopt, 320.0 / 240, "240 lines h264 fps 30 audio"},
        {media.clip, 1080, 320.0 / 240, "240 lines h264 fps 30 audio"},
        {media.odd, std::nullopt, 96.0 / 73, "72 lines h264 fps 30 silent"},  // an odd height loses one line
        {media.odd, 41, 96.0 / 73, "40 lines h264 fps 30 silent"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
        EventLog log;
        const std::string out = dir.file("proxy.mp4");
        testing::internal::CaptureStderr();
        // This overload takes no ProxyEncoderChoice, so the choice comes from inside the job.
        const Status done = make_proxy_job(c.source, out, c.height, CancelFlag(), log);
        const std::string announced = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << done.message();
        // The real ffmpeg on this host has no working GPU encoder, as
        // ThisMachineFallsBackToSoftware expects.
        EXPECT_EQ(announced, "proxy encoder: libx264\n");
        EXPECT_EQ(probe_text(out, c.aspect), c.probed) << c.source << " " << c.height.value_or(0);

        const auto payloads = log.payloads();
        // At least the starting 0.0 and one event from ffmpeg's own output.
        ASSERT_GE(payloads.size(), 2u);
        EXPECT_EQ(payloads.front(), R"({"encoder":"libx264","seconds":0.0})");
        double last = 0;
        // Every payload must name libx264 and carry a number, and the seconds never go down.
        for (const auto& p : payloads) {
            const json event = json::parse(p);
            EXPECT_EQ(event["encoder"], "libx264");
            ASSERT_TRUE(event["seconds"].is_number()) << p;
            EXPECT_GE(event["seconds"].get<double>(), last) << p;
            last = event["seconds"].get<double>();
        }
        // The last event must land within 0.1 s of the source's full length.
        EXPECT_NEAR(last, probe_duration(c.source), 0.1) << "the last event reaches the end";
    }
}

// A recording of odd sides, or with pixels that are not square, is rounded
// to even sides; the proxy's pixels must still be square (a player of this
// web view locks up on a proxy whose aspect is only almost 1:1) and its
// picture keep the source's shown shape within one pixel.
TEST(ProxyJobReal, OddSizedSourcesGiveSquarePixelsEvenSidesAndTheirShape) {
    struct Case {
        const char* what;
        int width, height;
        const char* pixel_format;
        const char* sar;  // of the source
        double shown_aspect;
        int lines;
    };
    // Each row gives the source's sides, chroma layout and pixel aspect, the shape the proxy must
    // keep, and the lines expected. For 720x480 with 32/27 pixels, the shown aspect is
    // 720×32/27/480 ≈ 1.778. At 480 lines the width is trunc(853.33/2+0.5)*2 = 854, within one
    // pixel of 853.33.
    const Case cases[] = {
        {"odd sides, 4:2:0", 1281, 721, "yuv420p", "1", 1281.0 / 721, 720},
        {"odd sides, 4:4:4, a capture's almost square aspect", 1279, 719, "yuv444p", "1506835213/1506835211",
         1279.0 / 719 * 1506835213 / 1506835211, 718},
        {"odd and tall, 4:2:0", 721, 1281, "yuv420p", "1", 721.0 / 1281, 1080},
        {"small odd sides, 4:4:4", 97, 75, "yuv444p", "1", 97.0 / 75, 74},
        {"even sides", 1278, 718, "yuv420p", "1", 1278.0 / 718, 718},
        {"wide pixels", 720, 480, "yuv420p", "32/27", 720.0 * 32 / 27 / 480, 480},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string source = dir.file("source.mkv");
        // testsrc keeps odd sides; the format filter makes the chroma layout.
        make_media({"-f", "lavfi", "-i",
                    "testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                        ":rate=30,format=" + c.pixel_format + ",setsar=" + c.sar,
                    "-t", "0.5", "-c:v", "ffv1", source});
        std::string probed_source;
        // The source is probed first, so a case cannot pass while testing something other than
        // what it describes.
        ASSERT_EQ(test::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,pix_fmt", "-of", "csv=p=0", source},
                                    &probed_source),
                  0);
        // The probe prints width, height and pixel format separated by commas, with a newline at
        // the end.
        ASSERT_EQ(probed_source, std::to_string(c.width) + "," + std::to_string(c.height) + "," + c.pixel_format +
                                     "\n")
            << c.what << ": the source is not what the case needs";

        EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
        EventLog log;
        const std::string out = dir.file("proxy.mp4");
        testing::internal::CaptureStderr();
        const Status done = make_proxy_job(source, out, std::nullopt, CancelFlag(), log);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << c.what << ": " << done.message();

        std::string probed;
        ASSERT_EQ(test::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height,sample_aspect_ratio", "-of", "csv=p=0", out},
                                    &probed),
                  0);
        int w = 0, h = 0;
        char sar[64] = {};
        // %63s stays inside the 64-byte buffer. All three fields must parse, or the probe output
        // is printed.
        ASSERT_EQ(std::sscanf(probed.c_str(), "%d,%d,%63s", &w, &h, sar), 3) << c.what << ": " << probed;
        EXPECT_STREQ(sar, "1:1") << c.what << ": " << w << "x" << h;
        EXPECT_EQ(h, c.lines) << c.what;
        EXPECT_EQ(w % 2, 0) << c.what << ": width " << w;
        EXPECT_EQ(h % 2, 0) << c.what << ": height " << h;
        // The shown shape is kept within one pixel, tighter than the two columns probe_text
        // allows.
        EXPECT_LE(std::abs(w - c.shown_aspect * h), 1.0) << c.what << ": " << w << "x" << h;
    }
}

TEST(ProxyJobReal, AKeyOnTheApplicationsInputDoesNotEndTheEncode) {
    // "q" waits on the application's standard input, as if typed into the
    // terminal that started it; ffmpeg would take it as its command to stop
    // and end with success after a part of the source.
    ScratchDir dir;
    const std::string source = dir.file("ten.mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=duration=10",
                      "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", source});
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    const std::string out = dir.file("proxy.mp4");
    EventLog log;
    // The keys sit on this process's standard input while the job runs.
    const test::StdinPipe typed("q\nq\nq\n");
    testing::internal::CaptureStderr();
    const Status done = make_proxy_job(source, out, std::nullopt, CancelFlag(), log);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.message();
    // The whole 10 s source must be encoded, so no "q" ended the encode early.
    EXPECT_NEAR(probe_duration(out), 10, 0.1);
}

TEST(ProxyJobReal, MissingSourceFailsWithFfmpegsReason) {
    ScratchDir dir;
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EventLog log;
    const std::string source = dir.file("gone.mkv");
    const std::string out = dir.file("proxy.mp4");
    testing::internal::CaptureStderr();
    const Status done = make_proxy_job(source, out, std::nullopt, CancelFlag(), log);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done);
    // rfind with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(done.message().rfind("ffmpeg proxy failed: ", 0), 0u) << done.message();
    // ffmpeg's own reason, which names the source, is carried into the message.
    EXPECT_NE(done.message().find(source + ": No such file or directory"), std::string::npos) << done.message();
    // A failed run leaves no file under the output's name.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(log.payloads(), std::vector<std::string>{R"({"encoder":"libx264","seconds":0.0})"});
}

TEST(ProxyJobReal, CancelDuringTheEncodeKillsAndKeepsTheProxyInUse) {
    const auto& media = proxy_media();
    ScratchDir dir;
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    // The flag comes from ProxyState, so state.cancel() below sets the same flag the job reads.
    ProxyState state;
    const CancelFlag flag = state.install_cancel_flag();
    const std::string out = dir.file("proxy.mp4");
    // The proxy of an earlier import, made whole.
    test::write_file(out, test::read_file(media.clip));
    EventLog log;
    bool partial_seen = false;
    std::size_t events_at_cancel = 0;
    // The first event past 0 s cancels the job. The events_at_cancel guard keeps it to one firing.
    // At that moment the folder should hold the old proxy and the new temporary, two names.
    log.on_event = [&](const json& event) {
        if (events_at_cancel == 0 && event["seconds"].get<double>() > 0) {
            // The new proxy is being written beside the one in use.
            partial_seen = test::folder_names(dir.path().string()).size() == 2;
            events_at_cancel = log.payloads().size();
            state.cancel();  // what cancel_proxy does
        }
    };
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const Status done = make_proxy_job(media.long_clip, out, std::nullopt, flag, log);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), "proxy cancelled");
    EXPECT_TRUE(partial_seen) << "ffmpeg was writing when cancelled";
    EXPECT_EQ(test::read_file(out), test::read_file(media.clip)) << "the proxy in use stays";
    // Only the old proxy remains: the temporary was removed.
    EXPECT_EQ(test::folder_names(dir.path().string()), std::vector<std::string>{"proxy.mp4"});
    EXPECT_GT(events_at_cancel, 0u);
    // The payload count frozen at cancel shows that no event was sent after the flag was set.
    EXPECT_EQ(log.payloads().size(), events_at_cancel) << "no event after the flag was set";
    const double last = json::parse(log.payloads().back())["seconds"].get<double>();
    // The last event is short of the 20 s source, so the encode was stopped and did not run to its
    // end.
    EXPECT_LT(last, 19.0) << "the encode was stopped, not run to its end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(ProxyJobReal, CancelAnswersAtOnceWhenAWrapperRanFfmpegOutsideItsGroup) {
    // FFMPEG_PATH names a wrapper that runs the real encode under setsid: it
    // leaves the job's process group, so the cancel's kill does not reach
    // it, and it holds the job's pipes while it encodes a minute of video
    // in real time. The encoder tests pass through unchanged.
    ScratchDir dir;
    const std::string source = dir.file("minute.mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-t", "60", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", source});
    const std::string pid_file = dir.file("escaped.pid");
    const std::string wrapper = dir.file("ffmpeg-wrapper");
    // Test encodes, which contain lavfi, go straight to the real ffmpeg. The proxy run starts a
    // new session with setsid and records its shell's pid through a .tmp file renamed into place,
    // so the pid file only ever appears whole. It then runs ffmpeg with -re, which reads at
    // real-time speed, so the minute of video takes about a minute.
    test::write_script(wrapper, "#!/bin/sh\ncase \"$*\" in *lavfi*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                "exec setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; "
                                "exec /usr/bin/ffmpeg -re \"$@\"' '" + pid_file + "' \"$@\"\n");
    // The destructor kills the escaped encode when the test ends, including on an early failed
    // assertion.
    struct EndEscaped {
        std::string pid_file;
        ~EndEscaped() {
            if (std::filesystem::exists(pid_file)) ::kill(std::atoi(test::read_file(pid_file).c_str()), SIGKILL);
        }
    } end_escaped{pid_file};
    EnvOverride ffmpeg("FFMPEG_PATH", wrapper);
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");

    const std::string folder = dir.file("work");
    std::filesystem::create_directory(folder);
    const std::string out = folder + "/proxy.mp4";
    ProxyState state;
    const CancelFlag flag = state.install_cancel_flag();
    EventLog log;
    std::chrono::steady_clock::time_point cancelled_at;
    log.on_event = [&](const json& event) {
        // Cancels on the first event past 0 s; once the flag is set, later events do nothing.
        if (event["seconds"].get<double>() > 0 && !flag.is_set()) {
            cancelled_at = std::chrono::steady_clock::now();
            state.cancel();
        }
    };
    ProxyEncoderChoice choice;
    testing::internal::CaptureStderr();
    const Status done = make_proxy_job(source, out, std::nullopt, flag, log, choice);
    testing::internal::GetCapturedStderr();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.message(), "proxy cancelled");
    // A set flag shows that progress arrived before the job answered, and so the cancel was what
    // ended it.
    ASSERT_TRUE(flag.is_set()) << "no progress before the answer";
    // The job must answer within 5 s of the cancel, although the escaped encode keeps running and
    // holding the pipes.
    EXPECT_LT(answered - cancelled_at, std::chrono::seconds(5));
    // The cancelled proxy's temporary is gone from the folder, and nothing
    // took the name of the output.
    EXPECT_TRUE(test::folder_names(folder).empty());

    // The escaped encode goes on to its own end, writing into the removed
    // temporary: no name in the folder leads to what it writes.
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    const int escaped = std::atoi(test::read_file(pid_file).c_str());
    // The checks below only mean something while the escaped encode is still alive.
    ASSERT_FALSE(test::process_has_ended(escaped)) << "the case needs the encode still running";
    bool writes_removed_temporary = false;
    // On Linux each /proc/<pid>/fd entry links to the open file, and a removed file's target ends
    // in " (deleted)". The name part shows the temporary as ".proxy.mp4.tmp-" plus a suffix beside
    // the output.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(escaped) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.find("/.proxy.mp4.tmp-") != std::string::npos && target.ends_with(" (deleted)"))
            writes_removed_temporary = true;
    }
    EXPECT_TRUE(writes_removed_temporary);
}

}  // namespace
}  // namespace vls
