/*
 * Tests key-colour detection on packed 8-bit RGB buffers built by pixels(). The functions under
 * test are a per-pixel closeness map to a key colour, a thresholded average of bright, coloured
 * pixels, a search that tries that average before a fallback, and the fallback itself, which
 * averages the brightest pixels. Every test is a table of cases, and the pixel count passed in is
 * the buffer size divided by three.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "detect/color.hpp"

namespace vls::detect {
namespace {

// One run of the test image: colour c repeated for `times` pixels in a row.
struct Px {
    Rgb c;
    std::size_t times;
};

// Expands the runs in order into interleaved R, G, B bytes, three per pixel.
Bytes pixels(std::initializer_list<Px> runs) {
    Bytes out;
    for (const auto& r : runs)
        for (std::size_t i = 0; i < r.times; ++i) {
            out.push_back(r.c.r);
            out.push_back(r.c.g);
            out.push_back(r.c.b);
        }
    return out;
}

// The map byte is 255 - d * 255 / tol, where d is the Euclidean RGB distance, rounded half up and
// floored at 0: a pixel 35 away at tolerance 70 gives 127.5 -> 128. A tolerance of zero, below
// zero or NaN keeps 255 only for the exact key, and an infinite tolerance gives 255 everywhere.
TEST(ColorDistance, Table) {
    struct Case {
        std::string name;
        Rgb key;
        float tol;
        Rgb pixel;
        std::uint8_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"key itself", {0, 0, 0}, 70.0f, {0, 0, 0}, 255},
        {"half the tolerance", {0, 0, 0}, 70.0f, {35, 0, 0}, 128},
        {"the tolerance", {0, 0, 0}, 70.0f, {70, 0, 0}, 0},
        {"beyond the tolerance", {0, 0, 0}, 70.0f, {255, 255, 255}, 0},
        {"3-4-5 triangle", {0, 0, 0}, 10.0f, {3, 4, 0}, 128},
        {"distance on every channel", {100, 100, 100}, 30.0f, {110, 90, 110}, 108},  // 255 - sqrt(300) * 8.5 = 107.78
        {"tolerance 0, same", {0, 0, 0}, 0.0f, {0, 0, 0}, 255},
        {"tolerance 0, one off", {0, 0, 0}, 0.0f, {1, 0, 0}, 0},
        {"negative tolerance, same", {9, 8, 7}, -5.0f, {9, 8, 7}, 255},
        {"negative tolerance, off", {9, 8, 7}, -5.0f, {9, 8, 6}, 0},
        {"NaN tolerance, same", {9, 8, 7}, nan, {9, 8, 7}, 255},
        {"NaN tolerance, off", {9, 8, 7}, nan, {9, 7, 7}, 0},
        {"infinite tolerance", {0, 0, 0}, inf, {255, 255, 255}, 255},
        {"key in the middle", {128, 64, 200}, 100.0f, {128, 64, 150}, 128},  // d = 50
        {"tiny tolerance", {0, 0, 0}, 0.5f, {0, 0, 1}, 0},
    };
    for (const auto& c : cases) {
        const Bytes rgb = pixels({{c.pixel, 1}});
        EXPECT_EQ(color_distance_map(rgb, 1, c.key, c.tol), Bytes{c.expected}) << c.name;
    }
}

TEST(ColorDistance, WholeImageInPixelOrder) {
    const Bytes rgb = pixels({{{0, 0, 0}, 1}, {{35, 0, 0}, 1}, {{70, 0, 0}, 1}, {{0, 0, 7}, 1}});
    // 7 away: 255 - 7 * 255 / 70 = 229.5 -> 230.
    EXPECT_EQ(color_distance_map(rgb, 4, {0, 0, 0}, 70.0f), (Bytes{255, 128, 0, 230}));
    // The pixel count, not the buffer size, sets the map's length: a count of zero gives an empty
    // map although four pixels are in the buffer.
    EXPECT_EQ(color_distance_map(rgb, 0, {0, 0, 0}, 70.0f), Bytes{});
}

// Brightness is the largest channel and chroma is the largest minus the smallest; each limit is
// met when the value equals it, so {110, 85, 85} has brightness 110 and chroma 25. At least
// min_count pixels, and at least one, must qualify, and their per-channel mean is rounded half up.
// In the last case 250 and 120 qualify and 90 does not, so blue is (0 + 95) / 2 = 47.5 -> 48.
TEST(KeyColor, FindKeyColorThresholds) {
    struct Case {
        std::string name;
        Bytes rgb;
        double min_bright, min_chroma, min_count;
        std::optional<Rgb> expected;
    };
    const Case cases[] = {
        {"empty", {}, 110, 25, 0, std::nullopt},
        {"no pixel qualifies", pixels({{{30, 30, 30}, 10}}), 110, 25, 0, std::nullopt},
        {"bright limit is inclusive", pixels({{{110, 85, 85}, 1}}), 110, 25, 0, Rgb{110, 85, 85}},
        {"just below the bright limit", pixels({{{109, 80, 80}, 1}}), 110, 25, 0, std::nullopt},
        {"chroma limit is inclusive", pixels({{{200, 175, 190}, 1}}), 110, 25, 0, Rgb{200, 175, 190}},
        {"just below the chroma limit", pixels({{{200, 176, 190}, 1}}), 110, 25, 0, std::nullopt},
        {"half-unit chroma", pixels({{{90, 78, 80}, 1}}), 77, 12.5, 0, std::nullopt},
        {"half-unit chroma met", pixels({{{90, 77, 80}, 1}}), 77, 12.5, 0, Rgb{90, 77, 80}},
        {"count equal to the minimum", pixels({{{200, 100, 50}, 2}, {{0, 0, 0}, 98}}), 110, 25, 2.0,
         Rgb{200, 100, 50}},
        {"count below the minimum", pixels({{{200, 100, 50}, 1}, {{0, 0, 0}, 99}}), 110, 25, 2.0, std::nullopt},
        // (200 + 201) / 2 + 0.5 = 201 after truncation; (100 + 101) / 2 + 0.5 = 101.
        {"mean rounds half up", pixels({{{200, 100, 50}, 1}, {{201, 101, 50}, 1}}), 110, 25, 0, Rgb{201, 101, 50}},
        // (200 + 200 + 201) / 3 = 200.33 -> 200.
        {"mean rounds down", pixels({{{200, 100, 50}, 2}, {{201, 100, 50}, 1}}), 110, 25, 0, Rgb{200, 100, 50}},
        {"only qualifying pixels are averaged", pixels({{{250, 0, 0}, 1}, {{120, 100, 95}, 1}, {{90, 10, 10}, 5}}),
         110, 25, 0, Rgb{185, 50, 48}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_key_color(c.rgb, c.rgb.size() / 3, c.min_bright, c.min_chroma, c.min_count), c.expected)
            << c.name;
}

// Fallback numbers for the second case: 100 pixels give k = 15, which takes the one pixel at 200
// and then the cut level 30 with all 99 gray pixels. Red is then (200 + 99 * 30) / 100 = 31.7 ->
// 32 and green is (150 + 2970) / 100 = 31.2 -> 31. In the gray template's fallback, the cut at 240
// keeps exactly the 20 bright pixels.
TEST(KeyColor, SearchPassesAndFallback) {
    struct Case {
        std::string name;
        Bytes rgb;
        Rgb expected;
    };
    const Case cases[] = {
        {"strict pass", pixels({{{200, 150, 100}, 5}, {{30, 30, 30}, 95}}), {200, 150, 100}},
        // One coloured pixel is under 2 %: fallback, k = 15, cut 30.
        {"too few coloured pixels", pixels({{{200, 150, 100}, 1}, {{30, 30, 30}, 99}}), {32, 31, 31}},
        {"relaxed pass", pixels({{{90, 80, 70}, 3}, {{20, 20, 20}, 97}}), {90, 80, 70}},
        {"gray template falls back", pixels({{{240, 240, 240}, 20}, {{60, 60, 60}, 80}}), {240, 240, 240}},
        {"strict pass wins over relaxed", pixels({{{200, 100, 100}, 2}, {{90, 70, 70}, 50}, {{0, 0, 0}, 48}}),
         {200, 100, 100}},
        {"single pixel", pixels({{{10, 20, 30}, 1}}), {10, 20, 30}},
        {"empty", {}, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(search_key_color(c.rgb, c.rgb.size() / 3), c.expected) << c.name;
}

// The fallback ranks pixels by their brightest channel and keeps the k = round(0.15 * n)
// brightest, at least one, together with every pixel at the k-th one's level. It averages those
// per channel. With n = 10 in the brightest-channel case, the pixels at 200 and 190 are kept,
// giving (0, 95, 100).
TEST(KeyColor, FallbackCut) {
    struct Case {
        std::string name;
        Bytes rgb;
        Rgb expected;
    };
    const Case cases[] = {
        // n = 10: k = round(1.5) = 2 (half away from zero); the two brightest
        // levels 250 and 200 are averaged, not just 250.
        {"k rounds half up", pixels({{{250, 250, 250}, 1}, {{200, 200, 200}, 1}, {{10, 10, 10}, 8}}),
         {225, 225, 225}},
        // n = 30: k = round(4.5) = 5, so the cut goes down to 150 (a k of 4
        // would stop at 200 and give 213).
        {"k of an exact half", pixels({{{250, 250, 250}, 1}, {{200, 200, 200}, 3}, {{150, 150, 150}, 1},
                                       {{10, 10, 10}, 25}}),
         {200, 200, 200}},
        // n = 3: k = round(0.45) = 0, raised to 1: only the brightest pixel.
        {"k at least 1", pixels({{{90, 0, 0}, 1}, {{60, 0, 0}, 1}, {{30, 0, 0}, 1}}), {90, 0, 0}},
        // The cut takes every pixel at the cut level, even beyond k.
        {"whole cut level", pixels({{{100, 0, 0}, 1}, {{50, 0, 50}, 9}}), {55, 0, 45}},
        // Brightest channel decides, whatever channel it is.
        {"brightest channel", pixels({{{0, 0, 200}, 1}, {{0, 190, 0}, 1}, {{100, 100, 100}, 8}}), {0, 95, 100}},
        {"empty", {}, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback_key_color(c.rgb, c.rgb.size() / 3), c.expected) << c.name;
}

}  // namespace
}  // namespace vls::detect
