// The montage render's readers and pure builders as exact texts, and its run
// order against fake tools that record every call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "core/number_format.hpp"
#include "media/commands.hpp"
#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::RecordingSink;
using test::ThrowingSink;
using test::ScratchDir;
using test::is_temporary_of;
using test::output_as;

// Non-finite inputs for the cases below. Spans, fades, rates and lengths each show what a NaN or
// an infinity turns into. NaN never compares equal, so it appears only as an input and never as an
// expected result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The exact text scale_filter_text gives for a 1920x1080 frame at 30 frames a second. It shrinks
// the picture to fit while keeping its shape, pads it with black to the full frame (the -1 offsets
// centre it), makes the pixels square and then sets the rate. Segment, job and filter tests
// compare against it whole.
const std::string kScale30 =
    "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:-1:-1:color=black,setsar=1,fps=30";

// The encoder arguments for any name other than the exact h264_nvenc. There are ten entries, so a
// segment's argument list is 35 entries long with them and 43 with the eighteen of kNvenc.
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf",
                                        "20",   "-pix_fmt", "yuv420p", "-g",       "120"};
// The list for h264_nvenc: variable bitrate at quality 20 with a 12M target and a 24M ceiling and
// buffer. It keeps the same 120-frame keyframe interval and pixel format as the x264 list, so both
// encoders give segments that join alike.
const std::vector<std::string> kNvenc = {"-c:v", "h264_nvenc", "-preset", "p5",  "-rc", "vbr",
                                         "-cq",  "20",         "-b:v",    "12M", "-maxrate", "24M",
                                         "-bufsize", "24M",    "-g",      "120", "-pix_fmt", "yuv420p"};

// A fake tool that keeps the arguments of every run (run1.args, run2.args,
// ... in its own folder) and fails with `err` on run `fail_at` (0: never).
// Every run prints `out` on standard output, except a segment probe (fourth
// argument the segment probe's entries), which prints `segment_out`, and a
// JSON probe of a temporary file (a written montage), which prints the
// content of the file `report` in its folder.
const std::string kSegmentEntries =
    "stream=codec_type,start_time,duration,sample_rate,nb_read_packets:format=duration";

// What ffprobe reports of a segment whose picture lasts `picture` seconds (a
// JSON value, or nothing) in `frames` pictures (the same): its sound begins
// 1024 samples at 48 kHz before its picture, as the AAC encoder's priming
// puts it.
std::string segment_json(const std::string& picture, const std::string& container = "\"2.521333\"",
                         const std::string& sound = R"({"codec_type":"audio","sample_rate":"48000","start_time":"1.412000"})",
                         const std::string& frames = "\"75\"") {
    // The picture stream always starts at 1.433333 s. An empty `picture` or `frames` leaves that
    // key out, so the reader's fall-back to the container length and its refusal of a missing
    // count can both be driven from here.
    std::string video = R"({"codec_type":"video","start_time":"1.433333")";
    if (!picture.empty()) video += R"(,"duration":)" + picture;
    if (!frames.empty()) video += R"(,"nb_read_packets":)" + frames;
    video += "}";
    // An empty `sound` leaves only the picture stream, which is the no-sound case. The same
    // streams are listed both inside a program and at the top level, so the reader also meets
    // every stream twice.
    std::string streams = video + (sound.empty() ? "" : "," + sound);
    return R"({"programs":[{"streams":[)" + streams + R"(]}],"streams":[)" + streams + R"(],"format":{"duration":)" +
           container + "}}";
}
// How far the sound starts before the picture in segment_json's default report: 1.433333 - 1.412 =
// 0.021333 s. That is 1024 / 48000 = 0.0213333 to six places.
const double kLead = 1.433333 - 1.412;
// A segment of that many seconds at 30 frames a second, with that sound.
SegmentReport segment_of(double duration) {
    // The report read_segment_report should make of segment_json at that length: sound at 48 kHz,
    // the lead above, and the frame count rounded at 30 a second. So 2.5 s gives 75 frames, the
    // default count in segment_json.
    return {duration, true, 48000, kLead, static_cast<std::uint64_t>(std::llround(duration * 30))};
}

// Writes a shell script under the tool's name, with a state folder `<name>.runs` beside it holding
// the run counter, each run's arguments and the canned answers. A test hands `path` to the code
// under test, then reads runs() and args(n) to see how often and with what the tool was called.
struct CountingTool {
    // The state folder: count, run<n>.args, out, dur, err and the optional report.
    std::filesystem::path dir;
    // The script's own path, given to the code under test as the tool to run.
    std::string path;

    CountingTool(const ScratchDir& scratch, const std::string& name, const std::string& out = "", int fail_at = 0,
                 const std::string& err = "", const std::optional<std::string>& segment_out = std::nullopt)
        : dir(scratch.path() / (name + ".runs")), path(scratch.file(name)) {
        // The folder must exist before the first run writes its count there.
        std::filesystem::create_directories(dir);
        test::write_file((dir / "out").string(), out);
        // The segment probe's answer. Without a separate one, it is the same text every other run
        // prints.
        test::write_file((dir / "dur").string(), segment_out.value_or(out));
        test::write_file((dir / "err").string(), err);
        // The folder path is put inside single quotes in each shell line of the script.
        const std::string d = dir.string();
        // On each run the script reads the counter (0 when there is no count file yet), adds one
        // and stores it. It writes the arguments NUL-terminated, so spaces and line breaks inside
        // them survive. It finds the last argument and prints the answer picked by the fourth
        // argument. A JSON probe whose last argument contains `.tmp-` gets the report. The script
        // fails with `err` and status 1 only on the run whose number equals fail_at; since
        // counting starts at 1, a fail_at of 0 never matches.
        test::write_script(path, "#!/bin/sh\n"
                                 "n=$(cat '" + d + "/count' 2>/dev/null || echo 0)\n"
                                 "n=$((n+1))\n"
                                 "echo $n > '" + d + "/count'\n"
                                 "printf '%s\\0' \"$@\" > '" + d + "/run'$n.args\n"
                                 "for last in \"$@\"; do :; done\n"
                                 "if [ \"$4\" = " + kSegmentEntries + " ]; then cat '" + d + "/dur';\n"
                                 "elif [ \"$4\" = json ] && [ \"${last#*.tmp-}\" != \"$last\" ]; then cat '" + d + "/report';\n"
                                 "else cat '" + d + "/out'; fi\n"
                                 "if [ $n -eq " + std::to_string(fail_at) + " ]; then cat '" + d + "/err' >&2; exit 1; fi\n"
                                 "exit 0\n");
    }

    // Zero before the first run, because the script itself makes the count file.
    int runs() const {
        const auto count = dir / "count";
        if (!std::filesystem::exists(count)) return 0;
        return std::stoi(test::read_file(count.string()));
    }
    // The arguments of run `run`, counted from 1, split at the NUL bytes the script wrote. Entries
    // come back exactly as passed.
    std::vector<std::string> args(int run) const {
        return test::split_nul(test::read_file((dir / ("run" + std::to_string(run) + ".args")).string()));
    }
    // What a JSON probe of a written montage answers: a picture of
    // `seconds` (with sound a little longer in the container).
    void report_video_of(double seconds) const {
        // The report printed for a JSON probe of a temporary file. The stream holds the picture
        // length and the container holds 0.02 s more, so 5 seconds gives "5" and "5.02".
        test::write_file((dir / "report").string(),
                         R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"duration":")" +
                             format_number(seconds) + R"("}],"format":{"duration":")" + format_number(seconds + 0.02) +
                             R"("}})");
    }
};

// ---------------------------------------------------------------- ClipArg

TEST(RenderClipArg, AcceptsTheObjectAndTheArrayForm) {
    // Each JSON text paired with the clip it must read as.
    struct Case {
        const char* value;
        ClipArg want;
    };
    // The object form ignores key order, unknown keys and keys spelled in another case ("Start").
    // Numbers are taken without limits, so negative and reversed clips read as given. The largest
    // unsigned and smallest signed 64-bit integers become their nearest doubles.
    const Case cases[] = {
        {R"([0, 5])", {0, 5}},
        {R"({"start": 10, "end": 12.5})", {10, 12.5}},
        {R"({"end": 12.5, "start": 10, "label": "kill", "Start": "x"})", {10, 12.5}},
        {R"([-3, -1])", {-3, -1}},
        {R"([8, 3])", {8, 3}},
        {R"([1e2, 18446744073709551615])", {100, 18446744073709551615.0}},
        {R"({"start": -9223372036854775808, "end": 0.25})", {-9223372036854775808.0, 0.25}},
    };
    for (const Case& c : cases) {
        const auto clip = read_clip_arg(json::parse(c.value));
        // A case that fails to read stops the test here and shows the reader's message.
        ASSERT_TRUE(clip.ok()) << c.value << ": " << clip.message();
        EXPECT_EQ(*clip, c.want) << c.value;
    }
}

TEST(RenderClipArg, RefusalsUseTheReadersMessages) {
    struct Case {
        const char* value;
        const char* want;
    };
    // An array is read element by element. A bad second element is reported before any third one
    // is noticed, and a third element is refused only after two good ones. Integers, strings, null
    // and booleans each name their own kind in the text, and a key in another case counts as
    // missing.
    const Case cases[] = {
        {R"([1, 2, 3])", "invalid length 3, expected fewer elements in array"},
        {R"([1])", "invalid length 1, expected struct ClipArg with 2 elements"},
        {R"([])", "invalid length 0, expected struct ClipArg with 2 elements"},
        {R"([1, "2", 3])", "invalid type: string \"2\", expected f64"},
        {R"(["3.5", 4])", "invalid type: string \"3.5\", expected f64"},
        {R"("0-5")", "invalid type: string \"0-5\", expected struct ClipArg"},
        {R"(5)", "invalid type: integer `5`, expected struct ClipArg"},
        {R"(null)", "invalid type: null, expected struct ClipArg"},
        {R"(true)", "invalid type: boolean `true`, expected struct ClipArg"},
        {R"({"end": 2})", "missing field `start`"},
        {R"({"start": 2})", "missing field `end`"},
        {R"({})", "missing field `start`"},
        {R"({"Start": 1, "End": 2})", "missing field `start`"},
        {R"({"start": true, "end": 2})", "invalid type: boolean `true`, expected f64"},
        {R"({"start": 1, "end": null})", "invalid type: null, expected f64"},
        // "end" is read before "start", and a bad value comes before a missing one.
        {R"({"start": "a", "end": [2]})", "invalid type: sequence, expected f64"},
        {R"({"end": {}})", "invalid type: map, expected f64"},
    };
    for (const Case& c : cases) {
        const auto clip = read_clip_arg(json::parse(c.value));
        // A refusal must come back, and its text is then compared exactly.
        ASSERT_FALSE(clip.ok()) << c.value;
        EXPECT_EQ(clip.message(), c.want) << c.value;
    }
}

