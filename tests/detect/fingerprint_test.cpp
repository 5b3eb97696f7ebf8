#include "detect/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace vls::detect {
namespace {

// An image whose pixel values are given by a function of (column, row).
template <class F>
Bytes make_image(std::size_t w, std::size_t h, F value) {
    Bytes img(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) img[y * w + x] = static_cast<std::uint8_t>(value(x, y));
    return img;
}

std::uint8_t at(const Bytes& fp, std::size_t strip, std::size_t col) { return fp[strip * FINGERPRINT_COLS + col]; }

TEST(FingerprintExtract, TwentyRowBandSplitsIntoTheStatedStrips) {
    // th = 8 gives h2 = 6; a hit at y = 10 gives the rows 4 .. 23, B = 20.
    const std::size_t w = 64, h = 30, th = 8, y = 10, y0 = 4;
    const Bytes img = make_image(w, h, [&](std::size_t, std::size_t r) {
        return (r >= y0 && r < y0 + 20) ? 10 * r : 255;
    });
    const Bytes fp = extract_fingerprint(img, w, h, th, 3, y);
    ASSERT_EQ(fp.size(), FINGERPRINT_LEN);

    const std::size_t starts[17] = {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18, 20};
    for (std::size_t k = 0; k < 16; ++k) {
        std::size_t sum = 0;
        for (std::size_t r = starts[k]; r < starts[k + 1]; ++r) sum += 10 * (y0 + r);
        const std::size_t expected = sum / (starts[k + 1] - starts[k]);
        for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j) ASSERT_EQ(at(fp, k, j), expected) << "strip " << k << " col " << j;
    }
}

TEST(FingerprintExtract, BandIsClippedAtTheTopAndBottom) {
    struct Case {
        const char* name;
        std::size_t y;       // hit row, th = 10, h = 30
        std::size_t first;   // first row of the expected band
        std::size_t last;    // one past its last row
    };
    const Case cases[] = {
        {"hit at the top: rows 0 .. 16", 0, 0, 17},
        {"hit at the bottom: h2 rows above, none below", 20, 13, 30},
        {"hit in the middle", 9, 2, 26},
    };
    for (const Case& c : cases) {
        // The band's rows are 100, every other row 0: any row too many or too
        // few shows as a strip mean below 100 or a strip of 0.
        const Bytes img = make_image(40, 30, [&](std::size_t, std::size_t r) {
            return (r >= c.first && r < c.last) ? 100 : 0;
        });
        const Bytes fp = extract_fingerprint(img, 40, 30, 10, 0, c.y);
        for (std::size_t i = 0; i < FINGERPRINT_LEN; ++i) ASSERT_EQ(fp[i], 100) << c.name << " byte " << i;

        // Now lighten the rows just outside the band: they must not count.
        const Bytes outside = make_image(40, 30, [&](std::size_t, std::size_t r) {
            return (r >= c.first && r < c.last) ? 100 : 250;
        });
        EXPECT_EQ(extract_fingerprint(outside, 40, 30, 10, 0, c.y), fp) << c.name;
    }
}

TEST(FingerprintExtract, ColumnsSpanTheWholeWidth) {
    struct Case {
        std::size_t w;
        int (*pixel)(std::size_t);
        int (*expected)(std::size_t);  // byte of fingerprint column j
    };
    const Case cases[] = {
        // 32 columns: fingerprint columns 2j and 2j + 1 both average pixel column j.
        {32, [](std::size_t c) { return int(7 * c); }, [](std::size_t j) { return int(7 * (j / 2)); }},
        // 128 columns: each fingerprint column averages two pixel columns, truncated.
        {128, [](std::size_t c) { return int(c); }, [](std::size_t j) { return int(2 * j); }},
        // 64 columns: one to one.
        {64, [](std::size_t c) { return int(3 * c); }, [](std::size_t j) { return int(3 * j); }},
    };
    for (const Case& c : cases) {
        const Bytes img = make_image(c.w, 20, [&](std::size_t x, std::size_t) { return c.pixel(x); });
        // The hit's x does not move the columns.
        for (std::size_t x : {std::size_t{0}, c.w / 2}) {
            const Bytes fp = extract_fingerprint(img, c.w, 20, 4, x, 6);
            for (std::size_t k = 0; k < FINGERPRINT_ROWS; ++k)
                for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j)
                    ASSERT_EQ(at(fp, k, j), c.expected(j)) << "w " << c.w << " x " << x << " col " << j;
        }
    }
}

