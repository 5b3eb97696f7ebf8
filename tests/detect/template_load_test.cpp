#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detect/template.hpp"
#include "media/media_support.hpp"
#include "media/probe.hpp"
#include "support/test_support.hpp"
#include "detect/template_knobs.hpp"

namespace vls::detect {
namespace {

using test::EnvOverride;
using test::FakeTool;
using test::ScratchDir;

// Absolute tool paths, so the tests in the real-tools section need both programs installed there.
const std::string FFMPEG = "/usr/bin/ffmpeg";
const std::string FFPROBE = "/usr/bin/ffprobe";

using CleanKnobs = test_knobs::CleanTemplateKnobs;

// A Roi that every template of these tests fits in.
const Roi kWholeFrame{0, 0, 1920, 1080};

// Copies byte for byte, zeros included, so binary pixel data can be written to a file or compared
// with a tool's stdout.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes raw pixels as a PNG with the real ffmpeg; `pix` is "gray" or "rgb24".
std::string write_png(const ScratchDir& dir, const std::string& name, std::uint32_t w, std::uint32_t h,
                      const std::string& pix, const Bytes& raw) {
    const std::string raw_path = dir.file(name + ".raw");
    const std::string png = dir.file(name);
    test::write_file(raw_path, as_text(raw));
    // The input and output pixel formats are the same and PNG is lossless, so the file decodes
    // back to exactly `raw`.
    const int rc = test::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", pix, "-s", std::to_string(w) + "x" + std::to_string(h),
                                     "-i", raw_path, "-frames:v", "1", "-pix_fmt", pix, png});
    EXPECT_EQ(rc, 0) << "could not write " << png;
    return png;
}

// Byte i is (i*mul + add) mod 256; with mul 37 and add 7 that gives 7, 44, 81 and so on, so a
// shifted row or a swapped channel changes the bytes.
Bytes pattern(std::size_t n, unsigned mul, unsigned add) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * mul + add) % 256);
    return out;
}

// ---------------------------------------------------------------- real tools

TEST(TemplateLoad, GrayAndRgbPixelsComeBackExactly) {
    ScratchDir dir("vls-tpl");
    struct Case {
        std::uint32_t w, h;
        bool rgb;
    };
    // 1x1 and 2x2 are the smallest sizes; 33x9 in colour has 99-byte rows, which are not a
    // multiple of 4.
    const Case cases[] = {{7, 5, false}, {7, 5, true}, {1, 1, false}, {1, 1, true}, {2, 2, false}, {33, 9, true}};
    for (const auto& c : cases) {
        const std::string pix = c.rgb ? "rgb24" : "gray";
        // Using the width as the offset gives each case different content.
        const Bytes raw = pattern(std::size_t{c.w} * c.h * (c.rgb ? 3 : 1), 37, c.w);
        const std::string name = pix + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png";
        const std::string png = write_png(dir, name, c.w, c.h, pix, raw);
        auto img = load_template_image(FFMPEG, FFPROBE, png, c.rgb, kWholeFrame);
        ASSERT_TRUE(img.ok()) << name << ": " << img.message();
        EXPECT_EQ(img->width, c.w) << name;
        EXPECT_EQ(img->height, c.h) << name;
        EXPECT_EQ(img->pixels, raw) << name;
    }
}

// Checks that `rgb` false asks for gray output even when the file is colour.
TEST(TemplateLoad, ColourImageReadAsGrayHasOneBytePerPixel) {
    ScratchDir dir("vls-tpl");
    const std::string png = write_png(dir, "c.png", 6, 4, "rgb24", Bytes(6 * 4 * 3, 200));
    auto img = load_template_image(FFMPEG, FFPROBE, png, false, kWholeFrame);
    ASSERT_TRUE(img.ok()) << img.message();
    // 6*4 = 24 bytes, one per pixel, not the 72 that rgb24 would give.
    ASSERT_EQ(img->pixels.size(), 24u);
    // A neutral gray stays (close to) itself in the gray conversion.
    for (auto v : img->pixels) EXPECT_NEAR(v, 200, 2);
}