TEST(RenderClipArg, ListIsReadInOrderAndStopsAtTheFirstBadClip) {
    // The two forms may be mixed in one list, and the clips keep their order.
    const auto clips = read_clip_args(json::parse(R"([[0, 5], {"start": 10, "end": 12.5}])"));
    ASSERT_TRUE(clips.ok()) << clips.message();
    EXPECT_EQ(*clips, (std::vector<ClipArg>{{0, 5}, {10, 12.5}}));

    // An empty array is a valid, empty list, not a refusal.
    const auto empty = read_clip_args(json::array());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    struct Case {
        const char* value;
        const char* want;
    };
    // Only an array is a list, even though a map would read as one clip. Inside a list, the first
    // bad clip's own message is the answer, so the three-element clip after it is never reported.
    const Case refusals[] = {
        {R"({"start": 0, "end": 5})", "invalid type: map, expected a sequence"},
        {R"("[[0, 5]]")", "invalid type: string \"[[0, 5]]\", expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"([[0, 5], [1], [1, 2, 3]])", "invalid length 1, expected struct ClipArg with 2 elements"},
    };
    for (const Case& c : refusals) {
        const auto read = read_clip_args(json::parse(c.value));
        ASSERT_FALSE(read.ok()) << c.value;
        EXPECT_EQ(read.message(), c.want) << c.value;
    }
}

TEST(RenderClipArg, OnlyClipsOfPositiveLengthAreKeptInOrder) {
    struct Case {
        std::vector<ClipArg> clips;
        std::vector<ClipSpan> want;
    };
    // A span is start and length. A clip is kept only when end minus start is above zero, and a
    // NaN at either end drops it because no comparison with NaN holds. An infinite end after a
    // finite start keeps an infinite length, while infinity minus infinity is NaN and is dropped.
    // Lengths are plain differences: 0.3 - 0.1 gives 0.19999999999999998.
    const Case cases[] = {
        {{{5, 5}, {8, 3}, {1, 2}}, {{1, 1}}},
        {{{0, 5}, {10, 12.5}}, {{0, 5}, {10, 2.5}}},
        {{{4, 4}}, {}},
        {{}, {}},
        {{{kNaN, 3}, {1, kNaN}, {kInf, kInf}, {2, kInf}}, {{2, kInf}}},
        {{{-2, -0.5}, {0.1, 0.3}}, {{-2, 1.5}, {0.1, 0.19999999999999998}}},
    };
    // Comparing whole vectors checks both order and count.
    for (const Case& c : cases) EXPECT_EQ(kept_spans(c.clips), c.want);
}

// ------------------------------------------------------- settings of a render

TEST(RenderSettings, OnlyTheExactShortsPresetIsVertical) {
    struct Case {
        const char* preset;
        FrameSize want;
    };
    // Only the exact text shorts-1080x1920 turns the frame upright. Another case, a trailing space
    // or a shorter name falls back to 1920x1080, the same as an empty preset.
    const Case cases[] = {
        {"shorts-1080x1920", {1080, 1920}}, {"youtube-1080p", {1920, 1080}},  {"", {1920, 1080}},
        {"Shorts-1080x1920", {1920, 1080}}, {"shorts-1080x1920 ", {1920, 1080}}, {"shorts", {1920, 1080}},
    };
    for (const Case& c : cases) EXPECT_EQ(render_frame_size(c.preset), c.want) << c.preset;
}

TEST(RenderSettings, OnlyTheExactNvencNameSelectsNvenc) {
    EXPECT_EQ(render_encoder_args("h264_nvenc"), kNvenc);
    // Every other name, including the upper-case and space-padded ones and other hardware
    // encoders, gets the x264 list.
    for (const char* other : {"libx264", "H264_NVENC", "h264_qsv", "h264_amf", "", "h264_nvenc "})
        EXPECT_EQ(render_encoder_args(other), kX264) << other;
}

TEST(RenderSettings, StrictFrameRateReading) {
    struct Case {
        const char* text;
        double want;
    };
    // The reader trims white space around the text and around each side of the slash, including
    // the no-break and ideographic spaces. It then needs exactly two finite numbers with a
    // denominator that is not zero; anything else gives 0. Signs and exponents are accepted (-30/1
    // gives -30, 1e3/1e1 gives 100), but a hex number or a space inside a number is not. The
    // result is a plain division, so 30000/1001 gives 29.97002997002997.
    const Case cases[] = {
        {"30000/1001", 29.97002997002997},
        {" \t25 / 1 \n", 25},
        {"\u00a0 24000/1001\u3000", 23.976023976023978},
        {"60/1", 60},
        {"-30/1", -30},
        {"0/0", 0},
        {"0/1", 0},
        {"30", 0},
        {"30/1/2", 0},
        {"", 0},
        {"/", 0},
        {"30/", 0},
        {"a/1", 0},
        {"1/-0", 0},
        {"1/0", 0},
        {"inf/1", 0},
        {"nan/1", 0},
        {"1/inf", 0},
        {"1/nan", 0},
        {"1e3/1e1", 100},
        {"+50/2", 25},
        {"3 0/1", 0},
        {"1/0x10", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_frame_rate_strict(c.text), c.want) << c.text;
}

TEST(RenderSettings, ProbedRatePrefersTheAverageThenTheNominalRate) {
    struct Case {
        const char* output;
        double want;
    };
    // Lines are key=value. The average rate is used when it reads as a rate above zero, else the
    // nominal one, whatever order the lines come in. A later line with the same key replaces an
    // earlier one, so 10 then 20 gives 20. A key must match exactly from the line's start.
    // Carriage returns are trimmed as white space. A negative or unreadable average falls back to
    // the nominal rate.
    const Case cases[] = {
        {"avg_frame_rate=0/0\nr_frame_rate=25/1\n", 25},
        {"r_frame_rate=30/1\navg_frame_rate=30000/1001\n", 29.97002997002997},
        {"avg_frame_rate=30000/1001", 29.97002997002997},
        {"avg_frame_rate=24/1\r\nr_frame_rate=50/1\r\n", 24},
        {"avg_frame_rate=10/1\navg_frame_rate=20/1\n", 20},
        {"avg_frame_rate=-30/1\nr_frame_rate=12/1\n", 12},
        {"", 0},
        {"garbage\n", 0},
        {" avg_frame_rate=30/1\n", 0},
        {"AVG_FRAME_RATE=30/1\n", 0},
        {"avg_frame_rate=30/1\r\r\n", 30},
        {"avg_frame_rate=\xff/1\nr_frame_rate=5/1\n", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(probed_frame_rate(c.output), c.want) << c.output;
}

TEST(RenderSettings, OutputRateIsRoundedAndCapped) {
    struct Case {
        double rate;
        std::uint32_t want;
    };
    // Rates round to the nearest whole number, halves away from zero (14.5 gives 15, 0.5 gives 1),
    // and anything above 60 is held at 60. A rate that is zero, negative, NaN or infinite counts
    // as unknown and also gives 60. A positive rate under a half rounds down to 0 and is not
    // replaced.
    const Case cases[] = {
        {29.97002997002997, 30}, {23.976, 24}, {59.94, 60}, {120, 60}, {144, 60}, {14.5, 15}, {0.5, 1},
        {0.3, 0},  {25, 25},  {60.4, 60}, {0, 60}, {-30, 60}, {kNaN, 60}, {kInf, 60}, {1e300, 60},
    };
    for (const Case& c : cases) EXPECT_EQ(render_fps(c.rate), c.want) << c.rate;
}

TEST(RenderSettings, ScaleFilterText) {
    // The size and the rate go straight into the text. A rate of 0 is written as fps=0 rather than
    // refused.
    EXPECT_EQ(scale_filter_text({1920, 1080}, 30), kScale30);
    EXPECT_EQ(scale_filter_text({1080, 1920}, 0),
              "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:-1:-1:color=black,setsar=1,fps=0");
}

// ------------------------------------------------------------------ segments

TEST(RenderSegmentText, FileNamesHaveAtLeastFourDigits) {
    struct Case {
        std::size_t index;
        const char* want;
    };
    // Indexes are padded with zeros to four digits and written in full beyond that, so names past
    // 9999 grow longer instead of being cut.
    const Case cases[] = {{0, "seg_0000.ts"},    {7, "seg_0007.ts"},     {42, "seg_0042.ts"},
                          {999, "seg_0999.ts"},  {9999, "seg_9999.ts"},  {10000, "seg_10000.ts"},
                          {123456, "seg_123456.ts"}};
    for (const Case& c : cases) EXPECT_EQ(segment_file_name(c.index), c.want);
}

TEST(RenderSegmentText, FilterTexts) {
    struct Case {
        bool fades;
        double t;
        double m;
        std::string video;
        std::string audio;
    };
    // Without fades, the video text is the scale text plus the pixel format, and the audio text is
    // only the resampler. With fades, both get a fade-in at 0 and a fade-out that ends at the
    // clip's end, of one length d. That length is the one asked for, but at most half the clip and
    // at least 0.05 s, and zero or negative asks also give 0.05. For example, 0.4 in a 0.6 s clip
    // gives 0.3, starting at 0.3. In 0.06 s the 0.05 floor starts the fade-out at 0.06 - 0.05 =
    // 0.009999999999999995.
    const Case cases[] = {
        {false, 0.4, 7.5, kScale30 + ",format=yuv420p", "aresample=async=1"},
        {false, kNaN, 0.01, kScale30 + ",format=yuv420p", "aresample=async=1"},
        {true, 0.4, 7.5, kScale30 + ",fade=t=in:st=0:d=0.4,fade=t=out:st=7.1:d=0.4,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.4,afade=t=out:st=7.1:d=0.4"},
        {true, 0.4, 0.6, kScale30 + ",fade=t=in:st=0:d=0.3,fade=t=out:st=0.3:d=0.3,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.3,afade=t=out:st=0.3:d=0.3"},
        {true, 0.4, 0.06,
         kScale30 + ",fade=t=in:st=0:d=0.05,fade=t=out:st=0.009999999999999995:d=0.05,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.05,afade=t=out:st=0.009999999999999995:d=0.05"},
        {true, -1, 3, kScale30 + ",fade=t=in:st=0:d=0.05,fade=t=out:st=2.95:d=0.05,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.05,afade=t=out:st=2.95:d=0.05"},
        {true, 0, 3, kScale30 + ",fade=t=in:st=0:d=0.05,fade=t=out:st=2.95:d=0.05,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.05,afade=t=out:st=2.95:d=0.05"},
        // A fade length that is not a number gives half the clip.
        {true, kNaN, 3, kScale30 + ",fade=t=in:st=0:d=1.5,fade=t=out:st=1.5:d=1.5,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=1.5,afade=t=out:st=1.5:d=1.5"},
        // Shorter than the shortest fade: the fade-out starts at 0.
        {true, 0.4, 0.02, kScale30 + ",fade=t=in:st=0:d=0.05,fade=t=out:st=0:d=0.05,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=0.05,afade=t=out:st=0:d=0.05"},
        {true, 1.5, 2, kScale30 + ",fade=t=in:st=0:d=1,fade=t=out:st=1:d=1,format=yuv420p",
         "aresample=async=1,afade=t=in:st=0:d=1,afade=t=out:st=1:d=1"},
    };
    for (const Case& c : cases) {
        // The fade length is passed even when fades are off, and then it changes neither text.
        const SegmentFilters f = segment_filters(kScale30, c.fades, c.t, c.m);
        EXPECT_EQ(f.video, c.video) << c.t << " " << c.m;
        EXPECT_EQ(f.audio, c.audio) << c.t << " " << c.m;
    }
}

TEST(RenderSegmentText, ArgumentListsForBothEncoders) {
    // Placeholder filter texts show exactly where each filter lands in the list.
    const SegmentFilters filters{"VF", "AF"};
    // Each path is a single argument, with its spaces and quote left as they are. The seek comes
    // before the input and the length after it, the sound is 48 kHz AAC at 256k, and the output is
    // MPEG-TS with a 90 kHz track timescale.
    EXPECT_EQ(segment_args("in dir/it's.mp4", {12.5, 7.5}, filters, kX264, "/w/_segs/seg_0000.ts"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-ss", "12.5", "-i",
                                        "in dir/it's.mp4", "-t", "7.5", "-vf", "VF", "-c:v", "libx264", "-preset",
                                        "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "120", "-c:a", "aac",
                                        "-b:a", "256k", "-ar", "48000", "-af", "AF", "-video_track_timescale", "90000",
                                        "-f", "mpegts", "/w/_segs/seg_0000.ts"}));

    // A length of 1e21 must be written out as full digits, not in exponent form.
    const auto nvenc = segment_args("C:\\v\\a.mp4", {0.1, 1e21}, filters, kNvenc, "C:\\w\\_segs\\seg_0001.ts");
    // The 35 entries of the x264 case plus the eight more that the nvenc arguments bring.
    ASSERT_EQ(nvenc.size(), 43u);
    EXPECT_EQ(nvenc[5], "0.1");
    EXPECT_EQ(nvenc[7], "C:\\v\\a.mp4");
    EXPECT_EQ(nvenc[9], "1000000000000000000000");
    // The encoder arguments fill entries 12 to 29, right after -vf and its text, and the sound
    // settings follow from entry 30.
    EXPECT_EQ(std::vector<std::string>(nvenc.begin() + 12, nvenc.begin() + 30), kNvenc);
    EXPECT_EQ(nvenc[30], "-c:a");
    EXPECT_EQ(nvenc[37], "AF");
    EXPECT_EQ(nvenc.back(), "C:\\w\\_segs\\seg_0001.ts");
}

TEST(RenderSegments, EachSpanIsOneRunAndOneProgressEvent) {
    ScratchDir dir;
    // A recording ffmpeg that succeeds on every run.
    CountingTool ffmpeg(dir, "ffmpeg");
    RecordingSink sink;
    const std::string work = dir.file("_segs");
    std::filesystem::create_directory(work);
    // Two spans without fades, so the 0.4 fade length has no effect on either run.
    const auto paths = render_segments(ffmpeg.path, "/v/source.mp4", {{12.5, 7.5}, {40, 3}}, work, kScale30, kX264,
                                       false, 0.4, sink);
    ASSERT_TRUE(paths.ok()) << paths.message();
    EXPECT_EQ(*paths, (std::vector<std::string>{work + "/seg_0000.ts", work + "/seg_0001.ts"}));
    ASSERT_EQ(ffmpeg.runs(), 2);
    const auto first = ffmpeg.args(1);
    const auto second = ffmpeg.args(2);
    ASSERT_EQ(first.size(), 35u);
    ASSERT_EQ(second.size(), 35u);
    EXPECT_EQ(first[5], "12.5");
    EXPECT_EQ(first[9], "7.5");
    // Each run's output is a temporary name that belongs to its segment, as is_temporary_of judges
    // it, not the segment's final name.
    EXPECT_TRUE(is_temporary_of(first.back(), work + "/seg_0000.ts")) << first.back();
    EXPECT_EQ(second[5], "40");
    EXPECT_EQ(second[9], "3");
    EXPECT_EQ(second[11], kScale30 + ",format=yuv420p");
    EXPECT_EQ(second[29], "aresample=async=1");
    EXPECT_TRUE(is_temporary_of(second.back(), work + "/seg_0001.ts")) << second.back();
    // One progress event follows each finished span, counting done against the total.
    EXPECT_EQ(sink.events(), (std::vector<std::string>{R"(render-progress {"done":1,"total":2})",
                                                        R"(render-progress {"done":2,"total":2})"}));
    // Each finished segment has its own name; no temporary is left.
    EXPECT_EQ(test::folder_names(work), (std::vector<std::string>{"seg_0000.ts", "seg_0001.ts"}));
}

TEST(RenderSegments, FailingSpanStopsTheRenderWithItsText) {
    ScratchDir dir;
    // Fails on the third run, with error text holding a byte that is not valid UTF-8.
    CountingTool ffmpeg(dir, "ffmpeg", "", 3, "Invalid data found\n\xff tail\n");
    RecordingSink sink;
    // The failing span is the third, index 2, so the message names clip 2 with its start and
    // length as the number format writes them.
    const std::vector<ClipSpan> spans = {{0, 1}, {2, 1}, {4.25, 0.1}, {6, 1}, {8, 1}};
    const auto paths = render_segments(ffmpeg.path, "src.mp4", spans, dir.path().string(), kScale30, kX264, true, 0.4,
                                       sink);
    ASSERT_FALSE(paths.ok());
    // The tool's error text follows the heading unchanged, except that the invalid byte becomes
    // the Unicode replacement character.
    EXPECT_EQ(paths.message(),
              "render_montage: failed to render clip 2 (start=4.25s, dur=0.1s):\nInvalid data found\n\xEF\xBF\xBD tail\n");
    EXPECT_EQ(ffmpeg.runs(), 3) << "nothing runs after the failing span";
    // Only the two spans that finished sent progress.
    EXPECT_EQ(sink.events().size(), 2u);
}

TEST(RenderSegments, ToolThatCannotStartAndListenerThatThrows) {
    ScratchDir dir;
    RecordingSink sink;
    // A tool path with no file behind it fails at spawn with the system's error text and number,
    // and no progress is sent.
    const auto missing = render_segments(dir.file("no-ffmpeg"), "s.mp4", {{0, 1}}, dir.path().string(), kScale30, kX264,
                                         false, 0, sink);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "Failed to spawn \"" + dir.file("no-ffmpeg") + "\": No such file or directory (os error 2)");
    EXPECT_TRUE(sink.events().empty());

    CountingTool ffmpeg(dir, "ffmpeg");
    // A sink that throws on every event must not stop the render: both spans still run and both
    // paths come back.
    ThrowingSink throwing;
    const auto paths =
        render_segments(ffmpeg.path, "s.mp4", {{0, 1}, {1, 1}}, dir.path().string(), kScale30, kX264, false, 0, throwing);
    ASSERT_TRUE(paths.ok()) << paths.message();
    EXPECT_EQ(paths->size(), 2u);
    EXPECT_EQ(ffmpeg.runs(), 2);
}

// -------------------------------------------------------------------- joining

TEST(RenderJoinText, ConcatListQuotesEveryPath) {
    struct Case {
        std::vector<std::string> segments;
        bool backslash_separates;
        std::string want;
    };
    // With backslash_separates, every backslash becomes a slash before quoting; without it, the
    // backslash stays. Each path goes between single quotes, and a quote inside it is closed,
    // written as a backslash-escaped quote, and reopened, so '' becomes that pattern twice. Spaces
    // and # pass as they are, an invalid byte becomes the replacement character, and no segments
    // give empty text.
    const Case cases[] = {
        {{"C:\\w\\_segs\\seg_0000.ts", "C:\\w\\_segs\\seg_0001.ts", "C:\\w\\_segs\\seg_0002.ts"},
         true,
         "file 'C:/w/_segs/seg_0000.ts'\nfile 'C:/w/_segs/seg_0001.ts'\nfile 'C:/w/_segs/seg_0002.ts'\n"},
        {{"C:\\Users\\player\\Desktop\\VorlaneStudio/_segs\\seg_0000.ts"},
         true,
         "file 'C:/Users/player/Desktop/VorlaneStudio/_segs/seg_0000.ts'\n"},
        {{"/home/p/it's/_segs/seg_0000.ts"}, false, "file '/home/p/it'\\''s/_segs/seg_0000.ts'\n"},
        {{"C:\\it's\\seg_0000.ts"}, true, "file 'C:/it'\\''s/seg_0000.ts'\n"},
        // On a system where the backslash is an ordinary file-name character it stays.
        {{"/w/a\\b/seg_0000.ts"}, false, "file '/w/a\\b/seg_0000.ts'\n"},
        {{"/w/''/x y#z/seg_0000.ts"}, false, "file '/w/'\\'''\\''/x y#z/seg_0000.ts'\n"},
        {{"/w/\xff/seg_0000.ts"}, false, "file '/w/\xEF\xBF\xBD/seg_0000.ts'\n"},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        const auto list = concat_list_text(c.segments, c.backslash_separates);
        ASSERT_TRUE(list.ok()) << list.message();
        EXPECT_EQ(*list, c.want);
    }
}

TEST(RenderJoinText, PathWithALineBreakCannotEnterTheList) {
    // A line feed or a carriage return anywhere in any path refuses the whole list, since either
    // one would split a list line.
    for (const char* path : {"/w/a\nfile '/etc/passwd'/seg_0000.ts", "/w/a\rb/seg_0000.ts"}) {
        const auto list = concat_list_text({"/w/seg_0000.ts", path}, false);
        ASSERT_FALSE(list.ok()) << path;
        EXPECT_NE(list.message().find("holds a line break"), std::string::npos) << list.message();
    }
    // The path is the user's own: it is quoted whole, however long.
    const std::string deep = "/w/" + std::string(400, 'd') + "\n/seg_0000.ts";
    const auto list = concat_list_text({deep}, false);
    ASSERT_FALSE(list.ok());
    // The message shows the line break written as \n, not as a real break.
    EXPECT_EQ(list.message(), "segment path \"/w/" + std::string(400, 'd') + "\\n/seg_0000.ts\" holds a line break");
}

TEST(RenderJoinText, CopyArgumentLists) {
    // The picture is copied; the sound is laid out by its times and encoded once.
    EXPECT_EQ(concat_args("/w/_segs/list.txt", "/out/montage.mp4"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                                        "-safe", "0", "-i", "/w/_segs/list.txt", "-c:v", "copy", "-c:a", "aac",
                                        "-b:a", "256k", "-ar", "48000", "-af", "aresample=async=1:min_hard_comp=0.001",
                                        "-movflags", "+faststart", "/out/montage.mp4"}));
    // Without sound everything is copied.
    EXPECT_EQ(concat_args("/w/_segs/list.txt", "/out/montage.mp4", false),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                                        "-safe", "0", "-i", "/w/_segs/list.txt", "-c", "copy", "-movflags",
                                        "+faststart", "/out/montage.mp4"}));
    // A single segment is copied whole, picture and sound alike, with no join at all.
    EXPECT_EQ(single_segment_copy_args("/w/_segs/seg_0000.ts", "my montage.mp4"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-i", "/w/_segs/seg_0000.ts", "-c",
                                        "copy", "-movflags", "+faststart", "my montage.mp4"}));
    // An output path that would read as an option stays a file.
    EXPECT_EQ(concat_args("l.txt", "-f.mp4").back(), "./-f.mp4");
    EXPECT_EQ(single_segment_copy_args("s.ts", "-y").back(), "./-y");
}