TEST(FingerprintExtract, UnevenWidthTruncatesEachColumnMean) {
    // w = 100: column j covers pixels floor(100j/64) .. floor(100(j+1)/64) - 1.
    const Bytes img = make_image(100, 12, [](std::size_t x, std::size_t) { return 2 * x + 1; });
    const Bytes fp = extract_fingerprint(img, 100, 12, 4, 10, 2);
    for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j) {
        const std::size_t c0 = 100 * j / 64, c1 = 100 * (j + 1) / 64;
        std::size_t sum = 0;
        for (std::size_t c = c0; c < c1; ++c) sum += 2 * c + 1;
        EXPECT_EQ(at(fp, 0, j), sum / (c1 - c0)) << "col " << j;
    }
    EXPECT_EQ(at(fp, 0, 0), 1);  // pixel 0 alone
    EXPECT_EQ(at(fp, 0, 1), 4);  // pixels 1 and 2: (3 + 5) / 2
}

TEST(FingerprintExtract, UniformImageGivesOneRepeatedValue) {
    const Bytes img(50 * 40, 77);
    const Bytes fp = extract_fingerprint(img, 50, 40, 10, 5, 15);
    EXPECT_EQ(fp, Bytes(FINGERPRINT_LEN, 77));
}

TEST(FingerprintExtract, ContractViolationsDoNotReadOutsideTheImage) {
    const Bytes img(10 * 10, 9);
    EXPECT_EQ(extract_fingerprint(img, 10, 10, 4, 0, 40), Bytes(FINGERPRINT_LEN, 0));
    EXPECT_EQ(extract_fingerprint(Bytes(5, 9), 10, 10, 4, 0, 2), Bytes(FINGERPRINT_LEN, 0));
    EXPECT_EQ(extract_fingerprint(img, 0, 10, 4, 0, 2), Bytes(FINGERPRINT_LEN, 0));
}

TEST(FingerprintSimilarity, Cases) {
    const Bytes ramp = {1, 2, 3, 4};
    const Bytes all = {1, 1, 1, 1};
    struct Case {
        const char* name;
        Bytes a, b, mask;
        float expected;
    };
    const Case cases[] = {
        {"itself", ramp, ramp, all, 1.0f},
        {"reversed", ramp, {4, 3, 2, 1}, all, -1.0f},
        {"against a constant", ramp, {9, 9, 9, 9}, all, 0.0f},
        {"all-zero mask", ramp, {4, 3, 2, 1}, {0, 0, 0, 0}, 0.0f},
        {"empty", {}, {}, {}, 0.0f},
        {"masked-out outlier", ramp, {2, 4, 6, 200}, {1, 1, 1, 0}, 1.0f},
        {"mask byte values other than 1 select too", ramp, {2, 4, 6, 200}, {5, 7, 255, 0}, 1.0f},
        {"shortest length wins", ramp, {10, 20, 30}, all, 1.0f},
        {"single marked byte is flat", ramp, ramp, {0, 1, 0, 0}, 0.0f},
        {"general", ramp, {2, 4, 6, 9}, all, static_cast<float>(11.5 / std::sqrt(5.0 * 26.75))},
    };
    for (const Case& c : cases) {
        const float got = fingerprint_similarity(c.a, c.b, c.mask);
        std::uint32_t gb, eb;
        std::memcpy(&gb, &got, 4);
        std::memcpy(&eb, &c.expected, 4);
        EXPECT_EQ(gb, eb) << c.name << ": got " << got << " expected " << c.expected;
    }
}

TEST(FingerprintSimilarity, SelfSimilarityOfRealFingerprintIsOne) {
    const Bytes img = make_image(120, 40, [](std::size_t x, std::size_t y) { return (x * 13 + y * 7) % 251; });
    const Bytes fp = extract_fingerprint(img, 120, 40, 10, 30, 12);
    Bytes mask(FINGERPRINT_LEN, 0);
    for (std::size_t i = 0; i < mask.size(); i += 3) mask[i] = 1;
    EXPECT_FLOAT_EQ(fingerprint_similarity(fp, fp, mask), 1.0f);
}

std::size_t marked(const Bytes& bits) { return static_cast<std::size_t>(std::count(bits.begin(), bits.end(), 1)); }