TEST(TemplateLoad, PrepareTemplateFromAFile) {
    CleanKnobs clean;
    ScratchDir dir("vls-tpl");
    // 60 pixels of 10, 30 of 100, 10 of 250: the "auto" mask keeps the 40 bright ones.
    Bytes raw;
    raw.insert(raw.end(), 60, 10);
    raw.insert(raw.end(), 30, 100);
    raw.insert(raw.end(), 10, 250);
    const std::string png = write_png(dir, "g.png", 10, 10, "gray", raw);
    // The default options give the gray path, and the 40x30 ROI holds the 10x10 template.
    auto p = prepare_template(FFMPEG, FFPROBE, png, DetectOpts{}, Roi{5, 5, 40, 30});
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_FALSE(p->rgb);
    EXPECT_EQ(p->model.width, 10u);
    EXPECT_EQ(p->model.height, 10u);
    EXPECT_EQ(p->model.count, 40u);
    // The 40 kept values have mean (30*100 + 10*250)/40 = 137.5, and 30*37.5^2 + 10*112.5^2 =
    // 168750, the sum of squared deviations from that mean.
    EXPECT_EQ(p->model.norm, static_cast<float>(std::sqrt(168750.0)));
}

TEST(TemplateLoad, PrepareColourTemplateFromAFile) {
    CleanKnobs clean;
    ScratchDir dir("vls-tpl");
    Bytes raw;
    for (int i = 0; i < 100; ++i) {
        // The first 5 of the 100 pixels carry the key colour; the rest are a flat 30.
        const bool key = i < 5;
        raw.insert(raw.end(), {std::uint8_t(key ? 200 : 30), std::uint8_t(key ? 150 : 30), std::uint8_t(key ? 100 : 30)});
    }
    const std::string png = write_png(dir, "c.png", 10, 10, "rgb24", raw);
    DetectOpts o;
    o.color = true;
    auto p = prepare_template(FFMPEG, FFPROBE, png, o, Roi{0, 0, 10, 10});
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_TRUE(p->rgb);
    EXPECT_EQ(p->key, (Rgb{200, 150, 100}));
    // The expected first model value is 255 - 12.75 = 242.25, compared exactly as a float.
    EXPECT_EQ(p->model.values[0], static_cast<float>(255 - 12.75));

    // With edge on the same file loads as gray and no key colour is searched.
    o.edge = true;
    auto e = prepare_template(FFMPEG, FFPROBE, png, o, Roi{0, 0, 10, 10});
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_FALSE(e->rgb);
    EXPECT_EQ(e->key, (Rgb{0, 0, 0}));
}

TEST(TemplateLoad, TemplateLargerThanTheRoi) {
    CleanKnobs clean;
    ScratchDir dir("vls-tpl");
    const std::string png = write_png(dir, "wide.png", 41, 12, "gray", Bytes(41 * 12, 128));
    // The width 41 is over the ROI width 40 even though the height fits, and the message still
    // prints the whole ROI size.
    auto p = prepare_template(FFMPEG, FFPROBE, png, DetectOpts{}, Roi{0, 0, 40, 300});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.message(), "template 41x12 is larger than ROI 40x300");
    // A template exactly as large as the ROI is accepted, whatever the ROI offset.
    auto fits = prepare_template(FFMPEG, FFPROBE, png, DetectOpts{}, Roi{3, 4, 41, 12});
    EXPECT_TRUE(fits.ok()) << fits.message();
    // The probe's size decides before the image is decoded: a huge image
    // costs no decode at all.
    for (const Roi roi : {Roi{0, 0, 40, 300}, Roi{0, 0, 400, 11}}) {
        FakeTool ffmpeg(dir, "ffmpeg", std::string(41 * 12, 'x'));
        auto refused = prepare_template(ffmpeg.path, FFPROBE, png, DetectOpts{}, roi);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.message(), "template 41x12 is larger than ROI " + std::to_string(roi.w) + "x" +
                                         std::to_string(roi.h));
        EXPECT_FALSE(ffmpeg.ran());
    }
}