// Segments with sound that starts with its picture, of these lengths.
std::vector<SegmentReport> with_sound(const std::vector<double>& durations) {
    std::vector<SegmentReport> reports;
    // Frame counts at 30 a second are rounded, so 5 s gives 150 and 1.0333333333333334 s gives 31.
    for (double d : durations) reports.push_back({d, true, 48000, 0, static_cast<std::uint64_t>(std::llround(d * 30))});
    return reports;
}

TEST(RenderJoinText, SegmentReportGivesThePicturesLengthAndTheSoundsPlace) {
    // A sound stream whose sample rate is 0.
    const std::string silent = R"({"codec_type":"audio","sample_rate":"0","start_time":"1.433333"})";
    struct Case {
        const char* what;
        std::string report;
        SegmentReport want;
    };
    // The picture's length is its stream's duration, else the container's when the stream has none
    // or says N/A. The lead is the picture's start minus the sound's, so sound that starts late
    // gives a negative lead: 1.433333 - 1.9. No sound, or sound at rate 0, gives rate 0 and lead
    // 0, while sound without a start time keeps its rate with lead 0. A frame count must be a
    // string of digits only, up to the 64-bit maximum.
    const Case cases[] = {
        {"priming before the picture", segment_json("\"2.500000\""), {2.5, true, 48000, kLead, 75}},
        {"picture of unknown length", segment_json("", "\"3.25\""), {3.25, true, 48000, kLead, 75}},
        {"picture that says N/A", segment_json("\"N/A\"", "\"3.25\""), {3.25, true, 48000, kLead, 75}},
        {"sound after its picture",
         segment_json("\"2.5\"", "\"2.5\"", R"({"codec_type":"audio","sample_rate":"44100","start_time":"1.900000"})"),
         {2.5, true, 44100, 1.433333 - 1.9, 75}},
        {"sound stream without samples", segment_json("\"2\"", "\"2\"", silent), {2, false, 0, 0, 75}},
        {"no sound stream", segment_json("\"2\"", "\"2\"", ""), {2, false, 0, 0, 75}},
        {"sound start unknown",
         segment_json("\"2\"", "\"2\"", R"({"codec_type":"audio","sample_rate":"48000"})"), {2, true, 48000, 0, 75}},
        // A count that is not a whole number of packets is no count.
        {"pictures not counted", segment_json("\"2\"", "\"2\"", "", ""), {2, false, 0, 0, 0}},
        {"count that says N/A", segment_json("\"2\"", "\"2\"", "", "\"N/A\""), {2, false, 0, 0, 0}},
        {"count with a tail", segment_json("\"2\"", "\"2\"", "", "\"60 \""), {2, false, 0, 0, 0}},
        {"negative count", segment_json("\"2\"", "\"2\"", "", "\"-60\""), {2, false, 0, 0, 0}},
        {"count as a number", segment_json("\"2\"", "\"2\"", "", "60"), {2, false, 0, 0, 0}},
        {"long count", segment_json("\"2\"", "\"2\"", "", "\"18446744073709551615\""),
         {2, false, 0, 0, 18446744073709551615u}},
        // The first stream of each kind counts.
        {"two of each",
         R"({"streams":[{"codec_type":"video","start_time":"1.5","duration":"4","nb_read_packets":"240"},{"codec_type":"audio","sample_rate":"48000","start_time":"1.4"},)"
         R"({"codec_type":"video","start_time":"9","duration":"1","nb_read_packets":"60"},{"codec_type":"audio","sample_rate":"0","start_time":"0"}],"format":{}})",
         {4, true, 48000, 1.5 - 1.4, 240}},
    };
    for (const Case& c : cases) {
        const auto report = read_segment_report(c.report, "/w/seg_0000.ts");
        ASSERT_TRUE(report.ok()) << c.what << ": " << report.message();
        EXPECT_EQ(report->duration, c.want.duration) << c.what;
        EXPECT_EQ(report->sound, c.want.sound) << c.what;
        EXPECT_EQ(report->sample_rate, c.want.sample_rate) << c.what;
        // The lead is a difference of two decimal readings, so it is compared within 1e-12 rather
        // than exactly.
        EXPECT_NEAR(report->sound_lead, c.want.sound_lead, 1e-12) << c.what;
        EXPECT_EQ(report->frames, c.want.frames) << c.what;
    }
}

