/*
 * Checks how a template image becomes a PreparedTemplate. Its pixels are kept as they are,
 * binarised at their Otsu threshold, turned into an edge map, or, with colour on and edge off,
 * turned into a distance map to a key colour. A mask then picks the bright side, the dark side or
 * every pixel. The model stores the masked values minus their mean, with their count and norm.
 * Tests that read environment knobs construct CleanKnobs before any EnvOverride, so each override
 * is made after it and destroyed before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "detect/color.hpp"
#include "detect/filters.hpp"
#include "detect/template.hpp"
#include "pixel_runs.hpp"
#include "support/test_support.hpp"
#include "detect/template_knobs.hpp"

namespace vls::detect {
namespace {

using test::EnvOverride;
using test_pixels::repeat;

using CleanKnobs = test_knobs::CleanTemplateKnobs;

// Gray templates carry one byte per pixel, and nothing here checks that pixels holds w * h bytes,
// which lets the size tests hand in short data.
TemplateImage gray_image(std::uint64_t w, std::uint64_t h, Bytes pixels) { return {w, h, std::move(pixels)}; }

// Expands each (colour, count) run into count copies of its r, g, b bytes in order: {{c, 5}, {d,
// 95}} gives 300 bytes, the first 5 pixels of a 10x10 image in c and the other 95 in d.
Bytes rgb_runs(std::initializer_list<std::pair<Rgb, std::size_t>> runs) {
    Bytes out;
    for (auto [c, times] : runs)
        for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), {c.r, c.g, c.b});
    return out;
}

// Only maskMode differs from a default DetectOpts, so binarize, edge and color keep their
// defaults.
DetectOpts opts_with_mask(std::string mode) {
    DetectOpts o;
    o.maskMode = std::move(mode);
    return o;
}

// ASSERT_* works only in functions returning void, so a failed prepare is recorded with
// EXPECT_TRUE and its message, and an empty PreparedTemplate is returned; value() is taken only on
// success.
PreparedTemplate prepare_ok(TemplateImage image, const DetectOpts& opts) {
    auto r = prepare_template_from_image(std::move(image), opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    if (!r.ok()) return {};
    return std::move(r).value();
}

// The template the mask examples share: 60 pixels of 10, 30 of 100, 10 of 250.
Bytes three_level_template() { return repeat({{10, 60}, {100, 30}, {250, 10}}); }

// ---------------------------------------------------------------- mask and model

TEST(TemplateMask, ModesOnThreeLevels) {
    // No case sets a knob, so maskMode alone picks the mask.
    CleanKnobs clean;
    struct Case {
        std::string mode;
        std::uint64_t count;
        double mean;   // of the masked prepared values
        // Square root of the summed squared deviations of the masked values: for "none", mean 61
        // gives 60 * 51^2 + 30 * 39^2 + 10 * 189^2 = 558900, and a dark-only mask has no deviation
        // and gets the 1e-9 floor.
        float norm;
        std::uint8_t first_masked_value;  // which level the mask starts with
    };
    // Mode names match exactly: "Auto", " auto" and the empty string are not recognised and keep
    // all 100 pixels, like "none". For "bright" the mean is (30 * 100 + 10 * 250) / 40 = 137.5.
    const Case cases[] = {
        // Threshold 100: B = 40, D = 60; |60 - 35| > |40 - 35| keeps the bright pixels.
        {"auto", 40, 137.5, static_cast<float>(std::sqrt(168750.0)), 100},
        {"bright", 40, 137.5, static_cast<float>(std::sqrt(168750.0)), 100},
        {"dark", 60, 10.0, static_cast<float>(1e-9), 10},
        {"none", 100, 61.0, static_cast<float>(std::sqrt(558900.0)), 10},
        {"Auto", 100, 61.0, static_cast<float>(std::sqrt(558900.0)), 10},
        {" auto", 100, 61.0, static_cast<float>(std::sqrt(558900.0)), 10},
        {"", 100, 61.0, static_cast<float>(std::sqrt(558900.0)), 10},
    };
    for (const auto& c : cases) {
        // The raw levels are kept to check each masked value and the level the mask starts on.
        const Bytes tpl = three_level_template();
        const PreparedTemplate p = prepare_ok(gray_image(10, 10, tpl), opts_with_mask(c.mode));
        const TemplateModel& m = p.model;
        EXPECT_EQ(m.width, 10u) << c.mode;
        EXPECT_EQ(m.height, 10u) << c.mode;
        EXPECT_EQ(m.count, c.count) << c.mode;
        // Exact float equality: the expected norm is the square root taken in double and then
        // narrowed to float.
        EXPECT_EQ(m.norm, c.norm) << c.mode;
        ASSERT_EQ(m.mask.size(), 100u);
        ASSERT_EQ(m.values.size(), 100u);
        std::uint64_t ones = 0;
        std::optional<std::uint8_t> first;
        // Masked positions must hold the raw level minus the masked mean, narrowed to float, and
        // unmasked positions exactly 0.
        for (std::size_t i = 0; i < 100; ++i) {
            ones += m.mask[i];
            if (m.mask[i]) {
                // The template runs dark to bright, so the first masked level tells which side was
                // kept: a bright mask starts at index 60 with level 100, a dark or full one at
                // index 0 with level 10.
                if (!first) first = tpl[i];
                EXPECT_EQ(m.values[i], static_cast<float>(tpl[i] - c.mean)) << c.mode << " at " << i;
            } else {
                EXPECT_EQ(m.values[i], 0.0f) << c.mode << " at " << i;
            }
        }
        EXPECT_EQ(ones, c.count) << c.mode;
        EXPECT_EQ(first, c.first_masked_value) << c.mode;
    }
}

// template_mask is called on raw values, so no knob or preprocessing takes part; the cases show
// dark is below the Otsu threshold and bright is at or above it.
TEST(TemplateMask, AutoChoosesTheSideNearerTheTargetShare) {
    struct Case {
        std::string name;
        Bytes values;
        std::size_t expected_count;
        Bytes expected_mask;
    };
    const Case cases[] = {
        // Threshold 1: B = 50 (the 1s and the 200s), D = 50: a tie keeps the bright side.
        {"tie keeps bright", repeat({{0, 50}, {1, 25}, {200, 25}}), 50, repeat({{0, 50}, {1, 50}})},
        // Threshold 100: B = 70, D = 30: the dark side is nearer 35.
        {"dark nearer", repeat({{10, 30}, {100, 40}, {250, 30}}), 30, repeat({{1, 30}, {0, 70}})},
        // Two levels: threshold 40, all bright; "dark" marks nothing and the floor gives all.
        {"two levels fall back to all", repeat({{40, 60}, {200, 40}}), 100, Bytes(100, 1)},
        {"flat falls back to all", Bytes(100, 7), 100, Bytes(100, 1)},
    };
    for (const auto& c : cases) {
        const Bytes mask = template_mask(c.values, "auto");
        EXPECT_EQ(mask, c.expected_mask) << c.name;
        std::size_t count = 0;
        for (auto v : mask) count += v;
        EXPECT_EQ(count, c.expected_count) << c.name;
    }
}

// A side is kept when it holds at least 2% of the pixels, otherwise the mask falls back to every
// pixel: 2 dark pixels of 100 stay, 1 of 100 gives all 100.
TEST(TemplateMask, FloorOfTwoPercentIsStrict) {
    struct Case {
        std::string name;
        Bytes values;
        std::string mode;
        std::size_t expected_count;
    };
    const Case cases[] = {
        // Threshold 1 in both: the 0s are the dark pixels.
        {"2 of 100 dark is kept", repeat({{0, 2}, {1, 1}, {200, 97}}), "dark", 2},
        {"1 of 100 dark falls back", repeat({{0, 1}, {1, 1}, {200, 98}}), "dark", 100},
        {"bright of a flat image is all", Bytes(50, 3), "bright", 50},
        {"dark of a flat image falls back", Bytes(50, 3), "dark", 50},
        {"none", repeat({{0, 1}, {1, 1}, {200, 98}}), "none", 100},
        {"empty", {}, "auto", 0},
        {"single pixel dark", {9}, "dark", 1},
    };
    for (const auto& c : cases) {
        const Bytes mask = template_mask(c.values, c.mode);
        // The mask must have one entry per input value, the empty input included.
        ASSERT_EQ(mask.size(), c.values.size()) << c.name;
        std::size_t count = 0;
        for (auto v : mask) count += v;
        EXPECT_EQ(count, c.expected_count) << c.name;
    }
    // The kept 2 are the dark ones, not two arbitrary pixels.
    const Bytes two = template_mask(repeat({{0, 2}, {1, 1}, {200, 97}}), "dark");
    // Index 2 holds the level equal to the threshold, which counts as bright and stays out of the
    // dark mask.
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[1], 1);
    EXPECT_EQ(two[2], 0);
}

// A 5x4 template of one level with default options: every deviation is 0, so all 20 pixels are
// masked, all values are 0, and the norm is the 1e-9 floor instead of 0.
TEST(TemplateModel, FlatTemplateHasTheNormFloor) {
    CleanKnobs clean;
    const PreparedTemplate p = prepare_ok(gray_image(5, 4, Bytes(20, 7)), DetectOpts{});
    EXPECT_EQ(p.model.count, 20u);
    EXPECT_EQ(p.model.norm, static_cast<float>(1e-9));
    EXPECT_EQ(p.model.values, std::vector<float>(20, 0.0f));
    EXPECT_EQ(p.model.mask, Bytes(20, 1));
}

TEST(TemplateModel, ValuesAreRoundedFromDoubleDeviations) {
    // Mean 1/3: each deviation is rounded to single precision on its own, and
    // the norm comes from the unrounded ones.
    const Bytes prepared = {0, 0, 1};
    // A 3x1 model with every pixel masked: the mean is 1/3 and the squares add to 2 * (1/3)^2 +
    // (2/3)^2 = 2/3, a norm of about 0.8165.
    const TemplateModel m = build_template_model(prepared, Bytes{1, 1, 1}, 3, 1);
    const double mean = 1.0 / 3.0;
    EXPECT_EQ(m.values[0], static_cast<float>(0.0 - mean));
    EXPECT_EQ(m.values[2], static_cast<float>(1.0 - mean));
    const double s = 2 * mean * mean + (1 - mean) * (1 - mean);
    EXPECT_EQ(m.norm, static_cast<float>(std::sqrt(s)));
    EXPECT_EQ(m.count, 3u);
}

// ---------------------------------------------------------------- mask mode choice

TEST(TemplateMaskMode, OptionsAndKnob) {
    // VLS_MASK, when set, replaces maskMode, even under binarize, and a value it does not
    // recognise, such as "DARK" or the empty string, keeps every pixel; without the knob, binarize
    // ignores maskMode.
    struct Case {
        std::string name;
        bool binarize;
        bool edge;
        std::string mask_mode;
        // nullopt leaves VLS_MASK unset; a present string, even an empty one, is set.
        std::optional<std::string> knob;
        std::uint64_t expected_count;
    };
    // The three-level template: "auto"/"bright" keep 40, "dark" 60, all 100.
    // Binarised, it holds 0 for the 10s and 255 for the rest (threshold 100),
    // so its own threshold is 0, every pixel is bright, and "dark" marks none
    // and falls back to all.
    const Case cases[] = {
        {"plain uses maskMode", false, false, "dark", std::nullopt, 60},
        {"plain, auto", false, false, "auto", std::nullopt, 40},
        {"binarize ignores maskMode", true, false, "dark", std::nullopt, 100},
        {"knob overrides maskMode", false, false, "auto", "dark", 60},
        {"knob bright", false, false, "none", "bright", 40},
        {"empty knob means all pixels", false, false, "auto", "", 100},
        {"unknown knob means all pixels", false, false, "dark", "DARK", 100},
        {"knob dark under binarize falls back to all", true, false, "auto", "dark", 100},
        {"knob bright under binarize", true, false, "auto", "bright", 100},
        {"knob none", false, false, "dark", "none", 100},
    };
    for (const auto& c : cases) {
        // Knobs are cleaned for each case and the override is emplaced after that; at the end of
        // the iteration the override is destroyed before CleanKnobs, the reverse of construction.
        CleanKnobs clean;
        std::optional<EnvOverride> knob;
        if (c.knob) knob.emplace("VLS_MASK", *c.knob);
        DetectOpts o = opts_with_mask(c.mask_mode);
        o.binarize = c.binarize;
        o.edge = c.edge;
        const PreparedTemplate p = prepare_ok(gray_image(10, 10, three_level_template()), o);
        EXPECT_EQ(p.model.count, c.expected_count) << c.name;
    }
}

// Under edge, maskMode "dark" is ignored and all 96 pixels count, while VLS_MASK "dark" keeps
// exactly the edge values below that map's own Otsu threshold.
TEST(TemplateMaskMode, EdgeModeIgnoresMaskModeButHonoursTheKnob) {
    // A bright bar on a dark ground: its edge map has several levels, so a dark
    // mask keeps a real share of the pixels.
    const std::uint64_t w = 12, h = 8;
    // A 12x8 ground of 20 with a bar of 220 on rows 3 and 4, columns 2 to 9.
    Bytes tpl(w * h, 20);
    for (std::uint64_t y = 3; y < 5; ++y)
        for (std::uint64_t x = 2; x < 10; ++x) tpl[y * w + x] = 220;
    DetectOpts o = opts_with_mask("dark");
    o.edge = true;
    {
        CleanKnobs clean;
        const PreparedTemplate p = prepare_ok(gray_image(w, h, tpl), o);
        EXPECT_EQ(p.model.count, w * h);
    }
    {
        CleanKnobs clean;
        EnvOverride knob("VLS_MASK", "dark");
        const PreparedTemplate p = prepare_ok(gray_image(w, h, tpl), o);
        // The expected mask is rebuilt from an edge map made with default EdgeOptions, so the
        // check holds only while the cleaned knobs give the same edge settings.
        const Bytes edges = build_edge_map(tpl, w, h, EdgeOptions{});
        const std::uint8_t t = otsu_threshold(edges);
        std::uint64_t dark = 0;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            EXPECT_EQ(p.model.mask[i], edges[i] < t ? 1 : 0) << i;
            dark += edges[i] < t;
        }
        EXPECT_EQ(p.model.count, dark);
        EXPECT_LT(dark, w * h);
        // The dark side must be a proper subset at or above the 2% floor, 1.92 of 96 pixels, so
        // the count did not come from the fall-back.
        EXPECT_GE(static_cast<double>(dark), 0.02 * static_cast<double>(w * h));
    }
}

// ---------------------------------------------------------------- preprocessing

TEST(TemplatePreprocess, ByOptions) {
    CleanKnobs clean;
    const std::uint64_t w = 9, h = 6;
    Bytes tpl(w * h);
    // Multiplying by 37 modulo 256 spreads the 54 pixels over many levels: indices 0, 1, 2, 7 give
    // 0, 37, 74, 3.
    for (std::size_t i = 0; i < tpl.size(); ++i) tpl[i] = static_cast<std::uint8_t>((i * 37) % 256);
    const EdgeOptions eo;

    DetectOpts plain = opts_with_mask("none");
    // With maskMode "none" and neither binarize nor edge, preprocessing returns the pixels
    // unchanged.
    EXPECT_EQ(preprocess_template(tpl, w, h, plain, eo), tpl);

    DetectOpts bin = plain;
    bin.binarize = true;
    const std::uint8_t t = otsu_threshold(tpl);
    Bytes expected_bin = tpl;
    // Binarising maps each value at or above the Otsu threshold to 255 and the rest to 0.
    for (auto& v : expected_bin) v = v >= t ? 255 : 0;
    EXPECT_EQ(preprocess_template(tpl, w, h, bin, eo), expected_bin);

    DetectOpts edge = bin;  // edge wins over binarize
    edge.edge = true;
    EXPECT_EQ(preprocess_template(tpl, w, h, edge, eo), build_edge_map(tpl, w, h, eo));
}

// Edge options come from the VLS_EDGE_* knobs and are stored in the prepared template even with
// edge off: "1" gives pctl 1.0 and blur true, "0" and "false" give false.
TEST(TemplatePreprocess, EdgeOptionsComeFromTheKnobsEvenWithoutEdgeMode) {
    CleanKnobs clean;
    EnvOverride pctl("VLS_EDGE_PCTL", "1");
    EnvOverride denoise("VLS_EDGE_DENOISE", "0");
    EnvOverride sharpen("VLS_EDGE_SHARPEN", "false");
    EnvOverride blur("VLS_EDGE_BLUR", "1");
    const std::uint64_t w = 8, h = 5;
    Bytes tpl(w * h, 0);
    // An 8x5 black template with a vertical line of 200 in column 4.
    for (std::uint64_t y = 0; y < h; ++y) tpl[y * w + 4] = 200;

    const PreparedTemplate plain = prepare_ok(gray_image(w, h, tpl), DetectOpts{});
    EXPECT_EQ(plain.edge.pctl, 1.0);
    EXPECT_FALSE(plain.edge.denoise);
    EXPECT_FALSE(plain.edge.sharpen);
    EXPECT_TRUE(plain.edge.blur);

    DetectOpts o;
    o.edge = true;
    const PreparedTemplate p = prepare_ok(gray_image(w, h, tpl), o);
    // With these knobs the template is the Sobel of its blur; mask "none".
    const Bytes expected = sobel_magnitude(box_blur_3x3(tpl, w, h), w, h);
    EXPECT_EQ(p.model.count, w * h);
    double mean = 0;
    // The mean is taken in double over all 40 edge values, and each model value is its edge value
    // minus that mean, narrowed to float.
    for (auto v : expected) mean += v;
    mean /= static_cast<double>(w * h);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(p.model.values[i], static_cast<float>(expected[i] - mean)) << i;
}

// ---------------------------------------------------------------- colour mode

TEST(TemplateColor, KeyColourAndDistanceMap) {
    // No tanColor is set, so the key must come from the image; the 10x10 template has 3 bytes per
    // pixel, 300 bytes from rgb_runs.
    CleanKnobs clean;
    const Bytes rgb = rgb_runs({{{200, 150, 100}, 5}, {{30, 30, 30}, 95}});
    DetectOpts o;
    o.color = true;
    const PreparedTemplate p = prepare_ok({10, 10, rgb}, o);
    EXPECT_TRUE(p.rgb);
    EXPECT_EQ(p.key, (Rgb{200, 150, 100}));
    // Distance map 255 at the five key pixels, 0 elsewhere; "auto" finds
    // threshold 0, chooses the empty dark side and falls back to all pixels.
    EXPECT_EQ(p.model.count, 100u);
    // Mean 5 * 255 / 100 = 12.75, so a key pixel holds 242.25 and any other -12.75.
    EXPECT_EQ(p.model.values[0], static_cast<float>(255 - 12.75));
    EXPECT_EQ(p.model.values[5], static_cast<float>(-12.75));
}

TEST(TemplateColor, GivenKeyIsUsedEvenWhenAbsent) {
    CleanKnobs clean;
    const Bytes rgb = rgb_runs({{{200, 150, 100}, 5}, {{30, 30, 30}, 95}});
    DetectOpts o;
    o.color = true;
    // A given tanColor is taken as the key although no pixel has that colour.
    o.tanColor = Rgb{0, 0, 255};
    o.maskMode = "none";
    const PreparedTemplate p = prepare_ok({10, 10, rgb}, o);
    EXPECT_EQ(p.key, (Rgb{0, 0, 255}));
    // No pixel is within 70 of pure blue: the distance map is flat 0.
    EXPECT_EQ(p.model.norm, static_cast<float>(1e-9));
}

TEST(TemplateColor, ToleranceAndBinarize) {
    CleanKnobs clean;
    // Key (0, 0, 0); pixels 35 away map to 128 with tolerance 70.
    const Bytes rgb = rgb_runs({{{0, 0, 0}, 10}, {{35, 0, 0}, 10}, {{200, 200, 200}, 80}});
    DetectOpts o;
    o.color = true;
    o.tanColor = Rgb{0, 0, 0};
    o.maskMode = "none";
    const PreparedTemplate plain = prepare_ok({10, 10, rgb}, o);
    // Mean (10 * 255 + 10 * 128) / 100 = 38.3.
    EXPECT_EQ(plain.model.values[0], static_cast<float>(255 - 38.3));
    // That is 216.7 at the key, 89.7 at distance 35 and -38.3 at the far pixels.
    EXPECT_EQ(plain.model.values[10], static_cast<float>(128 - 38.3));
    EXPECT_EQ(plain.model.values[20], static_cast<float>(0 - 38.3));

    // Binarised distance map: {0 x80, 128 x10, 255 x10} has threshold 0, so
    // every value is bright and the binarised template is flat; "dark" is
    // not used under binarize.
    o.binarize = true;
    o.maskMode = "dark";  // ignored under binarize
    const PreparedTemplate bin = prepare_ok({10, 10, rgb}, o);
    EXPECT_EQ(bin.model.count, 100u);
    // The distance map is rebuilt from the RGB bytes, pixel count 100, key and tolerance 70 to
    // derive the expected binarised values apart from the prepared model.
    const Bytes dist = color_distance_map(rgb, 100, {0, 0, 0}, 70.0f);
    const std::uint8_t t = otsu_threshold(dist);
    double mean = 0;
    for (auto v : dist) mean += v >= t ? 255 : 0;
    mean /= 100;
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(bin.model.values[i], static_cast<float>((dist[i] >= t ? 255 : 0) - mean)) << i;
    // Every binarised value is 255, so the mean is 255, each value is 0, and the norm is the 1e-9
    // floor.
    EXPECT_EQ(bin.model.norm, static_cast<float>(1e-9));
}

TEST(TemplateColor, EdgeTurnsColourOff) {
    // template_uses_rgb is true only with color on and edge off, so edge mode takes 16 gray bytes
    // for 4x4 and leaves the key at (0, 0, 0) although tanColor is set.
    CleanKnobs clean;
    DetectOpts o;
    o.color = true;
    o.edge = true;
    o.tanColor = Rgb{1, 2, 3};
    EXPECT_FALSE(template_uses_rgb(o));
    const PreparedTemplate p = prepare_ok(gray_image(4, 4, Bytes(16, 50)), o);
    EXPECT_FALSE(p.rgb);
    EXPECT_EQ(p.key, (Rgb{0, 0, 0}));
    o.edge = false;
    EXPECT_TRUE(template_uses_rgb(o));
    o.color = false;
    EXPECT_FALSE(template_uses_rgb(o));
}

// ---------------------------------------------------------------- size and errors

TEST(TemplateSize, AnEmptyTemplateIsRefused) {
    // Each zero-width or zero-height size, given no bytes, must be refused with a message naming
    // the size.
    for (const auto& [tw, th] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {3, 0}, {0, 0}}) {
        CleanKnobs clean;
        auto r = prepare_template_from_image(gray_image(tw, th, {}), DetectOpts{});
        ASSERT_FALSE(r.ok()) << tw << "x" << th;
        EXPECT_EQ(r.message(), "template " + std::to_string(tw) + "x" + std::to_string(th) + " has no pixels");
    }
}

TEST(TemplateSize, TooFewPixelBytesAreRefused) {
    // Colour needs 3 bytes per pixel, so 4x4 needs 48 and 47 is refused; gray needs 16, so 15 is
    // refused.
    CleanKnobs clean;
    DetectOpts o;
    o.color = true;
    auto r = prepare_template_from_image({4, 4, Bytes(47, 1)}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "image data too short: 47 < 48");
    auto g = prepare_template_from_image({4, 4, Bytes(15, 1)}, DetectOpts{});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.message(), "image data too short: 15 < 16");
}

}  // namespace
}  // namespace vls::detect