TEST(TemplateLoad, ATemplateOfAPathLongerThanFfmpegTakesForAnOutputIsReadWhole) {
    // ffmpeg cuts an output path to its first 1023 bytes; the template of
    // such a path is read whole, not the image that the cut would name.
    CleanKnobs clean;
    ScratchDir dir("vls-tpl");
    // The folder helper's two numbers set the path lengths; the template's path ends past byte
    // 1023.
    const std::string folder = test::folder_cut_inside(dir, 1191, 1023);
    const std::string png = folder + "/_template.png";
    std::filesystem::copy_file(write_png(dir, "t.png", 10, 6, "gray", Bytes(60, 90)), png);
    // The decoy sits at the path cut to 1023 bytes and has a different size and value, so decoding
    // it would report 8x4 instead of 10x6.
    std::filesystem::copy_file(write_png(dir, "decoy.png", 8, 4, "gray", Bytes(32, 30)), png.substr(0, 1023));
    auto p = prepare_template(FFMPEG, FFPROBE, png, DetectOpts{}, Roi{0, 0, 40, 30});
    ASSERT_TRUE(p.ok()) << p.message();
    EXPECT_EQ(p->model.width, 10u);
    EXPECT_EQ(p->model.height, 6u);
}

TEST(TemplateLoad, ProbeErrorIsPassedOnUnchanged) {
    ScratchDir dir("vls-tpl");
    const std::string missing = dir.file("missing.png");
    // An ffmpeg with empty output would fail any decode, yet the message must be the probe's own
    // for the same path.
    FakeTool ffmpeg(dir, "ffmpeg", "");
    auto img = load_template_image(ffmpeg.path, FFPROBE, missing, false, kWholeFrame);
    ASSERT_FALSE(img.ok());
    auto probe = probe_media(FFPROBE, missing);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(img.message(), probe.message());
    EXPECT_FALSE(ffmpeg.ran());
}

// ---------------------------------------------------------------- fake ffmpeg

class TemplateLoadFake : public ::testing::Test {
protected:
    ScratchDir dir{"vls-tpl"};
    std::string png;  // a real 20x20 image, so the probe answers 20x20

    // 400 bytes of value 50 give a real 20x20 gray PNG, so the real ffprobe reports 20x20.
    void SetUp() override { png = write_png(dir, "t20.png", 20, 20, "gray", Bytes(400, 50)); }
};

TEST_F(TemplateLoadFake, ArgumentsAndSurplusBytes) {
    // 1000 bytes is more than the 400 gray needs; for colour the output is doubled to 2000, more
    // than 1200, so in both cases only the leading bytes are kept.
    const std::string out = as_text(pattern(1000, 7, 3));
    struct Case {
        bool rgb;
        std::string pix;
        std::size_t need;
    };
    for (const Case& c : {Case{false, "gray", 400}, Case{true, "rgb24", 1200}}) {
        FakeTool ffmpeg(dir, "ffmpeg_" + c.pix, c.rgb ? out + out : out);
        auto img = load_template_image(ffmpeg.path, FFPROBE, png, c.rgb, kWholeFrame);
        ASSERT_TRUE(img.ok()) << img.message();
        EXPECT_EQ(img->width, 20u);
        EXPECT_EQ(img->height, 20u);
        const std::string all = c.rgb ? out + out : out;
        EXPECT_EQ(as_text(img->pixels), all.substr(0, c.need)) << c.pix;
        // The exact argument list: quiet logging, the format filter and pix_fmt both set to the
        // requested layout, and raw frames to stdout.
        const std::vector<std::string> expected = {"-hide_banner", "-loglevel", "error", "-i",        png,
                                                   "-vf",          "format=" + c.pix,   "-f", "rawvideo",
                                                   "-pix_fmt",     c.pix,     "pipe:1"};
        EXPECT_EQ(ffmpeg.args(), expected) << c.pix;
    }
}

TEST_F(TemplateLoadFake, Failures) {
    struct Case {
        std::string name;
        std::string out;
        std::string err;
        int status;
        bool rgb;
        std::string expected;
    };
    // Short output with status 0 reports "have < need"; a nonzero status takes precedence even
    // with enough bytes; stderr is kept verbatim, with the byte 0xFF replaced by the UTF-8
    // replacement character EF BF BD; empty stderr leaves only the prefix.
    const Case cases[] = {
        {"too short", std::string(300, 'x'), "", 0, false, "image data too short: 300 < 400"},
        {"too short in colour", std::string(1199, 'x'), "", 0, true, "image data too short: 1199 < 1200"},
        {"nothing", "", "", 0, false, "image data too short: 0 < 400"},
        {"exit status", std::string(400, 'x'), "  Invalid data found\n", 1, false,
         "ffmpeg image decode failed:   Invalid data found\n"},
        {"invalid UTF-8 in stderr", "", "bad \xff byte", 3, false, "ffmpeg image decode failed: bad \xEF\xBF\xBD byte"},
        {"empty stderr", "", "", 1, true, "ffmpeg image decode failed: "},
    };
    int i = 0;
    for (const auto& c : cases) {
        FakeTool ffmpeg(dir, "ffmpeg" + std::to_string(i++), c.out, c.err, c.status);
        auto img = load_template_image(ffmpeg.path, FFPROBE, png, c.rgb, kWholeFrame);
        ASSERT_FALSE(img.ok()) << c.name;
        EXPECT_EQ(img.message(), c.expected) << c.name;
    }
}

