/*
 * Tests how ffprobe output becomes video facts: the strict decimal and frame-rate parsers, the
 * JSON form of VideoInfo, the probe_video command and probe_media. Each command case runs a
 * FakeTool script that prints a prepared report and records its arguments. EnvOverride points
 * FFPROBE_PATH at that script for one loop iteration only. Other tests call /usr/bin/ffprobe
 * directly on small files that test::sample_media() makes once per test run with the real ffmpeg.
 * Helpers build the reports and the expected replies as raw JSON text, so each case fixes exact
 * bytes rather than parsed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "media/commands.hpp"
#include "media/probe.hpp"
#include "media_support.hpp"

namespace vls {
namespace {

using test::EnvOverride;
using test::ScratchDir;

// Infinity is both a parser result ("inf", or "1e400" overflowing) and a VideoInfo value that the
// JSON writer turns into null.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One parser input and what it must give; the same shape serves parse_decimal and
// parse_frame_rate, so both share expect_number.
struct NumberCase {
    const char* text;
    std::optional<double> want;  // nullopt: no value; NaN: a NaN
};

// ASSERT_EQ on presence returns from this helper only, before *got could be read from an empty
// optional; the calling loop goes on to the next case.
void expect_number(const std::optional<double>& got, const NumberCase& c) {
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (!got) return;
    // NaN never equals itself, so a NaN expectation is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(*c.want)) {
        EXPECT_TRUE(std::isnan(*got)) << '"' << c.text << "\" gave " << *got;
    } else {
        EXPECT_EQ(*got, *c.want) << '"' << c.text << '"';
        // Needed because -0.0 == 0.0 is true: for "-0" the value check alone would pass on +0.0,
        // and only signbit tells them apart.
        EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << '"' << c.text << '"';
    }
}

// The accepted syntax is an optional sign, digits with an optional point on either side ("5." and
// ".5"), an optional exponent, and inf, infinity or nan in any case. Overflow gives infinity
// ("1e400") and underflow gives 0 ("1e-400") instead of failing. Surrounding blanks, hex,
// "nan(1)", digit separators and a doubled sign give no value.
TEST(ParseDecimal, ReadsTheDecimalSyntaxOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NumberCase cases[] = {
        {"12.500000", 12.5},  {"12", 12.0},         {"-1.5e2", -150.0},  {"+3", 3.0},        {"1E3", 1000.0},
        {"2.5e-5", 2.5e-5},   {".5", 0.5},          {"5.", 5.0},         {"-0", -0.0},       {"1e+2", 100.0},
        {"inf", kInf},        {"INF", kInf},        {"-Infinity", -kInf}, {"+inf", kInf},    {"nan", nan},
        {"NaN", nan},         {"1e400", kInf},      {"-1e400", -kInf},   {"1e-400", 0.0},    {"0.0000001", 1e-7},
        {"", std::nullopt},   {" 1", std::nullopt}, {"1 ", std::nullopt}, {"N/A", std::nullopt},
        {".", std::nullopt},  {"-", std::nullopt},  {"1e", std::nullopt}, {"1e+", std::nullopt},
        {"e5", std::nullopt}, {"1.2.3", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
        {"infin", std::nullopt}, {"1_000", std::nullopt}, {"--1", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const NumberCase& c : cases) expect_number(parse_decimal(c.text), c);
}

// The text is split at its first slash and each side is trimmed, including Unicode spaces. Each
// side is read as a decimal, then the two are divided: "120/2" gives 60 and "1e1/2" gives 5. Text
// after a second slash is dropped, so "30/1/x" still gives 30. A zero denominator in any spelling
// ("0", "-0", "0.0") gives no value, while a NaN denominator passes through and gives NaN.
TEST(ParseFrameRate, DividesTrimmedSides) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const NumberCase cases[] = {
        {"30/1", 30.0},
        {"30000/1001", 30000.0 / 1001.0},
        {"60/1", 60.0},
        {"120/2", 60.0},
        {" 30 / 1 ", 30.0},
        {"\t25/1\n", 25.0},
        {"\u00a030/1\u3000", 30.0},  // no-break and ideographic spaces are trimmed too
        {"30/1/5", 30.0},            // anything after a second slash is ignored
        {"30/1/x", 30.0},
        {"-30/1", -30.0},
        {"1e1/2", 5.0},
        {".5/1", 0.5},
        {"0/1", 0.0},
        {"inf/1", kInf},
        {"30/nan", nan},             // not a number is not zero
        {"30", std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/1", std::nullopt},
        {"30/", std::nullopt},
        {"30/0", std::nullopt},
        {"30/-0", std::nullopt},
        {"0/0", std::nullopt},
        {"30/0.0", std::nullopt},
        {"a/1", std::nullopt},
        {"30/1x", std::nullopt},
        {"3 0/1", std::nullopt},
    };
    for (const NumberCase& c : cases) expect_number(parse_frame_rate(c.text), c);
}

// Members come in a fixed order. Whole doubles keep a fraction ("12.0"), and 30000/1001 prints as
// 29.97002997002997, its shortest round-trip form.
TEST(VideoInfoJson, FieldsInOrderFloatsKeepAFraction) {
    VideoInfo info{1920, 1080, 12.0, 30000.0 / 1001.0, "h264", true, false};
    EXPECT_EQ(video_info_json(info),
              R"({"width":1920,"height":1080,"duration":12.0,"fps":29.97002997002997,"vcodec":"h264","hasAudio":true,"vfr":false})");
    // Edge values: the largest 32-bit width, infinite duration and NaN fps both written as null,
    // and a codec name whose quote and backslash must be escaped.
    VideoInfo odd{4294967295u, 0, kInf, std::nan(""), "a\"b\\c", false, true};
    EXPECT_EQ(video_info_json(odd),
              R"({"width":4294967295,"height":0,"duration":null,"fps":null,"vcodec":"a\"b\\c","hasAudio":false,"vfr":true})");
}

// One stream object of a report with the given members (JSON text inside
// the braces).
std::string report(const std::string& streams, const std::string& format = R"({"duration":"12.500000"})") {
    // The format part is raw text, so cases can pass a non-object or a number-valued duration to
    // see how the reader treats it.
    return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

// Average and nominal rate texts are equal here, so a report built from it expects vfr false and
// fps 30.
const std::string kVideo =
    R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"30/1","r_frame_rate":"30/1"})";

// A video stream with fixed codec and size whose rate members, or anything else, come from the
// caller.
std::string video_with(const std::string& members) {
    return R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)" + members + "}";
}

// Numbers are passed as text so a case states the exact reply bytes, such as "null" for an
// infinite duration or "29.97002997002997".
std::string answer(const std::string& width, const std::string& height, const std::string& duration,
                   const std::string& fps, const std::string& vcodec, bool audio, bool vfr) {
    return R"({"width":)" + width + R"(,"height":)" + height + R"(,"duration":)" + duration + R"(,"fps":)" + fps +
           R"(,"vcodec":")" + vcodec + R"(","hasAudio":)" + (audio ? "true" : "false") +
           R"(,"vfr":)" + (vfr ? "true" : "false") + "}";
}

// The cases set these rules for the reply: width and height count only as JSON integers (1920.0,
// "1920" and 1e3 give 0, and so does -5). fps comes from the average rate when it parses above 0,
// otherwise from the nominal rate whatever its sign. vfr compares the rate texts, not their
// values: "60/1" against "120/2" is variable. A format duration is read only from a strictly
// formed string. The first video stream gives the picture facts, and an audio stream in any
// position sets hasAudio.
TEST(ProbeVideo, ReadsTheReportOfAFakeProbe) {
    // The space, apostrophe and quotes check that the path reaches ffprobe as one unchanged
    // argument and that the reply text is unaffected.
    const std::string media = "/media/my clip's \"name\".mp4";
    struct Case {
        const char* name;
        std::string report;
        std::string want;  // the JSON answer
    };
    const Case cases[] = {
        {"plain", report(kVideo), answer("1920", "1080", "12.5", "30.0", "h264", false, false)},
        {"width with a fraction", report(R"({"codec_type":"video","width":1920.0,"height":1080})"),
         answer("0", "1080", "12.5", "0.0", "", false, false)},
        {"negative and oversized sizes", report(R"({"codec_type":"video","width":-5,"height":4294967301})"),
         answer("0", "5", "12.5", "0.0", "", false, false)},
        {"sizes as text", report(R"({"codec_type":"video","width":"1920","height":1e3})"),
         answer("0", "0", "12.5", "0.0", "", false, false)},
        {"average 0/0", report(video_with(R"("avg_frame_rate":"0/0","r_frame_rate":"30/1")")),
         answer("1920", "1080", "12.5", "30.0", "h264", false, true)},
        {"ntsc", report(video_with(R"("avg_frame_rate":"30000/1001","r_frame_rate":"30000/1001")")),
         answer("1920", "1080", "12.5", "29.97002997002997", "h264", false, false)},
        {"average missing", report(video_with(R"("r_frame_rate":"25/1")")),
         answer("1920", "1080", "12.5", "25.0", "h264", false, true)},
        {"both rates missing", report(video_with(R"("codec_long_name":"x")")),
         answer("1920", "1080", "12.5", "0.0", "h264", false, false)},
        {"negative average", report(video_with(R"("avg_frame_rate":"-30/1","r_frame_rate":"0/1")")),
         answer("1920", "1080", "12.5", "0.0", "h264", false, true)},
        {"nominal used whatever it is", report(video_with(R"("avg_frame_rate":"0/0","r_frame_rate":"-24/1")")),
         answer("1920", "1080", "12.5", "-24.0", "h264", false, true)},
        {"rate as a number counts as missing", report(video_with(R"("avg_frame_rate":30,"r_frame_rate":"30/1")")),
         answer("1920", "1080", "12.5", "30.0", "h264", false, true)},
        {"texts compared, not rates", report(video_with(R"("avg_frame_rate":"60/1","r_frame_rate":"120/2")")),
         answer("1920", "1080", "12.5", "60.0", "h264", false, true)},
        {"empty average text", report(video_with(R"("avg_frame_rate":"","r_frame_rate":"30/1")")),
         answer("1920", "1080", "12.5", "30.0", "h264", false, false)},
        {"duration with a blank", report(kVideo, R"({"duration":" 12.5"})"),
         answer("1920", "1080", "0.0", "30.0", "h264", false, false)},
        {"duration N/A", report(kVideo, R"({"duration":"N/A"})"),
         answer("1920", "1080", "0.0", "30.0", "h264", false, false)},
        {"duration inf", report(kVideo, R"({"duration":"inf"})"),
         answer("1920", "1080", "null", "30.0", "h264", false, false)},
        {"duration as a number", report(kVideo, R"({"duration":12.5})"),
         answer("1920", "1080", "0.0", "30.0", "h264", false, false)},
        {"format not an object", report(kVideo, R"("12.5")"),
         answer("1920", "1080", "0.0", "30.0", "h264", false, false)},
        {"no format", R"({"streams":[)" + kVideo + "]}", answer("1920", "1080", "0.0", "30.0", "h264", false, false)},
        {"audio before the video", report(R"({"codec_type":"audio","width":7},)" + kVideo),
         answer("1920", "1080", "12.5", "30.0", "h264", true, false)},
        {"audio after the video", report(kVideo + R"(,{"codec_type":"audio"})"),
         answer("1920", "1080", "12.5", "30.0", "h264", true, false)},
        {"first video wins",
         report(kVideo + R"(,{"codec_type":"video","codec_name":"vp9","width":32,"height":24,"r_frame_rate":"10/1"})"),
         answer("1920", "1080", "12.5", "30.0", "h264", false, false)},
        {"entries that are not objects are passed over",
         report(R"(5,"video",["codec_type","video"],{"codec_type":"data"},)" + kVideo),
         answer("1920", "1080", "12.5", "30.0", "h264", false, false)},
        {"codec name not a string", report(R"({"codec_type":"video","codec_name":264,"width":2,"height":2})"),
         answer("2", "2", "12.5", "0.0", "", false, false)},
        {"codec name escaped", report(R"({"codec_type":"video","codec_name":"h\"2\\64"})"),
         answer("0", "0", "12.5", "0.0", "h\\\"2\\\\64", false, false)},
        {"white space around the report", "\n\t " + report(kVideo) + "\n\n",
         answer("1920", "1080", "12.5", "30.0", "h264", false, false)},
    };
    ScratchDir dir;
    test::TestApp app;
    for (const Case& c : cases) {
        // Every case writes the same script and record files in dir, so each case reads back only
        // its own run's arguments.
        test::FakeTool probe(dir, "ffprobe", c.report);
        EnvOverride env("FFPROBE_PATH", probe.path);
        const Reply reply = probe_video_command({{"video", media}}, app.handle);
        EXPECT_TRUE(reply.ok) << c.name << ": " << reply.json;
        EXPECT_EQ(reply.json, c.want) << c.name;
        // The media path ends the list as received, because it starts with '/'; a path starting
        // with '-' is rewritten, as shown further down.
        EXPECT_EQ(probe.args(), (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_streams",
                                                          "-show_format", media}))
            << c.name;
    }
}

// Each failure has its own text. Output that is not one whole JSON value gives "parse ffprobe
// json". JSON with no top-level "streams" array gives "ffprobe: no streams". An array with no
// stream typed exactly "video" names the path. A nonzero exit is reported with its stderr before
// the output is read, even when that output is a valid report. Bytes that are not UTF-8 become
// U+FFFD, one for each byte.
TEST(ProbeVideo, ReportsEachFailureByItsOwnText) {
    const std::string media = "/media/my clip.mp4";
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        int status;
        std::string want;
    };
    const Case cases[] = {
        {"not json", "Input #0, error", "", 0, "parse ffprobe json"},
        {"empty output", "", "", 0, "parse ffprobe json"},
        {"two values", "{} {}", "", 0, "parse ffprobe json"},
        {"cut short", R"({"streams":[)", "", 0, "parse ffprobe json"},
        {"array at the top", R"([{"streams":[]}])", "", 0, "ffprobe: no streams"},
        {"no streams key", R"({"format":{}})", "", 0, "ffprobe: no streams"},
        {"streams not an array", R"({"streams":{"0":{"codec_type":"video"}}})", "", 0, "ffprobe: no streams"},
        {"Streams capitalised", R"({"Streams":[{"codec_type":"video"}]})", "", 0, "ffprobe: no streams"},
        {"no streams at all", R"({"streams":[]})", "", 0, "no video stream in " + media},
        {"only audio", R"({"streams":[{"codec_type":"audio"}]})", "", 0, "no video stream in " + media},
        {"type case matters", R"({"streams":[{"codec_type":"Video"}]})", "", 0, "no video stream in " + media},
        {"failure status, error text kept whole", kVideo, "boom: no such file\n", 1,
         "ffprobe failed: boom: no such file\n"},
        {"failure status, silent", "", "", 1, "ffprobe failed: "},
        {"failure status, bytes that are not text", "", "bad \xff\xfe end", 2,
         "ffprobe failed: bad \xef\xbf\xbd\xef\xbf\xbd end"},
    };
    ScratchDir dir;
    test::TestApp app;
    for (const Case& c : cases) {
        test::FakeTool probe(dir, "ffprobe", c.out, c.err, c.status);
        EnvOverride env("FFPROBE_PATH", probe.path);
        EXPECT_EQ(test::failure_text(probe_video_command({{"video", media}}, app.handle)), c.want) << c.name;
        // probe_media takes the probe path directly, without FFPROBE_PATH, and must fail with the
        // same text the command reply carries.
        const auto direct = probe_media(probe.path, media);
        ASSERT_FALSE(direct.ok()) << c.name;
        EXPECT_EQ(direct.message(), c.want) << c.name;
    }
}

// A path starting with '-' would be read by ffprobe as an option, so it is passed as "./-h";
// messages still quote the path as given.
TEST(ProbeVideo, MediaPathThatLooksLikeAnOptionStaysAFile) {
    ScratchDir dir;
    test::FakeTool probe(dir, "ffprobe", R"({"streams":[]})");
    const auto info = probe_media(probe.path, "-h");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.message(), "no video stream in -h") << "messages name the path as received";
    EXPECT_EQ(probe.args().back(), "./-h");
}

// A missing file, an empty path and a directory all fail to start. The message quotes FFPROBE_PATH
// as set, so the empty case reads "failed to spawn ffprobe ()".
TEST(ProbeVideo, ProbeThatCannotStartNamesTheProbeNotTheVideo) {
    test::TestApp app;
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("ffprobe"));
    const std::string paths[] = {"/no/such/ffprobe", "", dir.file("ffprobe")};
    for (const std::string& path : paths) {
        EnvOverride env("FFPROBE_PATH", path);
        EXPECT_EQ(test::failure_text(probe_video_command({{"video", "/media/clip.mp4"}}, app.handle)),
                  "failed to spawn ffprobe (" + path + ")");
    }
}

// Arguments are checked before anything runs: the key is case-sensitive and must hold a string.
// ran() stays false because the fake writes its record file only when executed.
TEST(ProbeVideo, RefusedArgumentsRunNothing) {
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    const Case cases[] = {
        {nlohmann::json::object(),
         "invalid args `video` for command `probe_video`: command probe_video missing required key video"},
        {{{"Video", "/a.mp4"}},
         "invalid args `video` for command `probe_video`: command probe_video missing required key video"},
        {{{"video", 5}}, "invalid args `video` for command `probe_video`: invalid type: integer `5`, expected a string"},
        {{{"video", nullptr}}, "invalid args `video` for command `probe_video`: invalid type: null, expected a string"},
    };
    ScratchDir dir;
    test::TestApp app;
    // A valid fake, so any run that slipped through would succeed and leave a record.
    test::FakeTool probe(dir, "ffprobe", report(kVideo));
    EnvOverride env("FFPROBE_PATH", probe.path);
    for (const Case& c : cases) {
        EXPECT_EQ(test::failure_text(probe_video_command(c.args, app.handle)), c.want) << c.args.dump();
        EXPECT_FALSE(probe.ran()) << c.args.dump();
    }
}

// The single-frame PNG still reports 25 fps and a duration of exactly 0. audio_first shows the
// video stream is found at index 1, and two_video that the first video stream's 64x48 at 25 fps is
// the one used.
TEST(ProbeMedia, RealFilesGiveTheirStreams) {
    const auto& media = test::sample_media();
    struct Case {
        std::string path;
        VideoInfo want;  // duration compared loosely: the container decides it
    };
    const Case cases[] = {
        {media.png, {64, 48, 0.0, 25.0, "png", false, false}},
        {media.video, {64, 48, 1.0, 25.0, "h264", false, false}},
        {media.audio_first, {80, 60, 1.0, 30.0, "h264", true, false}},
        {media.two_video, {64, 48, 1.0, 25.0, "h264", false, false}},
    };
    EnvOverride env("FFPROBE_PATH", "/usr/bin/ffprobe");
    for (const Case& c : cases) {
        const auto info = probe_media("/usr/bin/ffprobe", c.path);
        ASSERT_TRUE(info.ok()) << c.path << ": " << info.message();
        EXPECT_EQ(info->width, c.want.width) << c.path;
        EXPECT_EQ(info->height, c.want.height) << c.path;
        EXPECT_EQ(info->fps, c.want.fps) << c.path;
        EXPECT_EQ(info->vcodec, c.want.vcodec) << c.path;
        EXPECT_EQ(info->hasAudio, c.want.hasAudio) << c.path;
        EXPECT_EQ(info->vfr, c.want.vfr) << c.path;
        // A zero duration is compared exactly; other lengths come from the container and are
        // allowed 0.1 s of slack.
        if (c.want.duration == 0.0)
            EXPECT_EQ(info->duration, 0.0) << c.path;
        else
            EXPECT_NEAR(info->duration, c.want.duration, 0.1) << c.path;
    }
}

// picture_duration is taken from the video stream's own "duration", then from its DURATION tag
// read as H:MM:SS.fraction ("00:01:02.5" gives 62.5), and otherwise from the container.
// info.duration stays the container's 40.05 in every case.
TEST(ProbeMedia, PictureLengthIsTheVideoStreamsOwn) {
    struct Case {
        const char* what;
        std::string video;  // members after the type
        double want;
    };
    const Case cases[] = {
        {"the stream's length", R"("duration":"20.000000")", 20},
        {"a Matroska tag", R"("tags":{"DURATION":"00:01:02.500000000"})", 62.5},
        {"a length that does not read, and a tag", R"("duration":"N/A","tags":{"DURATION":"00:00:19.5"})", 19.5},
        {"a tag that does not read", R"("tags":{"DURATION":"soon"})", 40.05},
        {"nothing: the container's", "", 40.05},
    };
    for (const Case& c : cases) {
        // The comma is added only when members follow, so the "nothing" case is still valid JSON.
        const std::string video = std::string(R"({"codec_type":"video")") + (c.video.empty() ? "" : ",") + c.video + "}";
        const std::string report = R"({"streams":[)" + video +
                                   R"(,{"codec_type":"audio","duration":"40.05"}],"format":{"duration":"40.05"}})";
        const auto parsed = parse_media_report(report, "a.mkv");
        ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.message();
        EXPECT_EQ(parsed->picture_duration, c.want) << c.what;
        EXPECT_EQ(parsed->info.duration, 40.05) << c.what;
        EXPECT_TRUE(parsed->info.hasAudio) << c.what;
    }
}

TEST(ProbeMedia, WrittenMontageIsCheckedByItsPicture) {
    // 1 s of picture and 3 s of sound: whole by the container, short by the picture.
    ScratchDir dir;
    const std::string file = dir.file("short.mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:d=1", "-f", "lavfi", "-i",
                      "sine=duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", file});
    EXPECT_TRUE(check_written_video("/usr/bin/ffprobe", file, 3.0, 0.1).ok());
    // The container lasts 3 s because of the sound, so only the picture check sees the 1 s picture
    // and fails.
    const Status by_picture = check_written_picture("/usr/bin/ffprobe", file, 3.0, 0.1);
    ASSERT_FALSE(by_picture.ok());
    EXPECT_EQ(by_picture.message(), "lasts 1s instead of 3s");
    EXPECT_TRUE(check_written_picture("/usr/bin/ffprobe", file, 1.0, 0.1).ok());
    // Once ffprobe has been seen to run, one that cannot start fails the check.
    const Status lost = check_written_picture(dir.file("no-ffprobe"), file, 1.0, 0.1);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.message(), "could not be checked: failed to spawn ffprobe (" + dir.file("no-ffprobe") + ")");
    // With the same probe that cannot start, the container check still passes; only the picture
    // check treats a probe that fails to start as a failure.
    EXPECT_TRUE(check_written_video(dir.file("no-ffprobe"), file, 1.0, 0.1).ok());
}

// The command's full reply for a real file, including the PNG's 0.0 duration and 25 fps, so fields
// line up with the answer helper.
TEST(ProbeMedia, CommandAnswersTheJsonOfARealFile) {
    const auto& media = test::sample_media();
    test::TestApp app;
    EnvOverride env("FFPROBE_PATH", "/usr/bin/ffprobe");
    const Reply reply = probe_video_command({{"video", media.png}}, app.handle);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, answer("64", "48", "0.0", "25.0", "png", false, false));
}

// A missing file makes ffprobe exit nonzero, and with "-v quiet" it writes no stderr, so the text
// ends right after "ffprobe failed: ".
TEST(ProbeMedia, MissingFileFailsWithTheQuietProbesEmptyText) {
    test::TestApp app;
    ScratchDir dir;
    EnvOverride env("FFPROBE_PATH", "/usr/bin/ffprobe");
    EXPECT_EQ(test::failure_text(probe_video_command({{"video", dir.file("absent.mp4")}}, app.handle)),
              "ffprobe failed: ");
}

}  // namespace
}  // namespace vls