TEST(RenderJoinText, CrossfadeGraphKeepsEachSoundInItsPlace) {
    // Priming cut; a sound 0.5 s late at 44.1 kHz preceded by 22050 samples
    // of silence; a segment without sound given silence of its picture's
    // length. The inputs: the even segments' pictures, the odd ones', then
    // each sound but the silent segment's. Each segment takes its pictures
    // after those of the segments before it on its input.
    const std::vector<SegmentReport> segments = {
        {5, true, 48000, 0.021333, 300}, {4, true, 44100, -0.5, 240}, {3, false, 0, 0, 180}, {2, true, 48000, 0, 120}};
    // Each sound is cut or delayed so that it starts with its picture, then padded and cut to that
    // picture's length, which keeps the sound chain in step with the picture chain. The offsets
    // are the running length less one fade: 5 - 0.4 = 4.6, then 4.6 + 4 - 0.4 = 8.2, then 8.2 + 3
    // - 0.4 = 10.8. After each xfade the timestamps are rebuilt from the frame number.
    EXPECT_EQ(crossfade_graph(segments, 0.4),
              "[0:v]format=yuv444p,split=2[pv0][pv2];[1:v]format=yuv444p,split=2[pv1][pv3];"
              "[pv0]trim=start_frame=0:end_frame=300,setpts=PTS-STARTPTS[xv0];"
              "[2:a]atrim=start=0.021333,asetpts=PTS-STARTPTS,apad,atrim=duration=5[xa0];"
              "[pv1]trim=start_frame=0:end_frame=240,setpts=PTS-STARTPTS[xv1];"
              "[3:a]adelay=delays=22050S:all=1,asetpts=PTS-STARTPTS,apad,atrim=duration=4[xa1];"
              "[pv2]trim=start_frame=300:end_frame=480,setpts=PTS-STARTPTS[xv2];anullsrc=r=48000:cl=stereo,atrim=duration=3[xa2];"
              "[pv3]trim=start_frame=240:end_frame=360,setpts=PTS-STARTPTS[xv3];[4:a]asetpts=PTS-STARTPTS,apad,atrim=duration=2[xa3];"
              "[xv0][xv1]xfade=transition=fade:duration=0.4:offset=4.6,setpts=round(N/FRAME_RATE/TB)[v1];[xa0][xa1]acrossfade=d=0.4[a1];"
              "[v1][xv2]xfade=transition=fade:duration=0.4:offset=8.2,setpts=round(N/FRAME_RATE/TB)[v2];[a1][xa2]acrossfade=d=0.4[a2];"
              "[v2][xv3]xfade=transition=fade:duration=0.4:offset=10.8,setpts=round(N/FRAME_RATE/TB)[v3];[a2][xa3]acrossfade=d=0.4[a3]");
    // A montage without sound has only the picture inputs and no sound chain.
    const std::string picture_only = crossfade_graph(segments, 0.4, false);
    // No input's sound is read, since no [n:a] label appears. The only inputs named are the two
    // picture lists.
    EXPECT_EQ(picture_only.find("a]"), std::string::npos) << picture_only;
    EXPECT_EQ(picture_only.find("[2:"), std::string::npos) << picture_only;
    EXPECT_NE(picture_only.find("[pv3]trim=start_frame=240:end_frame=360,setpts=PTS-STARTPTS[xv3];"), std::string::npos);
}

TEST(RenderJoinText, CrossfadeLength) {
    struct Case {
        std::vector<double> durations;
        double t;
        double want;
    };
    const Case cases[] = {
        {{5, 4, 6}, 0.4, 0.4},
        {{3, 1}, 1.5, 0.9},
        {{2.5, 0.05}, 0.4, 0.045000000000000005},
        {{5, 4}, -1, 0.05},
        {{5, 4}, 0, 0.05},
        {{5, 4}, kNaN, 0.05},
        {{kNaN, 2}, 5, 1.8},
        {{kNaN, kNaN}, 5, 5},
        {{kInf, 10}, 0.4, 0.4},
    };
    for (const Case& c : cases) EXPECT_EQ(crossfade_length(c.durations, c.t), c.want) << c.t;
}

TEST(RenderJoinText, CrossfadeGraph) {
    // Three segments of 5, 4 and 6 s. Input 0 holds segments 0 and 2 (split=2) and input 1 holds
    // only segment 1 (split=1). Segment 2 takes frames 150-330 of input 0, after segment 0's 150
    // frames.
    EXPECT_EQ(crossfade_graph(with_sound({5, 4, 6}), 0.4),
              "[0:v]format=yuv444p,split=2[pv0][pv2];[1:v]format=yuv444p,split=1[pv1];"
              "[pv0]trim=start_frame=0:end_frame=150,setpts=PTS-STARTPTS[xv0];[2:a]asetpts=PTS-STARTPTS,apad,atrim=duration=5[xa0];"
              "[pv1]trim=start_frame=0:end_frame=120,setpts=PTS-STARTPTS[xv1];[3:a]asetpts=PTS-STARTPTS,apad,atrim=duration=4[xa1];"
              "[pv2]trim=start_frame=150:end_frame=330,setpts=PTS-STARTPTS[xv2];[4:a]asetpts=PTS-STARTPTS,apad,atrim=duration=6[xa2];"
              "[xv0][xv1]xfade=transition=fade:duration=0.4:offset=4.6,setpts=round(N/FRAME_RATE/TB)[v1];[xa0][xa1]acrossfade=d=0.4[a1];"
              "[v1][xv2]xfade=transition=fade:duration=0.4:offset=8.2,setpts=round(N/FRAME_RATE/TB)[v2];[a1][xa2]acrossfade=d=0.4[a2]");
    // The fade given is used as is, and the single offset is 3 - 0.9 = 2.1.
    EXPECT_EQ(crossfade_graph(with_sound({3, 1}), 0.9),
              "[0:v]format=yuv444p,split=1[pv0];[1:v]format=yuv444p,split=1[pv1];"
              "[pv0]trim=start_frame=0:end_frame=90,setpts=PTS-STARTPTS[xv0];[2:a]asetpts=PTS-STARTPTS,apad,atrim=duration=3[xa0];"
              "[pv1]trim=start_frame=0:end_frame=30,setpts=PTS-STARTPTS[xv1];[3:a]asetpts=PTS-STARTPTS,apad,atrim=duration=1[xa1];"
              "[xv0][xv1]xfade=transition=fade:duration=0.9:offset=2.1,setpts=round(N/FRAME_RATE/TB)[v1];[xa0][xa1]acrossfade=d=0.9[a1]");
    // Each segment's sound is held to its picture's length, written exactly.
    EXPECT_NE(crossfade_graph(with_sound({1.0333333333333334, 2}), 0.4).find("[2:a]asetpts=PTS-STARTPTS,apad,atrim=duration=1.0333333333333334[xa0];"),
              std::string::npos);
    // Offsets are running sums in segment order, each written exactly.
    const std::string graph = crossfade_graph(with_sound({0.1, 0.2, 0.3, 0.4}), 0.05);
    EXPECT_NE(graph.find("offset=0.05,setpts=round(N/FRAME_RATE/TB)[v1]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("offset=0.20000000000000004,setpts=round(N/FRAME_RATE/TB)[v2]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("offset=0.45000000000000007,setpts=round(N/FRAME_RATE/TB)[v3]"), std::string::npos) << graph;
    EXPECT_NE(graph.find("[v2][xv3]xfade"), std::string::npos) << graph;
    EXPECT_NE(graph.find("[a2][xa3]acrossfade=d=0.05[a3]"), std::string::npos) << graph;
    // The graph ends with the last chain and no separator after it.
    EXPECT_NE(graph.back(), ';');
}

TEST(RenderJoinText, CrossfadeArgumentList) {
    const std::vector<std::string> segments = {"/w/seg_0000.ts", "/w/seg_0001.ts", "/w/seg_0002.ts"};
    // The pictures come through the two lists; the middle segment has no
    // sound, so only the others' files are read for their sound.
    const std::vector<SegmentReport> reports = {segment_of(2.5), {2.5, false, 0, 0, 75}, segment_of(2.5)};
    const std::vector<std::string> lists = {"/w/pictures_even.txt", "/w/pictures_odd.txt"};
    // Each list is read as concat input with sound turned off. Then each segment that has sound is
    // read for its sound only, with its picture turned off. The maps name the last labels, which
    // are [v2] and [a2] for three segments.
    const auto args = crossfade_args(lists, segments, reports, "GRAPH", kX264, "/o/m.mp4");
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-y",
                                     "-an", "-f", "concat", "-safe", "0", "-i", "/w/pictures_even.txt",
                                     "-an", "-f", "concat", "-safe", "0", "-i", "/w/pictures_odd.txt",
                                     "-vn", "-i", "/w/seg_0000.ts", "-vn", "-i", "/w/seg_0002.ts",
                                     "-filter_complex", "GRAPH", "-map", "[v2]", "-map", "[a2]"};
    want.insert(want.end(), kX264.begin(), kX264.end());
    want.insert(want.end(), {"-c:a", "aac", "-b:a", "256k", "-ar", "48000", "-movflags", "+faststart", "/o/m.mp4"});
    EXPECT_EQ(args, want);
    // 57 entries in all. There are 19 fixed ones: the four leading options, the graph with its two
    // maps, and the nine sound and output entries. Each picture list adds seven, each sound input
    // three, and the nvenc arguments eighteen.
    EXPECT_EQ(crossfade_args(lists, {"a", "b"}, {segment_of(1), segment_of(1)}, "G", kNvenc, "o.mp4").size(),
              19u + 2 * 7 + 2 * 3 + 18);
    // Without sound only the lists are read, and nothing maps a sound.
    const auto picture_only = crossfade_args(lists, {"a", "b"}, {segment_of(1), segment_of(1)}, "G", kX264, "o.mp4", false);
    // Only the two picture lists are inputs.
    EXPECT_EQ(std::count(picture_only.begin(), picture_only.end(), "-i"), 2);
    EXPECT_EQ(std::count(picture_only.begin(), picture_only.end(), "[a1]"), 0);
}