TEST_F(TemplateLoadFake, FfmpegThatCannotStart) {
    const std::string nowhere = dir.file("no-such-ffmpeg");
    auto img = load_template_image(nowhere, FFPROBE, png, false, kWholeFrame);
    ASSERT_FALSE(img.ok());
    // The message names the image path, not the tool that could not run.
    EXPECT_EQ(img.message(), "failed to run ffmpeg to load image (" + png + ")");
}

TEST(TemplateLoadFakeProbe, SizeAgainstTheRoiIsCheckedOnceBeforeTheDecode) {
    // The probe tells the size; ffmpeg is run only for a template that fits.
    ScratchDir dir("vls-tpl");
    struct Case {
        std::uint64_t tw, th;
        std::uint32_t rw, rh;
        std::string error;  // empty: passes
    };
    // A size equal to the ROI passes and one over either side is refused; zero-area sizes pass the
    // ROI check and then fail as having no pixels, while 3x0 in a 0x0 ROI fails the ROI check
    // first.
    const Case cases[] = {
        {40, 300, 40, 300, ""},
        {41, 12, 40, 300, "template 41x12 is larger than ROI 40x300"},
        {40, 301, 40, 300, "template 40x301 is larger than ROI 40x300"},
        {1, 1, 1, 1, ""},
        {2, 1, 1, 5, "template 2x1 is larger than ROI 1x5"},
        {0, 3, 10, 10, "template 0x3 has no pixels"},
        {3, 0, 0, 0, "template 3x0 is larger than ROI 0x0"},
        {0, 0, 0, 0, "template 0x0 has no pixels"},
    };
    int i = 0;
    for (const auto& c : cases) {
        for (const bool colour : {false, true}) {
            // Constructed inside the loop, so every size and colour pair starts with the knobs
            // cleared.
            CleanKnobs clean;
            const std::string size = std::to_string(c.tw) + "x" + std::to_string(c.th);
            SCOPED_TRACE(size + (colour ? " in colour" : " in gray"));
            FakeTool ffprobe(dir, "ffprobe" + std::to_string(i),
                             R"({"streams":[{"codec_type":"video","width":)" + std::to_string(c.tw) +
                                 R"(,"height":)" + std::to_string(c.th) + "}]}");
            // tw*th*3 bytes are enough for the colour layout, so decoding itself never fails.
            FakeTool ffmpeg(dir, "ffmpeg" + std::to_string(i++), std::string(c.tw * c.th * 3, 'x'));
            DetectOpts o;
            o.color = colour;
            auto p = prepare_template(ffmpeg.path, ffprobe.path, dir.file("t.png"), o, Roi{5, 5, c.rw, c.rh});
            if (c.error.empty()) {
                EXPECT_TRUE(p.ok()) << p.message();
            } else {
                ASSERT_FALSE(p.ok());
                EXPECT_EQ(p.message(), c.error);
            }
            // ffmpeg runs exactly when the ROI check passes; the no-pixels cases still decode
            // before they fail.
            EXPECT_EQ(ffmpeg.ran(), c.error.find("larger") == std::string::npos);
        }
    }
}

TEST_F(TemplateLoadFake, ShortDataEndsPrepareTemplate) {
    FakeTool ffmpeg(dir, "ffmpeg_short", std::string(300, 'x'));
    // The short-data error from the image loader comes out of prepare_template unchanged.
    auto p = prepare_template(ffmpeg.path, FFPROBE, png, DetectOpts{}, Roi{0, 0, 100, 100});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.message(), "image data too short: 300 < 400");
}

}  // namespace
}  // namespace vls::detect
