/*
 * Tests the 8-bit greyscale edge-map steps on row-major Bytes images: Otsu thresholding, a 3x3 box
 * blur, Sobel magnitude, an edge-preserving 3x3 denoise, unsharp sharpening, and build_edge_map,
 * which chains them. Hand-worked grids pin down exact values and rounding. The ref namespace
 * restates each step as plain loops with library rounding, so random images can be compared
 * against the fast code. The tests fix the order: denoise, blur and sharpen, then either plain
 * Sobel or a percentile-scaled magnitude, then an optional Otsu cut. The last test checks that an
 * EdgeScratch and output buffer reused across frames give the same result as fresh calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "detect/filters.hpp"
#include "pixel_runs.hpp"

namespace vls::detect {
namespace {

using test_pixels::repeat;

// Rows are 10 20 30, 40 50 60 and 70 80 90, so values step by 10 across a row and by 30 down a
// column.
Bytes ramp_3x3() { return {10, 20, 30, 40, 50, 60, 70, 80, 90}; }

// Starts from the default EdgeOptions and sets only the switches and pctl. denoise_sigma and
// sharp_amt keep their defaults, which the tests below treat as 40 and 0.65.
EdgeOptions only_steps(bool denoise, bool blur, bool sharpen, bool strong, double pctl) {
    EdgeOptions o;
    o.denoise = denoise;
    o.blur = blur;
    o.sharpen = sharpen;
    o.strong = strong;
    o.pctl = pctl;
    return o;
}

// A fixed seed makes every case reproducible. lo and hi are inclusive bounds on the pixel values.
Bytes random_image(std::size_t n, std::uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    Bytes out(n);
    for (auto& v : out) v = static_cast<std::uint8_t>(dist(rng));
    return out;
}

// ---- A plain, slow transcription of the pipeline, used to check the fast one
// on many random images. Every rounding is written out with the library's
// own functions rather than the integer shortcuts of the real code.
namespace ref {

// Averages the in-bounds part of the 3x3 window and truncates, so corners average 4 pixels, edges
// 6 and the interior 9. An image narrower or shorter than 3 is returned unchanged.
Bytes blur(const Bytes& in, std::size_t w, std::size_t h) {
    if (w < 3 || h < 3) return in;
    Bytes out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            unsigned sum = 0, count = 0;
            for (std::size_t yy = (y ? y - 1 : 0); yy <= std::min(y + 1, h - 1); ++yy)
                for (std::size_t xx = (x ? x - 1 : 0); xx <= std::min(x + 1, w - 1); ++xx) {
                    sum += in[yy * w + xx];
                    ++count;
                }
            out[y * w + x] = static_cast<std::uint8_t>(sum / count);
        }
    return out;
}

// Applies the two Sobel kernels at one pixel without bounds checks, so the caller must keep 1 <= x
// < w - 1 and 1 <= y < h - 1. The centre pixel never enters either sum.
void grad(const Bytes& p, std::size_t w, std::size_t x, std::size_t y, int& gx, int& gy) {
    auto at = [&](std::size_t xx, std::size_t yy) { return static_cast<int>(p[yy * w + xx]); };
    gx = (at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1)) -
         (at(x - 1, y - 1) + 2 * at(x - 1, y) + at(x - 1, y + 1));
    gy = (at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1)) -
         (at(x - 1, y - 1) + 2 * at(x, y - 1) + at(x + 1, y - 1));
}

// Border pixels stay 0. The magnitude is capped at 255 and then floored, so sqrt(32) = 5.66 gives
// 5.
Bytes sobel(const Bytes& in, std::size_t w, std::size_t h) {
    Bytes out(w * h, 0);
    if (w < 3 || h < 3) return out;
    for (std::size_t y = 1; y + 1 < h; ++y)
        for (std::size_t x = 1; x + 1 < w; ++x) {
            int gx, gy;
            grad(in, w, x, y, gx, gy);
            out[y * w + x] =
                static_cast<std::uint8_t>(std::floor(std::min(255.0, std::sqrt(double(gx * gx + gy * gy)))));
        }
    return out;
}

// Each window pixel within j levels of the centre is weighted by (j - diff + 1)^2 times its 1-2-1
// kernel entry. Pixels farther away are skipped. The centre always has diff 0, so sw is never
// zero.
Bytes denoise(const Bytes& in, std::size_t w, std::size_t h, std::uint32_t sigma) {
    if (w < 3 || h < 3) return in;
    // Sigma 0 means a tolerance of 1. Otherwise 3 * sigma is computed in 64 bits and capped at
    // 255, so sigma 85 and 86 both give 255 and a huge sigma cannot wrap around.
    const std::int64_t j = sigma == 0 ? 1 : std::min<std::int64_t>(3 * std::int64_t{sigma}, 255);
    const unsigned k[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    Bytes out(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t y0 = y ? y - 1 : 0, x0 = x ? x - 1 : 0;
            const int c = in[y * w + x];
            std::uint32_t sw = 0, swv = 0;
            for (std::size_t yy = y0; yy <= std::min(y + 1, h - 1); ++yy)
                for (std::size_t xx = x0; xx <= std::min(x + 1, w - 1); ++xx) {
                    const int v = in[yy * w + xx];
                    const std::int64_t diff = std::abs(v - c);
                    if (diff > j) continue;
                    // sw is at most 256^2 * 16 = 1048576, and swv is at most 255 times that, so
                    // both fit in 32 bits.
                    const std::uint32_t wt =
                        static_cast<std::uint32_t>((j - diff + 1) * (j - diff + 1)) * k[yy - y0][xx - x0];
                    sw += wt;
                    swv += wt * static_cast<std::uint32_t>(v);
                }
            // Adding half of sw rounds the weighted mean to the nearest integer, with halves going
            // up.
            out[y * w + x] = static_cast<std::uint8_t>((swv + sw / 2) / sw);
        }
    return out;
}

// Computes s + (s - blur) * amt, rounds halves away from zero and clamps to 0..255. The test !(amt
// > 0) also sends a NaN amount down the unchanged path.
Bytes sharpen(const Bytes& in, std::size_t w, std::size_t h, float amt) {
    if (w < 3 || h < 3 || !(amt > 0)) return in;
    const Bytes b = blur(in, w, h);
    Bytes out(w * h);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float s = static_cast<float>(in[i]);
        const float v = std::round((s - static_cast<float>(b[i])) * amt + s);
        // inf * 0 on a flat spot gives NaN, which ends as 0.
        out[i] = std::isnan(v) ? 0 : static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    return out;
}

// Magnitudes here are rounded rather than floored and capped at 1442. Each Sobel component is at
// most 4 * 255 = 1020, and sqrt(2) * 1020 is just under 1442.5, so bins 0 to 1442 hold every
// value. The scale b is the first bin where the running count of interior pixels reaches
// floor(interior * p), with a minimum of 1. Every magnitude is then multiplied by 255 / b, rounded
// and capped at 255.
Bytes percentile(const Bytes& in, std::size_t w, std::size_t h, double pctl) {
    Bytes out(w * h, 0);
    if (w < 3 || h < 3) return out;
    std::vector<unsigned> m(w * h, 0);
    std::vector<std::uint32_t> hist(1443, 0);
    for (std::size_t y = 1; y + 1 < h; ++y)
        for (std::size_t x = 1; x + 1 < w; ++x) {
            int gx, gy;
            grad(in, w, x, y, gx, gy);
            const double r = std::round(std::sqrt(double(gx * gx + gy * gy)));
            const unsigned v = static_cast<unsigned>(std::min(r, 1442.0));
            m[y * w + x] = v;
            ++hist[v];
        }
    const double interior = double((w - 2) * (h - 2));
    // A NaN percentile counts as 0 and other values are clamped to 0..1. The target therefore
    // never exceeds the interior count, and the search below always stops once there is an
    // interior.
    const double p = std::isnan(pctl) ? 0.0 : std::clamp(pctl, 0.0, 1.0);
    const auto target = static_cast<std::uint64_t>(std::clamp(interior * p, 0.0, 4294967295.0));
    std::uint64_t run = 0;
    unsigned b = 1;
    for (unsigned k = 0; k < 1443; ++k) {
        run += hist[k];
        if (run >= target) {
            // The minimum of 1 avoids dividing by zero when the target is reached in bin 0. With
            // target 0, every magnitude of 1 or more becomes 255.
            b = std::max(k, 1u);
            break;
        }
    }
    const double scale = 255.0 / b;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::min(255.0, std::round(m[i] * scale)));
    return out;
}

// A pctl of 1 or more selects plain Sobel, so 7.5 behaves like 1. The strong cut calls the
// library's own otsu_threshold, so Otsu is checked only by its table tests, and values equal to
// the threshold are kept.
Bytes edge_map(const Bytes& in, std::size_t w, std::size_t h, const EdgeOptions& o) {
    Bytes img = in;
    if (o.denoise) img = denoise(img, w, h, o.denoise_sigma);
    if (o.blur) img = blur(img, w, h);
    if (o.sharpen) img = sharpen(img, w, h, o.sharp_amt);
    Bytes edges = o.pctl >= 1 ? sobel(img, w, h) : percentile(img, w, h, o.pctl);
    if (o.strong) {
        const std::uint8_t t = otsu_threshold(edges);
        for (auto& v : edges)
            if (v < t) v = 0;
    }
    return edges;
}

}  // namespace ref

// ---------------------------------------------------------------- otsu

struct OtsuCase {
    std::string name;
    Bytes values;
    std::uint8_t expected;
};

TEST(Otsu, Levels) {
    Bytes all_levels(256);
    for (int i = 0; i < 256; ++i) all_levels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // The result is the highest level of the darker class, and input with no spread gives 0. A
    // lone outlier forms a class by itself: one 0 among 100s gives 0, and one 255 gives 101, the
    // top of the main cluster.
    const OtsuCase cases[] = {
        {"empty", {}, 0},
        {"one repeated value", Bytes(5, 7), 0},
        {"single value", {200}, 0},
        {"two levels give the lower one", repeat({{10, 5}, {200, 5}}), 10},
        {"three clusters", {20, 20, 20, 40, 40, 40, 200, 200, 220, 220}, 40},
        {"every level once", all_levels, 127},
        {"order does not matter", {220, 20, 200, 40, 20, 40, 220, 200, 40, 20}, 40},
        {"0 and 255 only", repeat({{0, 90}, {255, 10}}), 0},
        {"mask example", repeat({{10, 60}, {100, 30}, {250, 10}}), 100},
        {"two levels uneven", repeat({{40, 60}, {200, 40}}), 40},
        {"dark outlier is its own class", repeat({{0, 1}, {100, 50}, {101, 50}}), 0},
        {"bright outlier", repeat({{100, 50}, {101, 50}, {255, 1}}), 101},
    };
    for (const auto& c : cases) EXPECT_EQ(otsu_threshold(c.values), c.expected) << c.name;
}

TEST(Otsu, FirstMaximumWinsOnEqualVariance) {
    // 0 and 2 with one 1 between: splitting after 0 or after 1 gives the same
    // variance, and the first level keeps it.
    EXPECT_EQ(otsu_threshold(Bytes{0, 1, 2}), 0);
    // Levels 0, 5 and 10 with counts 3, 2 and 3 are symmetric, so both splits give equal variance
    // and 0 is kept.
    EXPECT_EQ(otsu_threshold(repeat({{0, 3}, {5, 2}, {10, 3}})), 0);
}

// ---------------------------------------------------------------- blur

struct GridCase {
    std::string name;
    std::size_t w, h;
    Bytes in;
    Bytes expected;
};

TEST(BoxBlur, Grids) {
    // In the 4x3 columns case the first column averages columns 0 and 1, (0 + 30) / 2 = 15, and
    // the second averages three, (0 + 30 + 60) / 3 = 30.
    const GridCase cases[] = {
        {"3x3 ramp", 3, 3, ramp_3x3(), {30, 35, 40, 45, 50, 55, 60, 65, 70}},
        {"2x5 is copied", 2, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"5x2 is copied", 5, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"1x1 is copied", 1, 1, {77}, {77}},
        {"empty", 0, 0, {}, {}},
        // corner 4, edge 6, centre 9 pixels, each truncated: the spot of 255
        // gives 255/4 = 63, 255/6 = 42 and 255/9 = 28.
        {"spot in a corner", 3, 3, {255, 0, 0, 0, 0, 0, 0, 0, 0}, {63, 42, 0, 42, 28, 0, 0, 0, 0}},
        {"truncation not rounding", 3, 3, {0, 0, 0, 0, 8, 0, 0, 0, 0}, {2, 1, 2, 1, 0, 1, 2, 1, 2}},
        {"flat stays flat", 4, 3, Bytes(12, 99), Bytes(12, 99)},
        {"4x3 columns", 4, 3, {0, 30, 60, 90, 0, 30, 60, 90, 0, 30, 60, 90}, {15, 30, 60, 75, 15, 30, 60, 75, 15, 30, 60, 75}},
    };
    for (const auto& c : cases) EXPECT_EQ(box_blur_3x3(c.in, c.w, c.h), c.expected) << c.name;
}

TEST(BoxBlur, MatchesPlainLoopOnRandomImages) {
    // Sizes run from the 3x3 minimum to 64 wide, with both odd and even widths.
    const std::pair<std::size_t, std::size_t> sizes[] = {{3, 3}, {4, 7}, {17, 5}, {64, 33}};
    std::uint32_t seed = 1;
    for (auto [w, h] : sizes) {
        const Bytes in = random_image(w * h, seed++);
        EXPECT_EQ(box_blur_3x3(in, w, h), ref::blur(in, w, h)) << w << "x" << h;
    }
}

// ---------------------------------------------------------------- sobel

TEST(Sobel, Grids) {
    // In the vertical step case, gx at (1, 1) is 255 + 2 * 255 + 255 = 1020, which caps at 255.
    // Every pixel of the 2x5, 5x2 and 1x1 grids is border, so those outputs stay zero.
    const GridCase cases[] = {
        {"2x5 all zero", 2, 5, Bytes(10, 200), Bytes(10, 0)},
        {"5x2 all zero", 5, 2, {0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, Bytes(10, 0)},
        {"1x1 all zero", 1, 1, {255}, {0}},
        {"vertical step capped at 255", 4, 4,
         {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255},
         {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0}},
        // gx = 4 * 10 = 40 at the centre of a column step of 10.
        {"small step keeps its size", 3, 3, {0, 0, 10, 0, 0, 10, 0, 0, 10}, {0, 0, 0, 0, 40, 0, 0, 0, 0}},
        // gx = gy = 4: sqrt(32) = 5.66 truncates to 5.
        {"truncated not rounded", 3, 3, {0, 0, 0, 0, 0, 1, 0, 1, 2}, {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        // gx = gy = 12: sqrt(288) = 16.97 truncates to 16.
        {"diagonal truncates", 3, 3, {0, 0, 0, 0, 0, 3, 0, 3, 6}, {0, 0, 0, 0, 16, 0, 0, 0, 0}},
        {"flat is zero", 5, 4, Bytes(20, 123), Bytes(20, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(sobel_magnitude(c.in, c.w, c.h), c.expected) << c.name;
}

TEST(Sobel, MatchesPlainLoopOnRandomImages) {
    const std::pair<std::size_t, std::size_t> sizes[] = {{3, 3}, {5, 4}, {31, 9}, {80, 40}};
    std::uint32_t seed = 100;
    for (auto [w, h] : sizes) {
        const Bytes in = random_image(w * h, seed++);
        EXPECT_EQ(sobel_magnitude(in, w, h), ref::sobel(in, w, h)) << w << "x" << h;
    }
}

// ---------------------------------------------------------------- edge map

TEST(Denoise, Grids) {
    struct Case {
        std::string name;
        std::size_t w, h;
        std::uint32_t sigma;
        Bytes in, expected;
    };
    const Case cases[] = {
        // J = 120: every neighbour counts; the corners show the kernel indexed
        // from the window's first row and column.
        {"ramp sigma 40", 3, 3, 40, ramp_3x3(), {32, 36, 43, 45, 50, 58, 68, 73, 81}},
        // sigma 0 gives J = 1 and sigma 1 gives J = 3: with steps of 10 no
        // neighbour is close enough and nothing moves.
        {"sigma 0 keeps distant neighbours out", 3, 3, 0, ramp_3x3(), ramp_3x3()},
        // ... but with J = 1 a neighbour one level away still counts.
        {"sigma 0 means a tolerance of 1", 3, 3, 0, {11, 10, 10, 10, 10, 10, 10, 10, 10}, Bytes(9, 10)},
        {"sigma 1 keeps distant neighbours out", 3, 3, 1, ramp_3x3(), ramp_3x3()},
        {"flat stays flat", 4, 3, 40, Bytes(12, 77), Bytes(12, 77)},
        {"2x2 unchanged", 2, 2, 40, {0, 255, 255, 0}, {0, 255, 255, 0}},
        {"1x1 unchanged", 1, 1, 40, {9}, {9}},
        {"3x2 unchanged", 3, 2, 40, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        // An outlier of 255 among zeros with J = 120: too far from everything,
        // so it keeps its value and its neighbours ignore it.
        {"outlier beyond tolerance survives", 3, 3, 40, {0, 0, 0, 0, 255, 0, 0, 0, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0}},
    };
    // The reference must also reproduce the hand-worked values, which checks it before it is used
    // as the oracle on random images.
    for (const auto& c : cases) {
        EXPECT_EQ(denoise_3x3(c.in, c.w, c.h, c.sigma), c.expected) << c.name;
        EXPECT_EQ(ref::denoise(c.in, c.w, c.h, c.sigma), c.expected) << "reference " << c.name;
    }
}

TEST(Denoise, NearOutlierIsPulledByItsWeightedNeighbours) {
    // Centre 30 among zeros, J = 3 * 40 = 120: each neighbour weighs
    // (120 - 30 + 1)^2 = 8281 times its kernel weight, the centre 121^2 * 4.
    // out = (58564 * 30 + floor((58564 + 8281 * 12) / 2)) / (58564 + 8281 * 12)
    //     = (1756920 + 78968) / 157936 = 11.
    const Bytes in = {0, 0, 0, 0, 30, 0, 0, 0, 0};
    EXPECT_EQ(denoise_3x3(in, 3, 3, 40)[4], 11);
}

TEST(Denoise, MatchesPlainLoopOnRandomImages) {
    std::uint32_t seed = 900;
    // Sigmas 85 and 86 sit on either side of the 255 cap on 3 * sigma. 3 * 1431655766 = 4294967298
    // exceeds 32 bits by 2, and 4294967295 is the largest sigma.
    for (std::uint32_t sigma : {0u, 1u, 2u, 10u, 40u, 85u, 86u, 1431655766u, 4294967295u})
        for (auto [w, h] : {std::pair<std::size_t, std::size_t>{3, 3}, {4, 5}, {33, 9}}) {
            const Bytes in = random_image(w * h, seed++);
            EXPECT_EQ(denoise_3x3(in, w, h, sigma), ref::denoise(in, w, h, sigma)) << sigma << " " << w << "x" << h;
        }
}

TEST(Sharpen, Grids) {
    struct Case {
        std::string name;
        std::size_t w, h;
        float amount;
        Bytes in, expected;
    };
    const Case cases[] = {
        // The corner's 23.5 rounds up to 24.
        {"ramp 0.65", 3, 3, 0.65f, ramp_3x3(), {0, 10, 24, 37, 50, 63, 77, 90, 103}},
        {"amount 0 unchanged", 3, 3, 0.0f, ramp_3x3(), ramp_3x3()},
        {"negative amount unchanged", 3, 3, -1.0f, ramp_3x3(), ramp_3x3()},
        {"2x3 unchanged", 2, 3, 0.65f, {0, 50, 100, 150, 200, 250}, {0, 50, 100, 150, 200, 250}},
        // Centre 100 among 0: blur 11, (100 - 11) * 2 + 100 = 278 -> 255; edge
        // pixels (blur 16): -32 -> 0, corners (blur 25): -50 -> 0.
        {"clamped both ways", 3, 3, 2.0f, {0, 0, 0, 0, 100, 0, 0, 0, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0}},
        // Centre 10 among 0 with amount 0.5: blur 1, (10 - 1) * 0.5 + 10 = 14.5 -> 15;
        // edge pixels: blur 1, -0.5 -> rounds away from zero to -1 -> 0.
        {"half away from zero", 3, 3, 0.5f, {0, 0, 0, 0, 10, 0, 0, 0, 0}, {0, 0, 0, 0, 15, 0, 0, 0, 0}},
        {"flat stays flat", 3, 4, 5.0f, Bytes(12, 200), Bytes(12, 200)},
    };
    for (const auto& c : cases) {
        // As with denoise, the reference is held to the hand-worked grids too.
        EXPECT_EQ(sharpen_3x3(c.in, c.w, c.h, c.amount), c.expected) << c.name;
        EXPECT_EQ(ref::sharpen(c.in, c.w, c.h, c.amount), c.expected) << "reference " << c.name;
    }
}

TEST(Sharpen, HalfwayValuesRoundAwayFromZero) {
    // Row 0 2 4 repeated: the left column's blur is 1, so with amount 0.5
    // it becomes (0 - 1) * 0.5 + 0 = -0.5 -> 0, the middle (2 - 2) -> 2 and
    // the right (4 - 3) * 0.5 + 4 = 4.5 -> 5.
    const Bytes in = {0, 2, 4, 0, 2, 4, 0, 2, 4};
    EXPECT_EQ(sharpen_3x3(in, 3, 3, 0.5f), (Bytes{0, 2, 5, 0, 2, 5, 0, 2, 5}));
}

TEST(Sharpen, MatchesPlainLoopOnRandomImages) {
    std::uint32_t seed = 1200;
    // 1e20f pushes every pixel that differs from its blur to 0 or 255, which exercises the clamp
    // at extreme products.
    for (float amount : {0.65f, 0.5f, 0.25f, 1.0f, 1.5f, 3.3f, 1e20f})
        for (auto [w, h] : {std::pair<std::size_t, std::size_t>{3, 3}, {7, 4}, {40, 12}}) {
            const Bytes in = random_image(w * h, seed++);
            EXPECT_EQ(sharpen_3x3(in, w, h, amount), ref::sharpen(in, w, h, amount)) << amount << " " << w << "x" << h;
        }
}

// Each switch alone must equal that single step followed by sobel_magnitude, with the default
// sigma 40 and amount 0.65.
TEST(EdgeMap, SingleStepsFeedTheSobel) {
    const Bytes in = random_image(15 * 9, 77);
    const std::size_t w = 15, h = 9;
    EXPECT_EQ(build_edge_map(in, w, h, only_steps(true, false, false, false, 1.0)),
              sobel_magnitude(denoise_3x3(in, w, h, 40), w, h));
    EXPECT_EQ(build_edge_map(in, w, h, only_steps(false, true, false, false, 1.0)),
              sobel_magnitude(box_blur_3x3(in, w, h), w, h));
    EXPECT_EQ(build_edge_map(in, w, h, only_steps(false, false, true, false, 1.0)),
              sobel_magnitude(sharpen_3x3(in, w, h, 0.65f), w, h));
    // The steps run denoise, blur, sharpen, in that order.
    EXPECT_EQ(build_edge_map(in, w, h, only_steps(true, true, true, false, 1.0)),
              sobel_magnitude(sharpen_3x3(box_blur_3x3(denoise_3x3(in, w, h, 40), w, h), w, h, 0.65f), w, h));
}

// Under the defaults, images smaller than 3 on either side and flat images give all zeros,
// including the empty 0x0 case. The same holds with strong and blur turned on.
TEST(EdgeMap, DefaultsGiveZeroForFlatAndTinyImages) {
    const EdgeOptions defaults;
    const std::pair<std::size_t, std::size_t> tiny[] = {{0, 0}, {1, 1}, {2, 2}, {2, 9}, {9, 2}};
    for (auto [w, h] : tiny) {
        const Bytes in = random_image(w * h, 7);
        EXPECT_EQ(build_edge_map(in, w, h, defaults), Bytes(w * h, 0)) << w << "x" << h;
    }
    EXPECT_EQ(build_edge_map(Bytes(40, 90), 8, 5, defaults), Bytes(40, 0));
    EdgeOptions strong = defaults;
    strong.strong = true;
    strong.blur = true;
    EXPECT_EQ(build_edge_map(Bytes(40, 90), 8, 5, strong), Bytes(40, 0));
    EXPECT_EQ(build_edge_map(Bytes{1, 2, 3, 4}, 2, 2, strong), Bytes(4, 0));
}

TEST(EdgeMap, PctlOneIsSobelOfTheDenoisedSharpenedImage) {
    // With pctl 1, the defaults equal denoise at sigma 40, sharpen at 0.65 and Sobel, with no
    // blur. The expected input is built with the reference steps.
    const std::size_t w = 23, h = 11;
    const Bytes in = random_image(w * h, 42);
    EdgeOptions o;
    o.pctl = 1.0;
    const Bytes pre = ref::sharpen(ref::denoise(in, w, h, 40), w, h, 0.65f);
    EXPECT_EQ(build_edge_map(in, w, h, o), sobel_magnitude(pre, w, h));
    o.pctl = 7.5;
    EXPECT_EQ(build_edge_map(in, w, h, o), sobel_magnitude(pre, w, h));
}

TEST(EdgeMap, AllStepsOffIsPlainSobel) {
    const std::size_t w = 13, h = 6;
    const Bytes in = random_image(w * h, 3);
    EXPECT_EQ(build_edge_map(in, w, h, only_steps(false, false, false, false, 1.0)), sobel_magnitude(in, w, h));
}

TEST(EdgeMap, ZeroPercentileLightsEveryNonZeroMagnitude) {
    // Only (1, 1) is 10. Its own gradient is 0, because Sobel ignores the centre, while (2, 1),
    // (1, 2) and (2, 2) each see it. Target 0 gives b = 1, so each non-zero magnitude becomes 255,
    // and -3 and NaN behave like 0.
    Bytes in(16, 0);
    in[1 * 4 + 1] = 10;
    const Bytes expected = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0};
    for (double pctl : {0.0, -3.0, std::nan("")})
        EXPECT_EQ(build_edge_map(in, 4, 4, only_steps(false, false, false, false, pctl)), expected) << pctl;
}

TEST(EdgeMap, PercentilePicksTheScale) {
    // One interior row; gx = 4 * (p(x+1) - p(x-1)) gives the magnitudes
    // 4, 12, 20, 28 at x = 1 ... 4, and gy = 0.
    const std::size_t w = 6, h = 3;
    const Bytes row = {0, 0, 1, 3, 6, 10};
    Bytes in;
    for (int r = 0; r < 3; ++r) in.insert(in.end(), row.begin(), row.end());
    struct Case {
        double pctl;
        Bytes interior;  // x = 1 ... 4 of the middle row
    };
    // I = 4, target = trunc(4 * p).
    const Case cases[] = {
        {0.1, {255, 255, 255, 255}},  // target 0: bin 0, b = max(0, 1) = 1
        {0.25, {255, 255, 255, 255}}, // target 1: b = 4
        {0.5, {85, 255, 255, 255}},   // target 2: b = 12, scale 21.25
        {0.75, {51, 153, 255, 255}},  // target 3: b = 20, scale 12.75
        {0.99, {51, 153, 255, 255}},  // target trunc(3.96) = 3
        {0.999999, {51, 153, 255, 255}},
        {1.0, {4, 12, 20, 28}},       // the plain Sobel
    };
    for (const auto& c : cases) {
        const Bytes out = build_edge_map(in, w, h, only_steps(false, false, false, false, c.pctl));
        // Checks x = 1 to 4 of the middle row; that row's two border pixels and the whole top row
        // must stay 0.
        EXPECT_EQ(Bytes(out.begin() + w + 1, out.begin() + w + 5), c.interior) << c.pctl;
        EXPECT_EQ(out[w], 0);
        EXPECT_EQ(out[w + 5], 0);
        EXPECT_EQ(std::count(out.begin(), out.begin() + w, 0), static_cast<long>(w)) << "top border";
    }
}

TEST(EdgeMap, PercentileRoundsHalvesUp) {
    // Magnitudes 4, 8, 8 on one interior row, pctl 0.99: target trunc(2.97) = 2
    // is reached at bin 8, scale 255 / 8 = 31.875, so 4 gives 127.5 -> 128.
    const std::size_t w = 5, h = 3;
    const Bytes row = {0, 0, 1, 2, 3};
    Bytes in;
    for (int r = 0; r < 3; ++r) in.insert(in.end(), row.begin(), row.end());
    const Bytes out = build_edge_map(in, w, h, only_steps(false, false, false, false, 0.99));
    EXPECT_EQ(Bytes(out.begin() + w, out.begin() + 2 * w), (Bytes{0, 128, 255, 255, 0}));
}

TEST(EdgeMap, PercentileRoundsTheMagnitude) {
    // Interior magnitudes sqrt(8) = 2.83, sqrt(40) = 6.32 and 4, stored as
    // 3, 6 and 4. pctl 0.99 (target 2) picks b = 4, so 3 gives 191.25 -> 191;
    // magnitudes truncated to 2, 6, 4 would give 128 instead.
    const std::size_t w = 5, h = 3;
    const Bytes in = {3, 0, 4, 1, 3,
                      3, 4, 1, 2, 1,
                      1, 3, 2, 0, 3};
    const Bytes out = build_edge_map(in, w, h, only_steps(false, false, false, false, 0.99));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 191, 255, 255, 0, 0, 0, 0, 0, 0}));
}

TEST(EdgeMap, StrongZeroesBelowTheThreshold) {
    // Magnitudes 0/255 only: threshold 0, nothing changes.
    Bytes in(16, 0);
    in[5] = 10;
    const EdgeOptions plain = only_steps(false, false, false, false, 0.0);
    EdgeOptions strong = plain;
    strong.strong = true;
    // With pctl 0, every output is 0 or 255, whose Otsu threshold is 0. Nothing lies below 0, so
    // strong changes nothing.
    EXPECT_EQ(build_edge_map(in, 4, 4, strong), build_edge_map(in, 4, 4, plain));

    // A mixed map: strong keeps exactly the values at or above the map's own threshold.
    const std::size_t w = 30, h = 20;
    // Values from 0 to 120 under the default options give a spread of magnitudes. The asserts
    // require a threshold above 0 and at least one non-zero pixel that gets cut.
    const Bytes img = random_image(w * h, 11, 0, 120);
    EdgeOptions o;
    const Bytes soft = build_edge_map(img, w, h, o);
    o.strong = true;
    const Bytes hard = build_edge_map(img, w, h, o);
    const std::uint8_t t = otsu_threshold(soft);
    ASSERT_GT(t, 0);
    std::size_t zeroed = 0;
    for (std::size_t i = 0; i < soft.size(); ++i) {
        EXPECT_EQ(hard[i], soft[i] < t ? 0 : soft[i]) << i;
        zeroed += (soft[i] != 0 && hard[i] == 0);
    }
    EXPECT_GT(zeroed, 0u);
}

TEST(EdgeMap, MatchesPlainTranscriptionOverOptionsAndSizes) {
    struct Size {
        std::size_t w, h;
    };
    // Widths on both sides of the eight-pixel vector blocks, and a frame as
    // wide as a real kill feed.
    const Size sizes[] = {{3, 3}, {4, 3}, {3, 5}, {9, 4}, {10, 4}, {11, 5}, {19, 7}, {64, 20}, {400, 9}};
    std::vector<EdgeOptions> options;
    // The four low bits of mask switch denoise, blur, sharpen and strong, giving all 16
    // combinations under each of four pctl values: 64 option sets.
    for (int mask = 0; mask < 16; ++mask)
        for (double pctl : {0.99, 1.0, 0.0, 0.5})
            options.push_back(only_steps(mask & 1, mask & 2, mask & 4, mask & 8, pctl));
    // Unusual amounts and tolerances.
    for (float amt : {0.0f, 0.3f, 1.0f, 2.5f, 40.0f, std::numeric_limits<float>::infinity()})
        for (std::uint32_t sigma : {0u, 1u, 5u, 85u, 86u, 4000000000u}) {
            EdgeOptions o;
            o.sharp_amt = amt;
            o.denoise_sigma = sigma;
            options.push_back(o);
        }
    std::uint32_t seed = 500;
    for (const auto& s : sizes) {
        // Both a noisy image and a smooth one with small gradients.
        const Bytes noisy = random_image(s.w * s.h, seed++);
        Bytes smooth(s.w * s.h);
        for (std::size_t y = 0; y < s.h; ++y)
            for (std::size_t x = 0; x < s.w; ++x)
                smooth[y * s.w + x] = static_cast<std::uint8_t>((x * 7 + y * 3 + (x * y) % 5) % 256);
        for (const auto& o : options) {
            // ASSERT stops at the first mismatch among 9 sizes, 100 option sets and two images,
            // and prints every option so the failing case can be identified.
            ASSERT_EQ(build_edge_map(noisy, s.w, s.h, o), ref::edge_map(noisy, s.w, s.h, o))
                << s.w << "x" << s.h << " d" << o.denoise << " b" << o.blur << " s" << o.sharpen << " st"
                << o.strong << " p" << o.pctl << " a" << o.sharp_amt << " sg" << o.denoise_sigma;
            ASSERT_EQ(build_edge_map(smooth, s.w, s.h, o), ref::edge_map(smooth, s.w, s.h, o))
                << s.w << "x" << s.h << " smooth";
        }
    }
}

TEST(EdgeMap, LeavesItsInputUntouched) {
    const Bytes in = random_image(12 * 8, 9);
    const Bytes copy = in;
    EdgeOptions o;
    // Adding blur and strong to the defaults, which already denoise and sharpen, makes every step
    // run on the input.
    o.blur = o.strong = true;
    (void)build_edge_map(in, 12, 8, o);
    EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace vls::detect

namespace vls::detect {
namespace {

TEST(EdgeMap, ReusedScratchGivesTheSameAsAFreshCall) {
    // A worker's scratch and result buffer carry over from frame to frame,
    // through changes of size and of options; nothing stale may leak through.
    struct Step {
        std::size_t w, h;
        EdgeOptions o;
    };
    EdgeOptions strong;
    strong.strong = true;
    strong.blur = true;
    EdgeOptions plain = only_steps(false, false, false, false, 1.0);
    EdgeOptions pctl0 = only_steps(false, false, true, false, 0.0);
    // Sizes grow and shrink between frames and the options change, including a 2x2 frame whose
    // output is all zero.
    const Step steps[] = {{64, 20, EdgeOptions{}}, {9, 4, EdgeOptions{}}, {64, 20, strong}, {2, 2, EdgeOptions{}},
                          {33, 17, plain},         {64, 20, pctl0},       {70, 30, EdgeOptions{}}, {3, 3, strong}};
    EdgeScratch scratch;
    // out starts larger than any frame (70 * 30 = 2100 bytes) and filled with 0xAB. Because the
    // whole vectors are compared, build_edge_map_into must resize it to exactly w * h and
    // overwrite every byte.
    Bytes out(5000, 0xAB);
    std::uint32_t seed = 4000;
    for (const auto& s : steps) {
        const Bytes in = random_image(s.w * s.h, seed++);
        build_edge_map_into(in, s.w, s.h, s.o, scratch, out);
        EXPECT_EQ(out, build_edge_map(in, s.w, s.h, s.o)) << s.w << "x" << s.h;
    }
}

}  // namespace
}  // namespace vls::detect