TEST(RenderJoinText, PictureInputsTakeEveryOtherSegment) {
    using Lists = std::vector<std::vector<std::string>>;
    EXPECT_EQ(picture_input_segments({"a", "b"}), (Lists{{"a"}, {"b"}}));
    // Segments alternate between the two inputs, even positions on the first and odd ones on the
    // second, so each crossfade takes its two neighbours from different inputs.
    EXPECT_EQ(picture_input_segments({"a", "b", "c", "d", "e"}), (Lists{{"a", "c", "e"}, {"b", "d"}}));
}

TEST(RenderJoin, ConcatWritesTheListThenCopies) {
    ScratchDir dir;
    CountingTool ffmpeg(dir, "ffmpeg");
    // A work folder with a quote in its name, to check the quoting written into the list.
    const std::string work = dir.file("it's segs");
    std::filesystem::create_directories(work);
    const std::string list = work + "/list.txt";
    // A longer stale list must be replaced wholly; none of its old tail may remain.
    test::write_file(list, "stale text from an earlier, longer render\nfile 'x'\nfile 'y'\n");
    const std::vector<std::string> segments = {work + "/seg_0000.ts", work + "/seg_0001.ts"};
    const Status done = concat_segments(ffmpeg.path, work, segments, "/o/m.mp4");
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(test::read_file(list), "file '" + dir.file("it'\\''s segs") + "/seg_0000.ts'\nfile '" +
                                         dir.file("it'\\''s segs") + "/seg_0001.ts'\n");
    ASSERT_EQ(ffmpeg.runs(), 1);
    // The one run is exactly the copy join on the list just written.
    EXPECT_EQ(ffmpeg.args(1), concat_args(list, "/o/m.mp4"));
}

TEST(RenderJoin, ConcatFailures) {
    ScratchDir dir;
    {
        CountingTool ffmpeg(dir, "ffmpeg");
        const std::string work = dir.file("missing");
        // The work folder does not exist, so writing the list fails with the system's error and
        // ffmpeg never runs.
        const Status done = concat_segments(ffmpeg.path, work, {work + "/seg_0000.ts"}, "o.mp4");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(),
                  "render_montage: failed to write " + work + "/list.txt: No such file or directory (os error 2)");
        EXPECT_EQ(ffmpeg.runs(), 0);
    }
    {
        // A line break in the folder would end the list line early and could
        // add lines of its own: nothing is written and ffmpeg does not run.
        CountingTool ffmpeg(dir, "ffmpeg-nl");
        const std::string work = dir.file("a\nfile 'b");
        std::filesystem::create_directories(work);
        const Status done = concat_segments(ffmpeg.path, work, {work + "/seg_0000.ts"}, "o.mp4");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(), "render_montage: failed to write " + work + "/list.txt: segment path \"" +
                                      dir.file("a\\nfile 'b") + "/seg_0000.ts\" holds a line break");
        EXPECT_FALSE(std::filesystem::exists(work + "/list.txt"));
        EXPECT_EQ(ffmpeg.runs(), 0);
    }
    {
        // ffmpeg fails on its first run, and its error text follows the join's own heading.
        CountingTool ffmpeg(dir, "ffmpeg-bad", "", 1, "concat: bad input\n");
        const Status done = concat_segments(ffmpeg.path, dir.path().string(), {dir.file("seg_0000.ts")}, "o.mp4");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(), "render_montage: failed to concat segments:\nconcat: bad input\n");
    }
    {
        // A missing ffmpeg fails at spawn, and that message is returned as it is, without the
        // join's heading.
        const Status done = concat_segments(dir.file("nope"), dir.path().string(), {dir.file("seg_0000.ts")}, "o.mp4");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(), "Failed to spawn \"" + dir.file("nope") + "\": No such file or directory (os error 2)");
    }
}

TEST(RenderJoin, CrossfadeProbesEverySegmentOnceThenRendersOnce) {
    ScratchDir dir;
    CountingTool ffmpeg(dir, "ffmpeg");
    // Every segment probe answers a picture length with a leading space. The render still counts
    // 2.5 s per segment, so the reader trims it.
    CountingTool ffprobe(dir, "ffprobe", "", 0, "", segment_json("\" 2.500000\""));
    const std::string work = dir.file("it's segs");
    std::filesystem::create_directories(work);
    const std::vector<std::string> segments = {work + "/seg_0000.ts", work + "/seg_0001.ts", work + "/seg_0002.ts"};
    const Status done = crossfade_segments(ffmpeg.path, ffprobe.path, work, segments, kX264, "/o/m.mp4", 0.4);
    ASSERT_TRUE(done.ok()) << done.message();
    // One run per segment tells its picture's length and count and its sound's place.
    ASSERT_EQ(ffprobe.runs(), 3);
    // Each probe counts packets, so the report carries the frame count the graph needs to split
    // each input.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(ffprobe.args(i), (std::vector<std::string>{"-v", "error", "-show_entries", kSegmentEntries,
                                                             "-count_packets", "-of", "json", segments[i - 1]}));
    // The pictures are read through two lists, the even segments' and the odd ones'.
    const std::string quoted = dir.file("it'\\''s segs");
    EXPECT_EQ(test::read_file(work + "/pictures_even.txt"),
              "file '" + quoted + "/seg_0000.ts'\nfile '" + quoted + "/seg_0002.ts'\n");
    EXPECT_EQ(test::read_file(work + "/pictures_odd.txt"), "file '" + quoted + "/seg_0001.ts'\n");
    // The join must match one built from three 2.5 s segments with sound, that is, from the
    // reports as read.
    const std::vector<SegmentReport> reports(3, segment_of(2.5));
    ASSERT_EQ(ffmpeg.runs(), 1);
    EXPECT_EQ(ffmpeg.args(1), crossfade_args({work + "/pictures_even.txt", work + "/pictures_odd.txt"}, segments,
                                             reports, crossfade_graph(reports, 0.4), kX264, "/o/m.mp4"));
}

TEST(RenderJoin, CrossfadeOfOneSegmentOnlyCopies) {
    ScratchDir dir;
    CountingTool ffmpeg(dir, "ffmpeg");
    // This probe would answer, but a single segment needs no length, so it is never run.
    CountingTool ffprobe(dir, "ffprobe", "2.5\n");
    ASSERT_TRUE(crossfade_segments(ffmpeg.path, ffprobe.path, "/w", {"/w/seg_0000.ts"}, kX264, "o.mp4", 0.4).ok());
    EXPECT_EQ(ffprobe.runs(), 0);
    ASSERT_EQ(ffmpeg.runs(), 1);
    EXPECT_EQ(ffmpeg.args(1), single_segment_copy_args("/w/seg_0000.ts", "o.mp4"));
    // Eleven entries: a plain copy, not a crossfade render.
    EXPECT_EQ(ffmpeg.args(1).size(), 11u);

    CountingTool bad(dir, "ffmpeg-bad", "", 1, "copy failed\n");
    const Status done = crossfade_segments(bad.path, ffprobe.path, "/w", {"/w/seg_0000.ts"}, kX264, "o.mp4", 0.4);
    ASSERT_FALSE(done.ok());
    // A failure of that copy has its own heading.
    EXPECT_EQ(done.message(), "render_montage: failed to finalize single crossfade segment:\ncopy failed\n");
}

TEST(RenderJoin, CrossfadeDurationFailuresStopBeforeTheRender) {
    struct Case {
        std::string out;
        int fail_at;
        const char* err;
        std::string want;
        int probe_runs;
    };
    // Both a plain answer and a JSON one are tried. A length that is N/A, empty, carries a unit,
    // or is missing from both picture and container refuses at the first segment. The unreadable
    // text is quoted with its quotes and backslash escaped, and the trailing tab is trimmed. A
    // failed second probe names that segment. A missing or zero frame count is only refused after
    // both segments were probed.
    const Case cases[] = {
        {"N/A\n", 0, "", "render_montage: unparseable duration \"N/A\" for /w/seg_0000.ts", 1},
        {"", 0, "", "render_montage: unparseable duration \"\" for /w/seg_0000.ts", 1},
        {segment_json("\"N/A\"", "\"N/A\""), 0, "", "render_montage: unparseable duration \"N/A\" for /w/seg_0000.ts", 1},
        {segment_json("\"1.5 s\"", "\"1.5 s\""), 0, "", "render_montage: unparseable duration \"1.5 s\" for /w/seg_0000.ts", 1},
        {segment_json("\"say \\\"x\\\"\\\\\\t\"", "\"?\""), 0, "",
         "render_montage: unparseable duration \"say \\\"x\\\"\\\\\" for /w/seg_0000.ts", 1},
        {segment_json("", "null"), 0, "", "render_montage: unparseable duration \"\" for /w/seg_0000.ts", 1},
        {segment_json("\"2.0\""), 2, "seg_0001.ts: Invalid data\n",
         "render_montage: failed to probe duration of /w/seg_0001.ts:\nseg_0001.ts: Invalid data\n", 2},
        // Without its count, a segment's pictures cannot be told from its
        // neighbours' on their input.
        {segment_json("\"2.0\"", "\"2.0\"", "", ""), 0, "", "render_montage: no picture counted in /w/seg_0000.ts", 2},
        {segment_json("\"2.0\"", "\"2.0\"", "", "\"0\""), 0, "", "render_montage: no picture counted in /w/seg_0000.ts", 2},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        CountingTool ffmpeg(dir, "ffmpeg");
        CountingTool ffprobe(dir, "ffprobe", "", c.fail_at, c.err, c.out);
        const Status done = crossfade_segments(ffmpeg.path, ffprobe.path, dir.path().string(),
                                               {"/w/seg_0000.ts", "/w/seg_0001.ts"}, kX264, "o.mp4", 0.4);
        ASSERT_FALSE(done.ok()) << c.out;
        EXPECT_EQ(done.message(), c.want);
        EXPECT_EQ(ffprobe.runs(), c.probe_runs) << c.out;
        // Whatever fails, ffmpeg is never run.
        EXPECT_EQ(ffmpeg.runs(), 0) << c.out;
    }
}