TEST(FingerprintKeepBits, Cases) {
    Bytes cycle(FINGERPRINT_LEN);
    for (std::size_t i = 0; i < cycle.size(); ++i) cycle[i] = static_cast<std::uint8_t>(i % 256);
    auto split = [](std::size_t bright_count, std::uint8_t bright, std::uint8_t dark) {
        Bytes fp(FINGERPRINT_LEN, dark);
        for (std::size_t i = 0; i < bright_count; ++i) fp[i * 2] = bright;
        return fp;
    };
    Bytes ten = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    struct Case {
        const char* name;
        Bytes fp;
        float keep;
        std::uint8_t level;    // every byte >= level is marked, every other is not
        std::size_t expected;  // number of marked bytes
    };
    const Case cases[] = {
        {"0.35 of 1024 is 358: 358 bright bytes exactly", split(358, 200, 100), 0.35f, 200, 358},
        {"0.35 with only 357 bright: the next level joins", split(357, 200, 100), 0.35f, 100, 1024},
        {"0.35 with ties at the 358th level", cycle, 0.35f, 166, 360},
        {"keep 2 marks every byte", split(10, 90, 50), 2.0f, 50, 1024},
        {"keep 0.01 is raised to 0.05: k = 51", split(51, 200, 10), 0.01f, 200, 51},
        {"k = 51 reaches into the next level", split(50, 200, 10), 0.01f, 10, 1024},
        {"not a number keeps one byte", split(3, 240, 20), std::numeric_limits<float>::quiet_NaN(), 240, 3},
        {"half rounds away from zero: 2.5 -> 3", ten, 0.25f, 80, 3},
    };
    for (const Case& c : cases) {
        const Bytes bits = keep_bits(c.fp, c.keep);
        ASSERT_EQ(bits.size(), c.fp.size()) << c.name;
        EXPECT_EQ(marked(bits), c.expected) << c.name;
        for (std::size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ(bits[i], c.fp[i] >= c.level ? 1 : 0) << c.name << " byte " << i;
    }
    EXPECT_TRUE(keep_bits(Bytes{}, 0.35f).empty());
}

TEST(FingerprintKeepBits, FiftyOneDistinctLevelsAtTheFloor) {
    // 1024 bytes, one at each of the levels 255 .. 205 and the rest 0: k = 51
    // at keep 0.05 marks exactly those 51.
    Bytes fp(FINGERPRINT_LEN, 0);
    for (std::size_t i = 0; i < 51; ++i) fp[i * 20] = static_cast<std::uint8_t>(255 - i);
    const Bytes bits = keep_bits(fp, 0.05f);
    EXPECT_EQ(marked(bits), 51u);
    for (std::size_t i = 0; i < 51; ++i) EXPECT_EQ(bits[i * 20], 1);
}

TEST(FingerprintTemplateBand, Cases) {
    struct Case {
        std::uint64_t x, w, tw;
        std::optional<Band> expected;
    };
    const Case cases[] = {
        {100, 640, 50, Band{10, 15}},
        {590, 640, 50, Band{59, 64}},          // x + tw = w
        {0, 100, 1, Band{0, 1}},               // ceiling of 0.64
        {10, 100, 10, Band{6, 13}},            // 6.4 -> 6, 12.8 -> 13
        {640, 640, 50, std::nullopt},          // c0 = 64, c1 lowered to 64
        {100, 0, 50, std::nullopt},
        {100, 640, 0, std::nullopt},
        {0, 20, 40, Band{0, 64}},              // wider than the frame: lowered to 64
    };
    for (const Case& c : cases) {
        EXPECT_EQ(template_band(c.x, c.w, c.tw), c.expected) << c.x << " " << c.w << " " << c.tw;
    }
}

TEST(FingerprintClearTemplateBand, Cases) {
    const Band band{10, 15};
    auto mask_with = [](std::initializer_list<std::pair<std::size_t, std::size_t>> marks) {
        Bytes m(FINGERPRINT_LEN, 0);
        for (auto [r, j] : marks) m[r * FINGERPRINT_COLS + j] = 1;
        return m;
    };

    // All marks inside the band: the mask must stay as it is.
    const Bytes inside = mask_with({{0, 10}, {7, 12}, {15, 14}});
    Bytes m = inside;
    clear_template_band(m, band);
    EXPECT_EQ(m, inside);

    // One mark outside: the band's columns go in every strip, the rest stays.
    m = Bytes(FINGERPRINT_LEN, 1);
    clear_template_band(m, band);
    for (std::size_t r = 0; r < FINGERPRINT_ROWS; ++r)
        for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j)
            ASSERT_EQ(m[r * FINGERPRINT_COLS + j], (j >= 10 && j < 15) ? 0 : 1) << r << " " << j;

    Bytes mixed = mask_with({{0, 10}, {7, 12}, {3, 15}});
    clear_template_band(mixed, band);
    EXPECT_EQ(mixed, mask_with({{3, 15}}));

    // The column just left of the band counts as outside too.
    Bytes left = mask_with({{2, 9}, {2, 11}});
    clear_template_band(left, band);
    EXPECT_EQ(left, mask_with({{2, 9}}));

    // No band: unchanged.
    Bytes untouched = Bytes(FINGERPRINT_LEN, 1);
    clear_template_band(untouched, std::nullopt);
    EXPECT_EQ(untouched, Bytes(FINGERPRINT_LEN, 1));
}

}  // namespace
}  // namespace vls::detect
