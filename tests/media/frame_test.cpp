/*
 * Tests reading a region of interest from JSON, building the ffmpeg argument list that captures
 * one frame, and the extract_frame and extract_template commands that run ffmpeg. The argument
 * tests check exact vectors: the seek time's text, a two-step crop filter, a "./" prefix on
 * outputs that begin with a dash, and "-update 1" when the output holds '%'. The FrameCommands
 * fixture replaces ffmpeg, through FFMPEG_PATH, with a shell script that records its arguments and
 * writes chosen bytes to its last argument. This shows that the tool writes a hidden temporary
 * beside out, which replaces out only on success, and that refusals run nothing. The remaining
 * tests run the real ffmpeg on sample media and compare decoded pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/number_format.hpp"
#include "media/commands.hpp"
#include "media/frame.hpp"
#include "media/probe.hpp"
#include "media_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::ScratchDir;

// Both forms give x, y, w, h in that order. Unknown members such as "label" or upper-case "X" are
// ignored, and the whole u32 range up to 4294967295 is accepted in either form.
TEST(ReadRoi, AcceptsTheObjectAndTheArrayForm) {
    struct Case {
        json value;
        Roi want;
    };
    const Case cases[] = {
        {json::array({10, 20, 300, 40}), {10, 20, 300, 40}},
        {{{"x", 10}, {"y", 20}, {"w", 300}, {"h", 40}}, {10, 20, 300, 40}},
        {{{"h", 40}, {"w", 300}, {"y", 20}, {"x", 10}, {"label", "name box"}}, {10, 20, 300, 40}},
        {{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"X", -1}}, {0, 0, 0, 0}},
        {json::array({0u, 4294967295u, 1, 2}), {0, 4294967295u, 1, 2}},
        {json::parse(R"({"x":4294967295,"y":1,"w":2,"h":3})"), {4294967295u, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        const auto roi = read_roi(c.value);
        ASSERT_TRUE(roi.ok()) << c.value.dump() << ": " << roi.message();
        EXPECT_EQ(*roi, c.want) << c.value.dump();
    }
}

// A wrong type or value is reported before any missing member, with object members examined in
// name order (h, w, x, y). Missing members are reported in x, y, w, h order, so {"y":2,"w":3}
// names x rather than h. An array of more than four elements is refused for its length even when
// the extra element is bad. Any float is refused, including 5.0 and 1e2, which reads as 100.0.
TEST(ReadRoi, RefusalsUseTheReadersMessages) {
    struct Case {
        const char* value;  // JSON text
        const char* want;
    };
    const Case cases[] = {
        {R"({"X":1,"y":2,"w":3,"h":4})", "missing field `x`"},
        {R"({"y":2,"w":3})", "missing field `x`"},
        {R"({"x":1,"y":2,"w":3})", "missing field `h`"},
        {R"({"x":1,"w":3,"h":4})", "missing field `y`"},
        {R"({})", "missing field `x`"},
        {R"([1,2,3])", "invalid length 3, expected struct Roi with 4 elements"},
        {R"([])", "invalid length 0, expected struct Roi with 4 elements"},
        {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
        {R"([1,2,3,4,"five"])", "invalid length 5, expected fewer elements in array"},
        {R"([1,"b"])", "invalid type: string \"b\", expected u32"},
        {R"("10,20,300,40")", "invalid type: string \"10,20,300,40\", expected struct Roi"},
        {R"(7)", "invalid type: integer `7`, expected struct Roi"},
        {R"(true)", "invalid type: boolean `true`, expected struct Roi"},
        {R"(null)", "invalid type: null, expected struct Roi"},
        {R"({"x":-1,"y":2,"w":3,"h":4})", "invalid value: integer `-1`, expected u32"},
        {R"({"x":4294967296,"y":2,"w":3,"h":4})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"x":1.5,"y":2,"w":3,"h":4})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"x":5.0,"y":2,"w":3,"h":4})", "invalid type: floating point `5.0`, expected u32"},
        {R"({"x":1,"y":2,"w":3,"h":"4"})", "invalid type: string \"4\", expected u32"},
        {R"([1,2,3,1e2])", "invalid type: floating point `100.0`, expected u32"},
        // Members are read in name order: h comes before w, which comes before x.
        {R"({"x":"a","w":-1,"h":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"x":"a","w":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"x":"a","w":-1,"h":4,"y":2})", "invalid value: integer `-1`, expected u32"},
        // A bad value comes before a missing member.
        {R"({"y":true})", "invalid type: boolean `true`, expected u32"},
    };
    for (const Case& c : cases) {
        const auto roi = read_roi(json::parse(c.value));
        ASSERT_FALSE(roi.ok()) << c.value;
        EXPECT_EQ(roi.message(), c.want) << c.value;
    }
}

// The cut of the rectangle 10, 20, 300 x 40, exact to the pixel.
constexpr const char* kCut300x40At10x20 =
    "crop=w=min(300\\,iw-10):h=min(40\\,ih-20):x=10:y=20:exact=1,format=rgb24,crop=300:40:0:0:exact=1";

// The first crop starts at x, y with its size clamped to what remains of the frame, for example
// min(300, iw-10). After conversion to rgb24, the second crop takes exactly w by h. In the last
// case x is odd (4294967295): the first crop starts one pixel earlier at 4294967294 and is one
// wider (min(2, …)), and the second crop 1:2:1:0 drops that extra column. The arithmetic does not
// wrap at the top of the u32 range.
TEST(FrameImageArgs, WholeFrameAndCroppedFrame) {
    EXPECT_EQ(frame_image_args("in dir/clip.mp4", 7, std::nullopt, "out.png"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "7", "-i", "in dir/clip.mp4",
                                        "-frames:v", "1", "-y", "out.png"}));
    EXPECT_EQ(frame_image_args("C:\\v\\a.mp4", 7.25, Roi{10, 20, 300, 40}, "C:/w/_template.png"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "7.25", "-i", "C:\\v\\a.mp4", "-vf",
                                        kCut300x40At10x20, "-frames:v", "1", "-y", "C:/w/_template.png"}));
    struct Case {
        double time;
        const char* text;
    };
    const Case times[] = {{0, "0"}, {3.0, "3"}, {0.1, "0.1"}, {12.5, "12.5"}, {1e21, "1000000000000000000000"},
                          {1e-7, "0.0000001"}, {29.97002997002997, "29.97002997002997"}};
    // Index 4 is the value after "-ss". Whole numbers lose ".0", 1e21 and 1e-7 are written without
    // an exponent, and 29.97002997002997 keeps all its digits.
    for (const Case& c : times) EXPECT_EQ(frame_image_args("a", c.time, std::nullopt, "b")[4], c.text) << c.time;
    // Index 8 is the filter that follows "-vf".
    EXPECT_EQ(frame_image_args("a", 0, Roi{4294967295u, 0, 1, 2}, "b")[8],
              "crop=w=min(2\\,iw-4294967294):h=min(2\\,ih-0):x=4294967294:y=0:exact=1,format=rgb24,crop=1:2:1:0:exact=1");
}

// Only an output that begins with '-' gets "./" in front. Absolute paths, paths already starting
// with "./" and dashes inside the name pass unchanged.
TEST(FrameImageArgs, OutputThatLooksLikeAnOptionStaysAFile) {
    struct Case {
        const char* out;
        const char* arg;
    };
    const Case cases[] = {{"-h", "./-h"},         {"-frame.png", "./-frame.png"}, {"-", "./-"},
                          {"a-b.png", "a-b.png"}, {"/w/-x.png", "/w/-x.png"},     {"./-y.png", "./-y.png"}};
    for (const Case& c : cases) EXPECT_EQ(frame_image_args("-src.mp4", 1, std::nullopt, c.out).back(), c.arg) << c.out;
    // The source follows "-i", which takes it as its value whatever it looks like.
    EXPECT_EQ(frame_image_args("-src.mp4", 1, std::nullopt, "o.png")[6], "-src.mp4");
}

TEST(FrameExtraction, RelativeOutputBeginningWithADashIsWritten) {
    // Read as an option, "-frame.png" would make ffmpeg refuse the call, and
    // "-h" would print help and end with success having written nothing.
    const auto& media = test::sample_media();
    ScratchDir dir;
    test::TestApp app;
    const auto saved = std::filesystem::current_path();
    // The process's working directory is changed so the relative "-frame.png" is written inside
    // the scratch folder; it is restored right after the call.
    std::filesystem::current_path(dir.path());
    const Reply reply = extract_frame_command({{"source", media.png}, {"time", 0}, {"out", "-frame.png"}}, app.handle);
    std::filesystem::current_path(saved);
    EXPECT_EQ(reply.json, "null");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "-frame.png"));
}

TEST(FrameExtraction, APercentSignInThePathIsNoFrameNumber) {
    // ffmpeg's image writer would put a frame number in the place of "%d",
    // write another file and leave the temporary empty behind it.
    const auto& media = test::sample_media();
    ScratchDir dir;
    test::TestApp app;
    // Covers three forms of '%': in a folder name, as a printf-style "%03d", and alone before the
    // extension.
    std::filesystem::create_directory(dir.path() / "100%done");
    const std::string outs[] = {dir.file("100%done/frame.png"), dir.file("shot%03d.png"), dir.file("50%.png")};
    for (const std::string& out : outs) {
        const Reply reply = extract_frame_command({{"source", media.png}, {"time", 0}, {"out", out}}, app.handle);
        EXPECT_EQ(reply.json, "null") << out;
        // A non-empty file under the exact name shows the image went there rather than to a
        // numbered file.
        EXPECT_GT(std::filesystem::file_size(out), 0u) << out;
    }
    EXPECT_EQ(test::folder_names(dir.file("100%done")), (std::vector<std::string>{"frame.png"}));
    // Only these three names remain, so no numbered file and no empty temporary was left in the
    // folder.
    EXPECT_EQ(test::folder_names(dir.path().string()), (std::vector<std::string>{"100%done", "50%.png", "shot%03d.png"}));
    // Without a '%' the list stays as it was.
    EXPECT_EQ(frame_image_args("a", 0, std::nullopt, "b.png").size(), 11u);
    const auto marked = frame_image_args("a", 0, std::nullopt, "b%d.png");
    // "-update" "1" is inserted just before "-y" and the output name.
    EXPECT_EQ(std::vector<std::string>(marked.end() - 4, marked.end()),
              (std::vector<std::string>{"-update", "1", "-y", "b%d.png"}));
}

// The command bodies, with ffmpeg replaced by a recording fake.
class FrameCommands : public ::testing::Test {
protected:
    ScratchDir dir;
    test::TestApp app;

    // A fake ffmpeg that records its arguments and, as ffmpeg does, writes
    // its image to the last one (`image` empty: writes nothing), then exits
    // with `status`.
    test::FakeTool capturing_ffmpeg(const std::string& image, int status = 0) {
        test::FakeTool tool(dir, "ffmpeg", "");
        // printf '%s\0' stores each argument NUL-terminated, so arguments holding spaces or quotes
        // survive recording. The empty for loop leaves the final argument in $last.
        std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + tool.record + "'\nfor last; do :; done\n";
        // The image text is placed inside single quotes in the script, so it must contain no
        // single quote; the tests use plain words.
        if (!image.empty()) script += "printf '%s' '" + image + "' > \"$last\"\n";
        // A non-zero status lets a test show a failure after the tool has already written part of
        // an image.
        test::write_script(tool.path, script + "exit " + std::to_string(status) + "\n");
        return tool;
    }

    // The names in the folder, to show that no temporary stays behind.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// ffmpeg's output is a new file beside `out`, named after it with the same
// extension; what it writes there becomes `out`.
void expect_written_through_temporary(const std::vector<std::string>& args, const std::string& out) {
    ASSERT_FALSE(args.empty());
    const std::filesystem::path written = args.back();
    const std::filesystem::path target = out;
    EXPECT_EQ(written.parent_path(), target.parent_path()) << written;
    // For out "/d/_template.png", the written name must begin "._template.png.tmp-" in "/d" and
    // end in ".png".
    EXPECT_TRUE(written.filename().string().starts_with("." + target.filename().string() + ".tmp-")) << written;
    EXPECT_EQ(written.extension(), target.extension()) << written;
}

// want leaves out the last argument, the temporary's name, which is checked and popped separately.
// Both ROI forms, one with an extra "z" member, must give identical arguments. The source's space
// and single quotes stay inside one argument.
TEST_F(FrameCommands, BothRoiFormsGiveTheSameRun) {
    test::FakeTool ffmpeg = capturing_ffmpeg("IMG");
    EnvOverride env("FFMPEG_PATH", ffmpeg.path);
    const std::string out = dir.file("_template.png");
    const std::vector<std::string> want = {"-hide_banner", "-loglevel", "error",     "-ss",
                                           "7.25",         "-i",        "/v/my 'clip'.mp4", "-vf",
                                           kCut300x40At10x20, "-frames:v", "1",      "-y"};
    const json rois[] = {json::array({10, 20, 300, 40}), {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 40}, {"z", 1}}};
    for (const json& roi : rois) {
        // Removing the record each round means the arguments read below can only come from this
        // call.
        std::filesystem::remove(ffmpeg.record);
        const Reply reply = extract_template_command(
            {{"source", "/v/my 'clip'.mp4"}, {"time", 7.25}, {"roi", roi}, {"out", out}}, app.handle);
        EXPECT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(reply.json, "null");
        std::vector<std::string> args = ffmpeg.args();
        expect_written_through_temporary(args, out);
        args.pop_back();
        EXPECT_EQ(args, want) << roi.dump();
        EXPECT_EQ(test::read_file(out), "IMG");
    }
}

TEST_F(FrameCommands, WholeFrameRunHasNoFilter) {
    test::FakeTool ffmpeg = capturing_ffmpeg("IMG");
    EnvOverride env("FFMPEG_PATH", ffmpeg.path);
    const std::string out = dir.file("f.png");
    const Reply reply = extract_frame_command({{"source", "/v/a.mp4"}, {"time", 7}, {"out", out}}, app.handle);
    EXPECT_EQ(reply.json, "null");
    std::vector<std::string> args = ffmpeg.args();
    expect_written_through_temporary(args, out);
    args.pop_back();
    EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "7", "-i", "/v/a.mp4",
                                              "-frames:v", "1", "-y"}));
}

// Each outcome is checked for both commands. Success replaces out with the tool's bytes. A failing
// status leaves out as "OLD" even though the tool wrote "HALF". Success with nothing written
// counts as no frame at that time, with 2.5 written as "2.5s". In every case the folder ends with
// only the tool's files and frame.png, so no temporary remains.
TEST_F(FrameCommands, OutIsTheNewImageOrUntouched) {
    const json roi = json::array({0, 0, 8, 8});
    struct Case {
        const char* what;
        std::string image;  // what the fake writes
        int status;
        std::string answer;  // "" for success
    };
    const Case cases[] = {
        {"success", "NEW", 0, ""},
        {"half an image, then failure", "HALF", 1, "extract_frame failed: "},
        {"nothing written, success", "", 0, "extract_frame failed: no frame at 2.5s, the video ends before it"},
    };
    for (const Case& c : cases) {
        for (const bool with_roi : {false, true}) {
            const std::string out = dir.file("frame.png");
            test::write_file(out, "OLD");
            test::FakeTool ffmpeg = capturing_ffmpeg(c.image, c.status);
            EnvOverride env("FFMPEG_PATH", ffmpeg.path);
            json args = {{"source", "/v/a.mp4"}, {"time", 2.5}, {"out", out}};
            if (with_roi) args["roi"] = roi;
            const Reply reply =
                with_roi ? extract_template_command(args, app.handle) : extract_frame_command(args, app.handle);
            if (c.answer.empty()) {
                EXPECT_EQ(reply.json, "null") << c.what;
                EXPECT_EQ(test::read_file(out), c.image) << c.what;
            } else {
                EXPECT_EQ(test::failure_text(reply), c.answer) << c.what;
                EXPECT_EQ(test::read_file(out), "OLD") << c.what;
            }
            EXPECT_EQ(names(), (std::vector<std::string>{"ffmpeg", "ffmpeg.args", "ffmpeg.err", "ffmpeg.out", "frame.png"}))
                << c.what << ": nothing else stays beside it";
        }
    }
    // A folder that does not exist: nothing runs.
    test::FakeTool ffmpeg = capturing_ffmpeg("IMG");
    std::filesystem::remove(ffmpeg.record);
    EnvOverride env("FFMPEG_PATH", ffmpeg.path);
    const std::string out = dir.file("missing/f.png");
    EXPECT_EQ(test::failure_text(extract_frame_command({{"source", "/v/a.mp4"}, {"time", 1}, {"out", out}}, app.handle)),
              "extract_frame failed: cannot write " + out + ": No such file or directory (os error 2)");
    EXPECT_FALSE(ffmpeg.ran());
}

// Arguments are checked in the order source, time, roi, out. The first bad or missing one alone is
// named, so {"time":"7","out":5} reports the missing source rather than the bad time or out.
TEST_F(FrameCommands, RefusalComesFromTheFirstBadArgumentAndRunsNothing) {
    test::FakeTool ffmpeg(dir, "ffmpeg", "");
    EnvOverride env("FFMPEG_PATH", ffmpeg.path);
    const json roi = json::array({1, 2, 3, 4});
    struct Case {
        bool with_roi;  // extract_template, else extract_frame
        json args;
        std::string want;
    };
    const Case cases[] = {
        {false, json::object(),
         "invalid args `source` for command `extract_frame`: command extract_frame missing required key source"},
        {false, {{"time", "7"}, {"out", 5}},
         "invalid args `source` for command `extract_frame`: command extract_frame missing required key source"},
        {false, {{"source", "a.mp4"}, {"time", "7"}, {"out", 5}},
         "invalid args `time` for command `extract_frame`: invalid type: string \"7\", expected f64"},
        {false, {{"source", "a.mp4"}, {"time", 7}, {"out", 5}},
         "invalid args `out` for command `extract_frame`: invalid type: integer `5`, expected a string"},
        {false, {{"source", "a.mp4"}, {"time", 7}},
         "invalid args `out` for command `extract_frame`: command extract_frame missing required key out"},
        {true, {{"source", 1}, {"time", "x"}, {"roi", 2}},
         "invalid args `source` for command `extract_template`: invalid type: integer `1`, expected a string"},
        {true, {{"source", "a.mp4"}, {"roi", roi}, {"out", "b.png"}},
         "invalid args `time` for command `extract_template`: command extract_template missing required key time"},
        {true, {{"source", "a.mp4"}, {"time", 1}, {"out", "b.png"}},
         "invalid args `roi` for command `extract_template`: command extract_template missing required key roi"},
        {true, {{"source", "a.mp4"}, {"time", 1}, {"roi", json::array({1, 2, 3})}},
         "invalid args `roi` for command `extract_template`: invalid length 3, expected struct Roi with 4 elements"},
        {true, {{"source", "a.mp4"}, {"time", 1}, {"roi", "1,2,3,4"}, {"out", "b.png"}},
         "invalid args `roi` for command `extract_template`: invalid type: string \"1,2,3,4\", expected struct Roi"},
        {true, {{"source", "a.mp4"}, {"time", 1}, {"roi", {{"x", 1}, {"y", 2}, {"w", 3}, {"h", -4}}}, {"out", "b.png"}},
         "invalid args `roi` for command `extract_template`: invalid value: integer `-4`, expected u32"},
        {true, {{"source", "a.mp4"}, {"time", 1}, {"roi", roi}, {"out", nullptr}},
         "invalid args `out` for command `extract_template`: invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        const Reply reply =
            c.with_roi ? extract_template_command(c.args, app.handle) : extract_frame_command(c.args, app.handle);
        EXPECT_EQ(test::failure_text(reply), c.want) << c.args.dump();
        EXPECT_FALSE(ffmpeg.ran()) << c.args.dump();
    }
}

// Both commands answer with the extract_frame wording. Each block restores FFMPEG_PATH when its
// EnvOverride goes out of scope.
TEST_F(FrameCommands, ToolFailuresUseTheExtractFrameTexts) {
    const json frame_args = {{"source", "/v/a.mp4"}, {"time", 1}, {"out", dir.file("f.png")}};
    json template_args = frame_args;
    template_args["roi"] = json::array({0, 0, 8, 8});

    auto both = [&](const std::string& want, const char* what) {
        EXPECT_EQ(test::failure_text(extract_frame_command(frame_args, app.handle)), want) << what;
        EXPECT_EQ(test::failure_text(extract_template_command(template_args, app.handle)), want) << what;
    };
    {
        EnvOverride env("FFMPEG_PATH", "/no/such/ffmpeg");
        // When the tool cannot be started, the text names the path that was tried.
        both("failed to run ffmpeg extract_frame (/no/such/ffmpeg)", "missing tool");
    }
    {
        test::FakeTool ffmpeg(dir, "ffmpeg", "", "Invalid too big or non positive size\n\xff", 1);
        EnvOverride env("FFMPEG_PATH", ffmpeg.path);
        // The tool's error text is passed through, with the invalid byte 0xff replaced by U+FFFD
        // (EF BF BD).
        both("extract_frame failed: Invalid too big or non positive size\n\xef\xbf\xbd", "failure status");
    }
    {
        test::FakeTool ffmpeg(dir, "ffmpeg", "", "", 234);
        EnvOverride env("FFMPEG_PATH", ffmpeg.path);
        both("extract_frame failed: ", "failure without text");
    }
    {
        const std::string path = dir.file("crashing");
        test::write_script(path, "#!/bin/sh\necho dying >&2\nkill -ABRT $$\n");
        EnvOverride env("FFMPEG_PATH", path);
        // A tool ended by a signal still counts as a failure, and its error text is kept.
        both("extract_frame failed: dying\n", "end by signal");
    }
}

// Reads a binary PPM written by ffmpeg: width, height and the RGB bytes.
struct Ppm {
    int width = 0;
    int height = 0;
    // RGB bytes row by row, three per pixel. They stay empty when the header is not read.
    std::string pixels;
};

// sscanf reads "P6", width, height and maxval across any whitespace, and %n records how many bytes
// that took. A header with a comment line or a maxval other than 255 leaves pixels empty.
Ppm read_ppm(const std::string& path) {
    const std::string bytes = test::read_file(path);
    Ppm ppm;
    int maxval = 0;
    int consumed = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &ppm.width, &ppm.height, &maxval, &consumed) != 3 || maxval != 255)
        return ppm;
    // The +1 skips the single whitespace byte that separates maxval from the pixel data.
    ppm.pixels = bytes.substr(static_cast<std::size_t>(consumed) + 1);
    return ppm;
}

TEST(FrameExtraction, RealRunsWriteTheFrameAndTheExactRectangle) {
    const auto& media = test::sample_media();
    ScratchDir dir;
    test::TestApp app;
    EnvOverride env("FFMPEG_PATH", std::nullopt);  // the bare name, found on the PATH

    const std::string whole = dir.file("whole.ppm");
    ASSERT_EQ(extract_frame_command({{"source", media.png}, {"time", 0}, {"out", whole}}, app.handle).json, "null");
    const Ppm full = read_ppm(whole);
    ASSERT_EQ(full.width, 64);
    ASSERT_EQ(full.height, 48);
    // 64 × 48 pixels × 3 bytes = 9216 bytes.
    ASSERT_EQ(full.pixels.size(), 64u * 48u * 3u);

    // An asymmetric rectangle: swapping any two of x, y, w, h shows.
    const Roi roi{5, 9, 20, 11};
    const std::string part = dir.file("part.ppm");
    ASSERT_EQ(extract_template_command({{"source", media.png}, {"time", 0}, {"roi", {{"x", 5}, {"y", 9}, {"w", 20}, {"h", 11}}},
                                        {"out", part}},
                                       app.handle)
                  .json,
              "null");
    const Ppm cropped = read_ppm(part);
    ASSERT_EQ(cropped.width, 20);
    ASSERT_EQ(cropped.height, 11);
    std::string expected;
    // Each row of the rectangle is cut from the whole frame at (row*64 + x)*3 for w*3 bytes. The
    // first row, 9, starts at (9*64 + 5)*3 = 1743 and takes 60 bytes; 11 rows give 660 bytes.
    for (std::uint32_t row = roi.y; row < roi.y + roi.h; ++row)
        expected += full.pixels.substr((row * 64 + roi.x) * 3, roi.w * 3);
    EXPECT_TRUE(cropped.pixels == expected) << "the crop is not the rectangle of the whole frame";

    // From a video, seeking into it, as PNG files that probe as images.
    const std::string frame = dir.file("frame.png");
    ASSERT_EQ(extract_frame_command({{"source", media.video}, {"time", 0.5}, {"out", frame}}, app.handle).json, "null");
    // Probing confirms that the frame taken from the video at 0.5 s is a 64×48 image in the png
    // codec.
    const auto frame_info = probe_media("/usr/bin/ffprobe", frame);
    ASSERT_TRUE(frame_info.ok()) << frame_info.message();
    EXPECT_EQ(frame_info->width, 64u);
    EXPECT_EQ(frame_info->height, 48u);
    EXPECT_EQ(frame_info->vcodec, "png");

    const std::string strip = dir.file("_scancrop.png");
    ASSERT_EQ(extract_template_command({{"source", media.video}, {"time", 0.5}, {"roi", json::array({8, 4, 40, 16})},
                                        {"out", strip}},
                                       app.handle)
                  .json,
              "null");
    const auto strip_info = probe_media("/usr/bin/ffprobe", strip);
    ASSERT_TRUE(strip_info.ok()) << strip_info.message();
    EXPECT_EQ(strip_info->width, 40u);
    EXPECT_EQ(strip_info->height, 16u);
}

TEST(FrameExtraction, TemplateOfAnyAreaIsExactlyThoseSourcePixels) {
    // 4:2:0 video, where a plain crop moves odd edges to even ones; and an
    // RGB still of odd size, whose last column and row must stay reachable.
    const auto& media = test::sample_media();
    ScratchDir dir;
    const std::string odd_still = dir.file("odd.png");
    // A 66×50 test pattern with its first row and column cut away gives an RGB still of 65×49,
    // whose size is odd.
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=66x50", "-vf", "format=rgb24,crop=65:49:1:1", "-frames:v", "1",
                      odd_still});
    struct Source {
        std::string path;
        double time;
        std::uint32_t width, height;
        std::vector<Roi> areas;
    };
    const Source sources[] = {
        {media.video, 0.52, 64, 48, test::odd_and_even_areas()},
        {odd_still, 0, 65, 49, {{1, 1, 64, 48}, {0, 0, 65, 49}, {64, 48, 1, 1}, {3, 5, 61, 43}}},
    };
    for (const Source& source : sources) {
        // The source's own pixels: the whole frame at that time, as RGB.
        const std::string whole = test::decoded_frames(source.path, "null", "rgb24", {"-ss", format_number(source.time)})
                                      .substr(0, std::size_t{source.width} * source.height * 3);
        for (std::size_t i = 0; i < source.areas.size(); ++i) {
            const Roi& area = source.areas[i];
            const std::string out = dir.file("area" + std::to_string(i) + ".png");
            // Calls the job directly with an Roi, bypassing JSON argument reading.
            const Status cut = extract_template_job(source.path, source.time, area, out);
            ASSERT_TRUE(cut) << test::describe(area) << ": " << cut.message();
            const auto info = probe_media("/usr/bin/ffprobe", out);
            ASSERT_TRUE(info.ok()) << info.message();
            EXPECT_EQ(info->width, area.w) << source.path << " " << test::describe(area);
            EXPECT_EQ(info->height, area.h) << source.path << " " << test::describe(area);
            EXPECT_TRUE(test::decoded_frames(out, "null", "rgb24") ==
                        test::cut_frames(whole, source.width, source.height, 3, area))
                << source.path << " " << test::describe(area) << ": not the source's pixels";
        }
    }
}

TEST(FrameExtraction, CaptureAtOrPastTheLastFrameFailsAndKeepsTheOldFile) {
    // The clip has 25 frames, the last at 0.96 s.
    const auto& media = test::sample_media();
    ScratchDir dir;
    test::TestApp app;
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    const std::string out = dir.file("_template.png");
    struct Case {
        double time;
        const char* answer;  // nullptr: a capture
    };
    const Case cases[] = {
        {0.9, nullptr},
        {1, "extract_frame failed: no frame at 1s, the video ends before it"},
        {30.5, "extract_frame failed: no frame at 30.5s, the video ends before it"},
    };
    for (const Case& c : cases) {
        for (const bool with_roi : {false, true}) {
            test::write_file(out, "an older capture");
            json args = {{"source", media.video}, {"time", c.time}, {"out", out}};
            if (with_roi) args["roi"] = json::array({3, 5, 21, 11});
            const Reply reply =
                with_roi ? extract_template_command(args, app.handle) : extract_frame_command(args, app.handle);
            if (!c.answer) {
                EXPECT_EQ(reply.json, "null") << c.time;
                // 21 is the ROI's width; without an ROI the whole 64-pixel frame is captured.
                EXPECT_EQ(probe_media("/usr/bin/ffprobe", out)->width, with_roi ? 21u : 64u) << c.time;
            } else {
                EXPECT_EQ(test::failure_text(reply), c.answer) << with_roi;
                EXPECT_EQ(test::read_file(out), "an older capture") << c.time;
            }
            // Exactly one entry: after success or failure, no temporary is left beside out.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "only out is there";
        }
    }
}

TEST(FrameExtraction, RealFfmpegRefusingTheCropAnswersItsErrorText) {
    const auto& media = test::sample_media();
    ScratchDir dir;
    test::TestApp app;
    EnvOverride env("FFMPEG_PATH", "/usr/bin/ffmpeg");
    // The first crop clamps itself to the 64×48 frame, but the second still asks for exactly
    // 1000×1000, which ffmpeg refuses.
    const std::string text = test::failure_text(extract_template_command(
        {{"source", media.video}, {"time", 0}, {"roi", json::array({0, 0, 1000, 1000})}, {"out", dir.file("t.png")}},
        app.handle));
    EXPECT_TRUE(text.starts_with("extract_frame failed: ")) << text;
    EXPECT_GT(text.size(), std::string("extract_frame failed: ").size()) << "ffmpeg says why";

    // A source that does not exist fails inside ffmpeg, and the error text it passes back names
    // the file.
    const std::string missing = test::failure_text(extract_frame_command(
        {{"source", dir.file("absent.mp4")}, {"time", 0}, {"out", dir.file("f.png")}}, app.handle));
    EXPECT_TRUE(missing.starts_with("extract_frame failed: ")) << missing;
    EXPECT_NE(missing.find("absent.mp4"), std::string::npos) << missing;
}

}  // namespace
}  // namespace vls