TEST(RenderJoin, CrossfadeRenderFailure) {
    ScratchDir dir;
    CountingTool ffmpeg(dir, "ffmpeg", "", 1, "Error initializing filter 'xfade'\n");
    // "inf" as the picture length of every segment.
    CountingTool ffprobe(dir, "ffprobe", "", 0, "", segment_json("\"inf\""));
    const Status done = crossfade_segments(ffmpeg.path, ffprobe.path, dir.path().string(), {"/w/a.ts", "/w/b.ts"},
                                           kX264, "o.mp4", 0.4);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "render_montage: failed to render crossfade montage:\nError initializing filter 'xfade'\n");
    // "inf" reads as a number, so the render was tried.
    EXPECT_EQ(ffmpeg.runs(), 1);

    // A list that cannot be written stops the render before ffmpeg runs.
    CountingTool unused(dir, "ffmpeg-unused");
    // The folder for the picture lists does not exist, so the first list write fails.
    const std::string missing = dir.file("missing");
    const Status unwritten = crossfade_segments(unused.path, ffprobe.path, missing, {"/w/a.ts", "/w/b.ts"}, kX264,
                                                "o.mp4", 0.4);
    ASSERT_FALSE(unwritten.ok());
    EXPECT_EQ(unwritten.message(), "render_montage: failed to write " + missing +
                                       "/pictures_even.txt: No such file or directory (os error 2)");
    EXPECT_EQ(unused.runs(), 0);
}

// ------------------------------------------------------------------ the job

// Fake ffmpeg and ffprobe found through their variables, and a request.
struct FakeRender {
    // Declared first, because members are built in declaration order and the tools are made inside
    // this folder.
    ScratchDir dir;
    CountingTool ffmpeg;
    CountingTool ffprobe;
    // The job finds its tools through these variables, which are set while the FakeRender is
    // built.
    EnvOverride ffmpeg_env;
    EnvOverride ffprobe_env;
    RecordingSink sink;
    RenderRequest request;

    // The length that the fake ffprobe reports for the written montage:
    // the two default clips' fake segments of 2.5 s each, joined by cuts.
    double montage_seconds = 5;

    // By default the probe answers a rate of 30 and a 2.5 s segment with sound. The default clips
    // are 5 and 2.5 s, but both fake segments report 2.5 s, which is where the montage length of 5
    // comes from.
    explicit FakeRender(const std::string& probe_out = "avg_frame_rate=30/1\nr_frame_rate=30/1\n", int probe_fail = 0,
                        const std::string& segment_out = segment_json("\"2.5\""))
        : ffmpeg(dir, "ffmpeg"),
          ffprobe(dir, "ffprobe", probe_out, probe_fail, "", segment_out),
          ffmpeg_env("FFMPEG_PATH", ffmpeg.path),
          ffprobe_env("FFPROBE_PATH", ffprobe.path) {
        request.source = "/v/source.mp4";
        request.clips = {{0, 5}, {10, 12.5}};
        request.out = dir.file("montage.mp4");
        request.preset = "youtube-1080p";
        request.tmp_dir = dir.file("work/_segs");
        request.transition = "none";
        request.transition_dur = 0.4;
    }
    // The montage report is written just before each run, so a test may change montage_seconds
    // after building the FakeRender and between runs.
    Status run() {
        ffprobe.report_video_of(montage_seconds);
        return render_montage_job(request, sink);
    }
};

TEST(RenderJob, NoClipOfPositiveLengthFailsBeforeAnyTool) {
    // An empty list, a zero-length clip, and a reversed clip with a NaN one: none of them keeps a
    // span.
    for (const std::vector<ClipArg>& clips :
         {std::vector<ClipArg>{}, std::vector<ClipArg>{{4, 4}}, std::vector<ClipArg>{{8, 3}, {kNaN, 1}}}) {
        FakeRender render;
        render.request.clips = clips;
        const Status done = render.run();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(), "render_montage: no clips with positive duration to render");
        EXPECT_EQ(render.ffprobe.runs(), 0);
        EXPECT_EQ(render.ffmpeg.runs(), 0);
        EXPECT_FALSE(std::filesystem::exists(render.request.tmp_dir)) << "the work folder is not made yet";
    }
}

TEST(RenderJob, HardCutsRunProbeSegmentsAndConcatInOrder) {
    FakeRender render;
    // Only {1, 2} and {3, 4.5} have positive length. They become spans 1+1 and 3+1.5, which are
    // segments 0 and 1.
    render.request.clips = {{5, 5}, {8, 3}, {1, 2}, {3, 4.5}};
    ASSERT_TRUE(render.run().ok());
    // The rate, then the length and sound of the source; after the segments
    // their lengths, and the written montage.
    ASSERT_EQ(render.ffprobe.runs(), 5);
    EXPECT_EQ(render.ffprobe.args(1),
              (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=avg_frame_rate,r_frame_rate", "-of", "default=noprint_wrappers=1",
                                        "/v/source.mp4"}));
    // The second probe reads the source's streams and format as JSON.
    EXPECT_EQ(render.ffprobe.args(2), (std::vector<std::string>{"-v", "quiet", "-print_format", "json",
                                                                "-show_streams", "-show_format", "/v/source.mp4"}));
    const std::string work = render.request.tmp_dir;
    EXPECT_TRUE(std::filesystem::is_directory(work));
    ASSERT_EQ(render.ffmpeg.runs(), 3);
    // Each segment is cut with the filters for its own length and no fades, because the transition
    // is none.
    EXPECT_EQ(output_as(render.ffmpeg.args(1), work + "/seg_0000.ts"),
              segment_args("/v/source.mp4", {1, 1}, segment_filters(kScale30, false, 0.4, 1), kX264,
                           work + "/seg_0000.ts"));
    EXPECT_EQ(output_as(render.ffmpeg.args(2), work + "/seg_0001.ts"),
              segment_args("/v/source.mp4", {3, 1.5}, segment_filters(kScale30, false, 0.4, 1.5), kX264,
                           work + "/seg_0001.ts"));
    EXPECT_EQ(render.ffprobe.args(3).back(), work + "/seg_0000.ts");
    EXPECT_EQ(render.ffprobe.args(4).back(), work + "/seg_0001.ts");
    EXPECT_EQ(output_as(render.ffmpeg.args(3), render.request.out), concat_args(work + "/list.txt", render.request.out));
    // The montage is checked where ffmpeg wrote it, then takes its name.
    EXPECT_EQ(render.ffprobe.args(5).back(), render.ffmpeg.args(3).back());
    EXPECT_TRUE(std::filesystem::exists(render.request.out));
    // The temporary name ffmpeg wrote no longer exists; the montage now has the requested name.
    EXPECT_FALSE(std::filesystem::exists(render.ffmpeg.args(3).back()));
    EXPECT_EQ(test::read_file(work + "/list.txt"),
              "file '" + work + "/seg_0000.ts'\nfile '" + work + "/seg_0001.ts'\n");
    // Two progress events, one per kept span.
    EXPECT_EQ(render.sink.events().size(), 2u);
}

TEST(RenderJob, TransitionChoosesFadesAndJoiner) {
    struct Case {
        const char* transition;
        bool fades;
        bool crossfade;
    };
    // Names match exactly and case matters. Only fade adds fades to the segments, and only
    // crossfade joins by crossfade. Anything else, including the empty name, cuts without fades.
    const Case cases[] = {
        {"fade", true, false}, {"Fade", false, false}, {"none", false, false},
        {"crossfade", false, true}, {"Crossfade", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        // Only an average rate is given, so no nominal rate is needed.
        FakeRender render("avg_frame_rate=30/1\n");
        render.request.transition = c.transition;
        // A crossfade of two 2.5 s segments by 0.4 s lasts 2.5 + 2.5 - 0.4 = 4.6 s, so the montage
        // report is set to that.
        if (c.crossfade) render.montage_seconds = 4.6;
        ASSERT_TRUE(render.run().ok()) << c.transition;
        const std::string work = render.request.tmp_dir;
        const auto first = render.ffmpeg.args(1);
        ASSERT_EQ(first.size(), 35u) << c.transition;
        EXPECT_EQ(first[11], segment_filters(kScale30, c.fades, 0.4, 5).video) << c.transition;
        EXPECT_EQ(first[29], segment_filters(kScale30, c.fades, 0.4, 5).audio) << c.transition;
        ASSERT_EQ(render.ffmpeg.runs(), 3) << c.transition;
        // The rate, the source, one probe per segment, the written montage.
        EXPECT_EQ(render.ffprobe.runs(), 5) << c.transition;
        const auto join = output_as(render.ffmpeg.args(3), render.request.out);
        if (c.crossfade) {
            const std::vector<SegmentReport> reports(2, segment_of(2.5));
            EXPECT_EQ(join, crossfade_args({work + "/pictures_even.txt", work + "/pictures_odd.txt"},
                                           {work + "/seg_0000.ts", work + "/seg_0001.ts"}, reports,
                                           crossfade_graph(reports, 0.4), kX264, render.request.out));
        } else {
            EXPECT_EQ(join, concat_args(work + "/list.txt", render.request.out)) << c.transition;
        }
    }
}

TEST(RenderJob, CrossfadeJoinUsesTheProbedSegmentDurations) {
    FakeRender render("avg_frame_rate=60000/1001\n", 0, segment_json("\"2.5\""));
    render.request.transition = "crossfade";
    render.request.transition_dur = 1.5;
    render.request.encoder = "h264_nvenc";
    render.request.preset = "shorts-1080x1920";
    // The 1.5 s fade is below 0.9 x 2.5 = 2.25 and is kept, so the montage lasts 2.5 + 2.5 - 1.5 =
    // 3.5 s.
    render.montage_seconds = 3.5;
    ASSERT_TRUE(render.run().ok());
    const std::string work = render.request.tmp_dir;
    // 60000/1001 is about 59.94, which rounds to 60, and the shorts preset makes the frame
    // upright.
    const std::string scale60 =
        "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:-1:-1:color=black,setsar=1,fps=60";
    ASSERT_EQ(render.ffmpeg.runs(), 3);
    EXPECT_EQ(output_as(render.ffmpeg.args(1), work + "/seg_0000.ts"),
              segment_args("/v/source.mp4", {0, 5}, segment_filters(scale60, false, 1.5, 5), kNvenc,
                           work + "/seg_0000.ts"));
    ASSERT_EQ(render.ffprobe.runs(), 5);
    // The segment probes use the builder's argument list exactly.
    EXPECT_EQ(render.ffprobe.args(3), segment_probe_args(work + "/seg_0000.ts"));
    EXPECT_EQ(render.ffprobe.args(4), segment_probe_args(work + "/seg_0001.ts"));
    const std::vector<SegmentReport> reports(2, segment_of(2.5));
    EXPECT_EQ(output_as(render.ffmpeg.args(3), render.request.out),
              crossfade_args({work + "/pictures_even.txt", work + "/pictures_odd.txt"},
                             {work + "/seg_0000.ts", work + "/seg_0001.ts"}, reports, crossfade_graph(reports, 1.5),
                             kNvenc, render.request.out));
    // A crossfade writes no copy list.
    EXPECT_FALSE(std::filesystem::exists(work + "/list.txt"));
}

TEST(RenderJob, ProbedRateSetsTheSegmentRate) {
    struct Case {
        std::string probe_out;
        int probe_fail;
        std::string fps;
    };
    // A zero average falls back to the nominal rate, 30000/1001 rounds to 30, and 144 is held at
    // 60. 3/10 rounds to 0 and is passed on. No answer, or a failing probe, leaves the rate
    // unknown, which gives 60.
    const Case cases[] = {
        {"avg_frame_rate=0/0\nr_frame_rate=25/1\n", 0, "fps=25"},
        {"avg_frame_rate=30000/1001\nr_frame_rate=30000/1001\n", 0, "fps=30"},
        {"avg_frame_rate=144/1\n", 0, "fps=60"},
        {"avg_frame_rate=3/10\n", 0, "fps=0"},
        {"", 0, "fps=60"},
        {"avg_frame_rate=25/1\n", 1, "fps=60"},
    };
    for (const Case& c : cases) {
        FakeRender render(c.probe_out, c.probe_fail);
        // One clip of 1 s. Its fake segment still reports 2.5 s, and so does the montage.
        render.request.clips = {{0, 1}};
        render.montage_seconds = 2.5;
        ASSERT_TRUE(render.run().ok()) << c.probe_out;
        // Entry 11 is the video filter text, right after -vf.
        const std::string vf = render.ffmpeg.args(1)[11];
        EXPECT_TRUE(vf.ends_with("," + c.fps + ",format=yuv420p")) << c.probe_out << " gave " << vf;
    }
    // A probe that cannot start leaves the rate unknown too, and the written
    // montage unchecked: cuts are joined without the segments' lengths.
    // Only a crossfade needs them, and fails before its join.
    for (const char* transition : {"none", "crossfade"}) {
        FakeRender render;
        // Set after the FakeRender's own variable, so this one is in force during the run.
        EnvOverride missing("FFPROBE_PATH", render.dir.file("no-ffprobe"));
        render.request.clips = {{0, 1}, {2, 3}};
        render.request.transition = transition;
        const Status done = render.run();
        // With no probe the rate is unknown and falls back to 60.
        EXPECT_TRUE(render.ffmpeg.args(1)[11].ends_with(",fps=60,format=yuv420p")) << transition;
        if (std::string(transition) == "none") {
            ASSERT_TRUE(done.ok()) << done.message();
            ASSERT_EQ(render.ffmpeg.runs(), 3);
            EXPECT_EQ(output_as(render.ffmpeg.args(3), render.request.out),
                      concat_args(render.request.tmp_dir + "/list.txt", render.request.out));
            EXPECT_EQ(render.ffprobe.runs(), 0) << "the fake ffprobe beside it is not asked";
        } else {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.message(), "Failed to spawn \"" + render.dir.file("no-ffprobe") +
                                          "\": No such file or directory (os error 2)");
            // Both segments are rendered before the crossfade's first segment probe fails to
            // start.
            EXPECT_EQ(render.ffmpeg.runs(), 2) << "no join";
        }
    }
}

TEST(RenderJob, SourceThatLooksLikeAnOptionIsProbedAsAFile) {
    FakeRender render;
    render.request.source = "-h.mp4";
    ASSERT_TRUE(render.run().ok());
    // The probe gets ./ in front of a source that begins with a dash.
    EXPECT_EQ(render.ffprobe.args(1).back(), "./-h.mp4");
    EXPECT_EQ(render.ffmpeg.args(1)[7], "-h.mp4") << "after -i it is already a file";
}

TEST(RenderJob, WorkFolderIsMadeWithItsParentsOrReported) {
    {
        FakeRender render;
        // The work folder and its three missing parents are all made.
        render.request.tmp_dir = render.dir.file("a/b/c/_segs");
        ASSERT_TRUE(render.run().ok());
        EXPECT_TRUE(std::filesystem::is_directory(render.dir.file("a/b/c/_segs")));
        EXPECT_TRUE(is_temporary_of(render.ffmpeg.args(1).back(), render.dir.file("a/b/c/_segs/seg_0000.ts")));
    }
    {
        FakeRender render;
        test::write_file(render.dir.file("plain"), "x");
        // A plain file stands in the path, so the system's Not a directory error and number are
        // reported before any ffmpeg run.
        render.request.tmp_dir = render.dir.file("plain/_segs");
        const Status done = render.run();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(),
                  "render_montage: failed to create " + render.dir.file("plain/_segs") + ": Not a directory (os error 20)");
        EXPECT_EQ(render.ffmpeg.runs(), 0);
    }
    {
        FakeRender render;
        test::write_file(render.dir.file("plain"), "x");
        // The work folder is itself a plain file. Only the message's start is fixed, since the
        // system's text after it may vary.
        render.request.tmp_dir = render.dir.file("plain");
        const Status done = render.run();
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message().rfind("render_montage: failed to create " + render.dir.file("plain") + ": ", 0), 0u)
            << done.message();
        EXPECT_EQ(render.ffmpeg.runs(), 0);
    }
}

// Changes the process's current folder until scope end.
class CurrentDir {
public:
    // Saves the current folder before changing it, so the destructor can go back.
    explicit CurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Restores the saved folder, so later tests are not run from the changed one.
    ~CurrentDir() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(RenderJob, RelativeWorkFolderIsInsideTheCurrentFolder) {
    FakeRender render;
    render.request.tmp_dir = "segs";
    // The scratch path is made canonical before it becomes the current folder, so it compares
    // equal to paths the job builds from the current folder.
    const std::filesystem::path cwd = std::filesystem::canonical(render.dir.path());
    CurrentDir here(cwd);
    ASSERT_TRUE(render.run().ok());
    EXPECT_TRUE(std::filesystem::is_directory(cwd / "segs"));
    // The relative work folder is resolved against the current folder, so the first segment lands
    // in cwd/segs.
    EXPECT_TRUE(is_temporary_of(render.ffmpeg.args(1).back(), (cwd / "segs" / "seg_0000.ts").string()));
}

TEST(RenderJob, CurrentFolderThatIsGoneIsReported) {
    FakeRender render;
    render.request.tmp_dir = "segs";
    const std::filesystem::path gone = render.dir.path() / "gone";
    std::filesystem::create_directory(gone);
    CurrentDir here(gone);
    // The folder is removed while it is still current, so asking for the current folder fails.
    std::filesystem::remove(gone);
    const Status done = render.run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "render_montage: cannot resolve current dir: No such file or directory (os error 2)");
    // The job stops before any ffmpeg run.
    EXPECT_EQ(render.ffmpeg.runs(), 0);
}

TEST(RenderJob, SecondRenderWithFewerClipsListsOnlyItsOwnSegments) {
    FakeRender render;
    render.request.clips = {{0, 1}, {1, 2}, {2, 3}};
    render.montage_seconds = 7.5;
    ASSERT_TRUE(render.run().ok());
    const std::string work = render.request.tmp_dir;
    // A leftover third segment in the folder, as a longer earlier render would leave it.
    test::write_file(work + "/seg_0002.ts", "left from the first render");
    render.request.clips = {{0, 1}};
    render.montage_seconds = 2.5;
    ASSERT_TRUE(render.run().ok());
    // The list names only this render's segment; the old file is left in place but never listed.
    EXPECT_EQ(test::read_file(work + "/list.txt"), "file '" + work + "/seg_0000.ts'\n");
    EXPECT_TRUE(std::filesystem::exists(work + "/seg_0002.ts"));
}

TEST(RenderJob, OutputThatIsTheSourceOrInsideTheWorkFolderIsRefusedBeforeAnyTool) {
    struct Case {
        const char* what;
        std::string (*out)(const FakeRender&);
        bool source;  // refused as the source, else as inside the work folder
    };
    // The source is recognised by the file itself, not its spelling: a relative name, a path
    // through .., a symbolic link and a hard link all count. The work folder covers itself and
    // everything below it, however the path reaches it.
    const Case cases[] = {
        {"the source", [](const FakeRender& r) { return r.request.source; }, true},
        {"another spelling", [](const FakeRender& r) { return r.dir.file("./x/../source.mp4"); }, true},
        {"a link to it", [](const FakeRender& r) { return r.dir.file("link.mp4"); }, true},
        {"a hard link to it", [](const FakeRender& r) { return r.dir.file("hard.mp4"); }, true},
        {"a relative spelling", [](const FakeRender&) { return std::string("source.mp4"); }, true},
        {"in the work folder", [](const FakeRender& r) { return r.request.tmp_dir + "/montage.mp4"; }, false},
        {"a segment", [](const FakeRender& r) { return r.request.tmp_dir + "/seg_0000.ts"; }, false},
        {"the work folder", [](const FakeRender& r) { return r.request.tmp_dir; }, false},
        {"below it", [](const FakeRender& r) { return r.request.tmp_dir + "/a/b.mp4"; }, false},
        {"through a link to it", [](const FakeRender& r) { return r.dir.file("segs-link/m.mp4"); }, false},
        {"through ..", [](const FakeRender& r) { return r.dir.file("work/x/../_segs/m.mp4"); }, false},
    };
    for (const Case& c : cases) {
        FakeRender render;
        render.request.source = render.dir.file("source.mp4");
        test::write_file(render.request.source, "the only copy");
        // A symbolic link and a hard link to the source, and a link to the work folder, give the
        // other spellings.
        std::filesystem::create_symlink(render.request.source, render.dir.file("link.mp4"));
        std::filesystem::create_hard_link(render.request.source, render.dir.file("hard.mp4"));
        std::filesystem::create_directories(render.request.tmp_dir);
        // x must exist for a path through x/.. to resolve.
        std::filesystem::create_directory(render.dir.file("x"));
        std::filesystem::create_directory_symlink(render.request.tmp_dir, render.dir.file("segs-link"));
        render.request.out = c.out(render);
        // Relative outputs are read against the scratch folder.
        CurrentDir here(render.dir.path());
        const Status done = render.run();
        ASSERT_FALSE(done.ok()) << c.what;
        // The refusal repeats the output as it was given, not as it resolved.
        const std::string want = c.source ? "render_montage: the output " + render.request.out +
                                                " is the source video; choose another file"
                                          : "render_montage: the output " + render.request.out +
                                                " lies inside the work folder " + render.request.tmp_dir +
                                                "; choose another place";
        EXPECT_EQ(done.message(), want) << c.what;
        // The refusal comes before any probe or ffmpeg run, and the source keeps its content.
        EXPECT_EQ(render.ffprobe.runs() + render.ffmpeg.runs(), 0) << c.what;
        EXPECT_EQ(test::read_file(render.request.source), "the only copy") << c.what;
    }
    // Beside the work folder, or in one whose name only begins the same.
    for (const char* out : {"work/montage.mp4", "work/_segs2/m.mp4", "copy.mp4"}) {
        FakeRender render;
        // A folder beside _segs, or one whose name only starts like it, is not inside the work
        // folder, so whole folder names are compared, not text prefixes.
        std::filesystem::create_directories(std::filesystem::path(render.dir.file(out)).parent_path());
        render.request.source = render.dir.file("source.mp4");
        test::write_file(render.request.source, "the only copy");
        render.request.out = render.dir.file(out);
        EXPECT_TRUE(render.run().ok()) << out;
    }
}

TEST(RenderJob, SecondRenderInTheSameWorkFolderIsRefusedWhileTheFirstRuns) {
    FakeRender first;
    // The first render's segment run waits for the gate file.
    const std::string started = first.dir.file("started"), gate = first.dir.file("gate");
    const std::string slow = first.dir.file("slow-ffmpeg");
    // The slow ffmpeg marks that it has started, waits for the gate file, then runs the recording
    // ffmpeg with the same arguments.
    test::write_script(slow, "#!/bin/sh\ntouch '" + started + "'\nwhile [ ! -f '" + gate +
                                 "' ]; do sleep 0.02; done\nexec '" + first.ffmpeg.path + "' \"$@\"\n");
    std::future<Status> running;
    {
        EnvOverride env("FFMPEG_PATH", slow);
        // The first render runs on another thread. The override lasts until the started mark
        // appears, so the first segment run is sure to use the slow ffmpeg.
        running = std::async(std::launch::async, [&] { return first.run(); });
        while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The same folder under other spellings; the second render runs nothing.
    FakeRender second;
    // A link to the first render's folder, for a third spelling.
    std::filesystem::create_directory_symlink(first.request.tmp_dir, second.dir.file("link"));
    // The plain path, the path with /. and the link all name one folder.
    for (const std::string& folder : {first.request.tmp_dir, first.request.tmp_dir + "/.", second.dir.file("link")}) {
        second.request.tmp_dir = folder;
        const Status refused = second.run();
        ASSERT_FALSE(refused.ok()) << folder;
        // The refusal names the folder as it was given.
        EXPECT_EQ(refused.message(), "render_montage: another render is running in the work folder " + folder +
                                         "; wait until it has finished");
        EXPECT_EQ(second.ffprobe.runs() + second.ffmpeg.runs(), 0) << folder;
    }
    // Another work folder is free.
    second.request.tmp_dir = second.dir.file("own/_segs");
    // A render in another folder runs to its end while the first one still waits.
    EXPECT_TRUE(second.run().ok());

    // Opening the gate lets the first render finish, and its list shows both of its own segments.
    test::write_file(gate, "");
    const Status done = running.get();
    EXPECT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(test::read_file(first.request.tmp_dir + "/list.txt"),
              "file '" + first.request.tmp_dir + "/seg_0000.ts'\nfile '" + first.request.tmp_dir + "/seg_0001.ts'\n");
    // Once it has ended, the folder takes the next render.
    second.request.tmp_dir = first.request.tmp_dir;
    // The lock on the folder ends with the render that held it.
    EXPECT_TRUE(second.run().ok());
}

TEST(RenderJob, SpansAreKeptToTheSourcesFrames) {
    // A source of 4 s at 25 frames per second: its last frame shows from
    // 3.96 s to 4 s. A span that starts within it starts just before it.
    struct Case {
        std::vector<ClipSpan> spans;
        double duration;
        double rate;
        std::vector<ClipArg> want;  // start and end of each kept span
    };
    // At 25 a second, the last frame starts at 4 - 1/25 = 3.96 s. Spans are cut to end at the
    // source's length. The start of 3.99 moves back to 3.96.
    const Case cases[] = {
        {{{0, 1}, {3, 0.5}}, 4, 25, {{0, 1}, {3, 3.5}}},            // inside
        {{{3, 2}, {3.5, 10}}, 4, 25, {{3, 4}, {3.5, 4}}},           // cut at the end
        {{{3.95, 1}}, 4, 25, {{3.95, 4}}},                          // into the last frame
        {{{3.96, 1}, {3.99, 1}}, 4, 25, {{3.96, 4}, {3.96, 4}}},    // within the last frame
        {{{4, 1}, {4.01, 1}, {9, 1}}, 4, 25, {}},                   // after it
        {{{0, 0.04}}, 0.04, 25, {{0, 0.04}}},                       // a source of one frame
        {{{0.01, 1}}, 0.04, 25, {{0, 0.04}}},
        {{{3.99, 1}}, 4, 0, {{3.99, 4}}},                           // rate unknown: the length counts
        {{{5, 1}}, 0, 25, {{5, 6}}},                                // length unknown: as asked
        {{{5, 1}}, kNaN, 25, {{5, 6}}},
        {{{5, 1}}, kInf, 25, {{5, 6}}},
    };
    for (const Case& c : cases) {
        const auto kept = spans_inside_source(c.spans, c.duration, c.rate);
        ASSERT_EQ(kept.size(), c.want.size()) << c.duration << " " << c.spans.front().start;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Cases are named by each span's start.
            const std::string what = std::to_string(c.spans[i].start);
            // Moved back by at most the rounding margin of 1 ms.
            EXPECT_LE(kept[i].start, c.want[i].start) << what;
            // 0.0011 leaves a little room beyond the 1 ms margin for floating-point error.
            EXPECT_GE(kept[i].start, c.want[i].start - 0.0011) << what;
            // The end stays where it was wanted, within 1e-9, even when the start moves back.
            EXPECT_NEAR(kept[i].start + kept[i].duration, c.want[i].end, 1e-9) << what;
            EXPECT_GT(kept[i].duration, 0) << what;
        }
    }
}

// ---------------------------------------------------------------- the command

TEST(RenderCommand, FirstBadKeyInOrderRefusesWithoutRunningATool) {
    ScratchDir dir;
    CountingTool ffmpeg(dir, "ffmpeg");
    CountingTool ffprobe(dir, "ffprobe");
    EnvOverride ffmpeg_env("FFMPEG_PATH", ffmpeg.path);
    // The recording tools are in place so any run would be counted, and none may happen.
    EnvOverride ffprobe_env("FFPROBE_PATH", ffprobe.path);
    struct Case {
        const char* args;
        std::string want;
    };
    // Keys are checked in a fixed order: source, clips, out, preset, encoder, tmpDir, transition,
    // transitionDur. The first missing or mistyped key is the answer even when later ones are also
    // wrong, and each error names its key. A clips error carries the list reader's own text. The
    // encoder may be absent or null.
    const Case cases[] = {
        {R"({})", "invalid args `source` for command `render_montage`: command render_montage missing required key source"},
        {R"({"source": 5, "clips": 3})", "invalid args `source` for command `render_montage`: invalid type: integer `5`, expected a string"},
        {R"({"source": "s"})", "invalid args `clips` for command `render_montage`: command render_montage missing required key clips"},
        {R"({"source": "s", "clips": [[1, 2, 3]]})", "invalid args `clips` for command `render_montage`: invalid length 3, expected fewer elements in array"},
        {R"({"source": "s", "clips": [[1]]})", "invalid args `clips` for command `render_montage`: invalid length 1, expected struct ClipArg with 2 elements"},
        {R"({"source": "s", "clips": ["0-5"]})", "invalid args `clips` for command `render_montage`: invalid type: string \"0-5\", expected struct ClipArg"},
        {R"({"source": "s", "clips": [{"end": 2}]})", "invalid args `clips` for command `render_montage`: missing field `start`"},
        {R"({"source": "s", "clips": {}})", "invalid args `clips` for command `render_montage`: invalid type: map, expected a sequence"},
        {R"({"source": "s", "clips": [], "preset": 1})", "invalid args `out` for command `render_montage`: command render_montage missing required key out"},
        {R"({"source": "s", "clips": [], "out": "o"})", "invalid args `preset` for command `render_montage`: command render_montage missing required key preset"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "encoder": 264})", "invalid args `encoder` for command `render_montage`: invalid type: integer `264`, expected a string"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "encoder": null})", "invalid args `tmpDir` for command `render_montage`: command render_montage missing required key tmpDir"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "tmpDir": "t"})", "invalid args `transition` for command `render_montage`: command render_montage missing required key transition"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "tmpDir": "t", "transition": "none"})", "invalid args `transitionDur` for command `render_montage`: command render_montage missing required key transitionDur"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "tmpDir": "t", "transition": "none", "transitionDur": "0.4"})", "invalid args `transitionDur` for command `render_montage`: invalid type: string \"0.4\", expected f64"},
        {R"({"source": "s", "clips": [], "out": "o", "preset": "p", "tmpDir": "t", "transition": null, "transitionDur": 0.4})", "invalid args `transition` for command `render_montage`: invalid type: null, expected a string"},
        // Everything reads: the job refuses the empty list, still before any tool.
        {R"({"source": "s", "clips": [[4, 4]], "out": "o", "preset": "p", "tmpDir": "t", "transition": "none", "transitionDur": 1})", "render_montage: no clips with positive duration to render"},
    };
    // The app handle the command runs with.
    test::TestApp app;
    for (const Case& c : cases) {
        const Reply reply = render_montage_command(json::parse(c.args), app.handle);
        EXPECT_EQ(test::failure_text(reply), c.want) << c.args;
    }
    EXPECT_EQ(ffprobe.runs(), 0);
    EXPECT_EQ(ffmpeg.runs(), 0);
}

TEST(RenderCommand, AnswersNullAndTheDefaultEncoderIsLibx264) {
    // No encoder key, null, and libx264 all give x264; only h264_nvenc changes it.
    for (const char* encoder : {R"(,"encoder":null)", "", R"(,"encoder":"libx264")", R"(,"encoder":"h264_nvenc")"}) {
        FakeRender render;
        // The command runs the job directly rather than through run(), so the montage report of
        // the one 2.5 s segment is written here.
        render.ffprobe.report_video_of(2.5);
        test::TestApp app;
        const json args = json::parse(std::string(R"({"source":"/v/source.mp4","clips":[[0,1]],"out":")") +
                                      render.request.out + R"(","preset":"youtube-1080p")" + encoder + R"(,"tmpDir":")" +
                                      render.request.tmp_dir + R"(","transition":"none","transitionDur":0.4})");
        const Reply reply = render_montage_command(args, app.handle);
        ASSERT_TRUE(reply.ok) << reply.json;
        // A successful render answers with JSON null.
        EXPECT_EQ(reply.json, "null");
        const auto first = render.ffmpeg.args(1);
        const bool nvenc = std::string(encoder).find("nvenc") != std::string::npos;
        // Entry 13 is the encoder's name, after -c:v at entry 12.
        EXPECT_EQ(first[13], nvenc ? "h264_nvenc" : "libx264") << encoder;
        EXPECT_EQ(first.size(), nvenc ? 43u : 35u) << encoder;
    }
}

TEST(RenderCommand, JobFailureIsTheAnswer) {
    FakeRender render;
    test::TestApp app;
    // ffmpeg cannot start, so the first segment fails, and the command's answer is that message
    // unchanged.
    EnvOverride missing("FFMPEG_PATH", render.dir.file("no-ffmpeg"));
    const json args = {{"source", "/v/source.mp4"}, {"clips", json::array({json::array({0, 1})})},
                       {"out", render.request.out}, {"preset", "p"}, {"tmpDir", render.request.tmp_dir},
                       {"transition", "fade"}, {"transitionDur", 0.4}};
    EXPECT_EQ(test::failure_text(render_montage_command(args, app.handle)),
              "Failed to spawn \"" + render.dir.file("no-ffmpeg") + "\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vls
