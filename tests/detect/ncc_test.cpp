/*
 * Tests the normalised cross-correlation template search: grid_positions, the reference scorer and
 * search, the vector kernels, the refinement between grid positions, the rejection bound,
 * suppress, and the per-frame and worker pipeline built on them. score_position_reference and
 * match_frame_reference act as the oracle. Every kernel that match_kernel_supported accepts is run
 * through score_grid and match_frame and compared with them to the bit, on random and hand-built
 * frames. Later sections check that process_frame preprocesses, searches, suppresses and
 * fingerprints one frame, and that scan_worker turns a channel of frames into one result per
 * frame.
 */
#include "detect/ncc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "detect/filters.hpp"
#include "detect/fingerprint.hpp"

namespace vls::detect {
namespace {

// The matching form of a prepared template: zero-mean masked values and their norm.
TemplateModel make_model(const Bytes& prepared, const Bytes& mask, std::uint64_t tw, std::uint64_t th) {
    // The mean and the deviations use only pixels whose mask byte is nonzero. Unmasked entries of
    // values stay 0, so they add nothing to a sum of products with a window.
    TemplateModel m;
    m.width = tw;
    m.height = th;
    m.mask = mask;
    m.values.assign(tw * th, 0.0f);
    double sum = 0;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) {
            ++m.count;
            sum += prepared[i];
        }
    // An all-zero mask gives count 0 and mean 0 rather than a division by zero.
    const double mean = m.count ? sum / static_cast<double>(m.count) : 0.0;
    double ss = 0;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) {
            const double d = prepared[i] - mean;
            m.values[i] = static_cast<float>(d);
            ss += d * d;
        }
    // A template with no variation gets a tiny norm instead of 0, so the norm is never zero. For
    // example, template 0 10 has mean 5, deviations -5 and 5, and norm sqrt(50).
    m.norm = ss == 0 ? 1e-9f : static_cast<float>(std::sqrt(ss));
    return m;
}

// Every pixel is masked.
TemplateModel full_model(const Bytes& prepared, std::uint64_t tw, std::uint64_t th) {
    return make_model(prepared, Bytes(tw * th, 1), tw, th);
}

// Copies the template row by row into the frame with its top-left corner at (x, y). The template
// must fit inside the frame there; nothing is clipped.
void paste(Bytes& frame, std::uint64_t w, const Bytes& tpl, std::uint64_t tw, std::uint64_t th, std::uint64_t x,
           std::uint64_t y) {
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i) frame[(y + j) * w + x + i] = tpl[j * tw + i];
}

// Raw IEEE bits of a float, so tests can require exact equality and tell +0 from -0, which ==
// treats as equal.
std::uint32_t bits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// A threshold of -infinity passes every score, so every position searched becomes a candidate.
constexpr float EVERYTHING = -std::numeric_limits<float>::infinity();

// Only the kernels match_kernel_supported accepts on this machine, so on a processor without AVX2
// or AVX-512 the tests run fewer kernels.
std::vector<MatchKernel> vector_kernels() {
    std::vector<MatchKernel> out;
    for (MatchKernel k : {MatchKernel::Portable, MatchKernel::Avx2, MatchKernel::Avx512})
        if (match_kernel_supported(k)) out.push_back(k);
    return out;
}

// ---- Grid ----------------------------------------------------------------

TEST(NccGrid, PositionsEndExactlyAtTheLastFit) {
    struct Case {
        std::uint64_t extent, size, step;
        std::vector<std::uint64_t> expected;
    };
    // Positions step from 0 by step. If the last stepped one falls short of extent - size, extent
    // - size itself is added, so the far edge is always searched. For example, extent 15, size 10
    // and step 2 give 0, 2, 4 and then 5.
    const Case cases[] = {
        {15, 10, 2, {0, 2, 4, 5}},   // extent - size = 5
        {14, 10, 2, {0, 2, 4}},      // extent - size = 4
        {10, 10, 2, {0}},            // template as wide as the frame
        {9, 10, 2, {}},              // template wider than the frame
        {13, 10, 7, {0, 3}},         // stride beyond extent - size
        {13, 10, 3, {0, 3}},         // stride equal to extent - size
        {12, 10, 1, {0, 1, 2}},
        {13, 10, 0, {0, 1, 2, 3}},   // a zero stride counts as 1
        {400, 80, 2, {}},            // filled below
    };
    for (const Case& c : cases) {
        auto expected = c.expected;
        // 400 - 80 = 320 is already on the stride, so the expected list is 0 to 320 in steps of 2
        // with no extra last position.
        if (c.extent == 400)
            for (std::uint64_t x = 0; x <= 320; x += 2) expected.push_back(x);
        EXPECT_EQ(grid_positions(c.extent, c.size, c.step), expected)
            << c.extent << " " << c.size << " " << c.step;
    }
}

// Frame and template are both uniform, so every window is flat and scores 0. At threshold 0 each
// grid position is a candidate, listed row by row, and nothing between grid positions is added.
TEST(NccGrid, FramesVisitExactlyTheGridInRasterOrder) {
    // 15 x 12 frame, 10 x 7 template, stride 2: x 0 2 4 5, y 0 2 4 5.
    const Bytes frame(15 * 12, 9);
    const TemplateModel model = full_model(Bytes(70, 3), 10, 7);
    std::vector<Candidate> expected;
    for (std::uint64_t y : {0, 2, 4, 5})
        for (std::uint64_t x : {0, 2, 4, 5}) expected.push_back({x, y, 0.0f});
    EXPECT_EQ(match_frame_reference(frame, 15, 12, model, 2, 0.0f), expected);
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        EXPECT_EQ(match_frame(frame, 15, 12, model, 2, 0.0f, scratch, k), expected) << match_kernel_name(k);
    }
    // Template larger than the frame: no position at all.
    const TemplateModel big = full_model(Bytes(16 * 2, 3), 16, 2);
    EXPECT_TRUE(match_frame_reference(frame, 15, 12, big, 2, EVERYTHING).empty());
    EXPECT_TRUE(match_frame(frame, 15, 12, big, 2, EVERYTHING).empty());
}

// ---- Scores --------------------------------------------------------------

TEST(NccScore, KnownWindows) {
    // A 4 x 3 template of two levels. Correlation ignores brightness offset and contrast scale, so
    // each window derived from it tests one property.
    const std::uint64_t tw = 4, th = 3;
    const Bytes tpl = {10, 200, 10, 200, 200, 10, 200, 10, 10, 10, 200, 200};
    const TemplateModel model = full_model(tpl, tw, th);

    Bytes inverted(tpl.size());
    // 210 - v swaps the levels 10 and 200, which negates every deviation and gives -1.
    for (std::size_t i = 0; i < tpl.size(); ++i) inverted[i] = static_cast<std::uint8_t>(210 - tpl[i]);
    Bytes brighter(tpl.size());  // the same pattern, lighter and with less contrast
    // 100 + v / 2 maps 10 to 105 and 200 to 200: a positive affine change that still scores 1.
    for (std::size_t i = 0; i < tpl.size(); ++i) brighter[i] = static_cast<std::uint8_t>(100 + tpl[i] / 2);

    struct Case {
        const char* name;
        Bytes window;
        float expected;
        float tolerance;
    };
    const Case cases[] = {
        {"the template itself", tpl, 1.0f, 1e-6f},
        {"inverted", inverted, -1.0f, 1e-6f},
        {"brighter, lower contrast", brighter, 1.0f, 1e-6f},
        {"flat", Bytes(12, 77), 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const float score = score_position_reference(c.window, tw, 0, 0, model);
        EXPECT_NEAR(score, c.expected, c.tolerance) << c.name;
        // A flat window has zero variance. It must score exactly +0, not -0, which the bit
        // comparison distinguishes.
        if (c.tolerance == 0) {
            EXPECT_EQ(bits(score), bits(0.0f)) << c.name;  // +0, not -0
        }
    }

    // A hand-computed window: template 0 10 (mean 5, values -5 5, norm sqrt 50),
    // window 3 7 (mean 5, deviations -2 2): num 20, ss 8.
    const TemplateModel pair = full_model(Bytes{0, 10}, 2, 1);
    // Mathematically this is 20 / (sqrt(8) * sqrt(50)) = 1. The expected value mirrors the
    // arithmetic the reference must match to the bit: the window term in double, and the template
    // norm as the float that make_model stores.
    const float expected = static_cast<float>(20.0 / (std::sqrt(8.0) * static_cast<double>(std::sqrt(50.0f))));
    EXPECT_EQ(bits(score_position_reference(Bytes{3, 7}, 2, 0, 0, pair)), bits(expected));
}

// Pixels 2 and 7 lie outside the mask. Setting them to any levels must leave the score's bits
// unchanged, in the reference and in every kernel.
TEST(NccScore, UnmaskedPixelsDoNotCount) {
    const std::uint64_t tw = 5, th = 2;
    const Bytes tpl = {0, 50, 100, 150, 200, 200, 150, 100, 50, 0};
    Bytes mask(10, 1);
    mask[2] = 0;
    mask[7] = 0;
    const TemplateModel model = make_model(tpl, mask, tw, th);

    std::mt19937 rng(7);
    Bytes window(10);
    for (auto& v : window) v = static_cast<std::uint8_t>(rng() % 256);
    const float base = score_position_reference(window, tw, 0, 0, model);
    for (int v : {0, 255, 17}) {
        Bytes changed = window;
        changed[2] = static_cast<std::uint8_t>(v);
        changed[7] = static_cast<std::uint8_t>(255 - v);
        EXPECT_EQ(bits(score_position_reference(changed, tw, 0, 0, model)), bits(base));
        for (MatchKernel k : vector_kernels()) {
            MatchScratch scratch;
            // The frame is the window itself, so at stride 1 there is exactly one position.
            auto got = match_frame(changed, tw, th, model, 1, EVERYTHING, scratch, k);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(bits(got[0].score), bits(base)) << match_kernel_name(k);
        }
    }
    // A masked pixel does count.
    Bytes changed = window;
    // Flipping the top bit moves pixel 3, which is masked, by 128.
    changed[3] = static_cast<std::uint8_t>(window[3] ^ 0x80);
    EXPECT_NE(bits(score_position_reference(changed, tw, 0, 0, model)), bits(base));
}

// The threshold test is inclusive. With the threshold at the exact score of (8, 4), that position
// is a candidate; one float above it (nextafter toward 2), it is not.
TEST(NccThreshold, AScoreEqualToTheThresholdIsACandidate) {
    const std::uint64_t w = 30, h = 12, tw = 6, th = 4;
    std::mt19937 rng(11);
    Bytes frame(w * h), tpl(tw * th);
    for (auto& v : frame) v = static_cast<std::uint8_t>(rng() % 256);
    for (auto& v : tpl) v = static_cast<std::uint8_t>(rng() % 256);
    const TemplateModel model = full_model(tpl, tw, th);
    const float s = score_position_reference(frame, w, 8, 4, model);

    auto has = [&](const std::vector<Candidate>& cs) {
        return std::any_of(cs.begin(), cs.end(), [](const Candidate& c) { return c.x == 8 && c.y == 4; });
    };
    // At stride 1 every position is on the grid, so none is refined away
    // to a better neighbour.
    const float above = std::nextafter(s, 2.0f);
    EXPECT_TRUE(has(match_frame_reference(frame, w, h, model, 1, s)));
    EXPECT_FALSE(has(match_frame_reference(frame, w, h, model, 1, above)));
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        EXPECT_TRUE(has(match_frame(frame, w, h, model, 1, s, scratch, k))) << match_kernel_name(k);
        EXPECT_FALSE(has(match_frame(frame, w, h, model, 1, above, scratch, k))) << match_kernel_name(k);
    }
}

// In an all-255 frame every window is flat and scores exactly +0. Threshold 0 yields every grid
// position, while the smallest positive threshold yields none.
TEST(NccThreshold, FlatWindowsScoreZeroAndPassOnlyAThresholdOfZero) {
    const std::uint64_t w = 40, h = 10, tw = 8, th = 3;
    const Bytes frame(w * h, 255);  // e.g. a binarised frame of one gray level
    const Bytes tpl = {0, 255, 0, 255, 0, 255, 0, 255, 255, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255};
    const TemplateModel model = full_model(tpl, tw, th);
    // x positions 0 to 32 by 2 give 17, and y positions 0, 2, 4, 6 and 7 give 5, so 85 candidates
    // in all.
    const std::size_t positions = grid_positions(w, tw, 2).size() * grid_positions(h, th, 2).size();
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        const auto all = match_frame(frame, w, h, model, 2, 0.0f, scratch, k);
        EXPECT_EQ(all.size(), positions) << match_kernel_name(k);
        for (const Candidate& c : all) EXPECT_EQ(bits(c.score), bits(0.0f));
        EXPECT_TRUE(match_frame(frame, w, h, model, 2, 1e-30f, scratch, k).empty()) << match_kernel_name(k);
    }
    EXPECT_EQ(match_frame_reference(frame, w, h, model, 2, 0.0f).size(), positions);
    EXPECT_TRUE(match_frame_reference(frame, w, h, model, 2, 1e-30f).empty());
}

// ---- The fast kernels against the reference ------------------------------

enum class MaskKind { Full, OnePixel, Holes, Sparse, Rows };

// At least one pixel is always masked: if the draw left none, pixel 0 is set, so make_model never
// sees a count of 0.
Bytes random_mask(MaskKind kind, std::uint64_t tw, std::uint64_t th, std::mt19937& rng) {
    Bytes mask(tw * th, 0);
    switch (kind) {
        case MaskKind::Full: std::fill(mask.begin(), mask.end(), 1); break;
        case MaskKind::OnePixel: mask[rng() % mask.size()] = 1; break;
        case MaskKind::Holes:
            // About three pixels in four are on.
            for (auto& m : mask) m = (rng() % 4) != 0;
            break;
        case MaskKind::Sparse:
            // About one pixel in eight is on.
            for (auto& m : mask) m = (rng() % 8) == 0;
            break;
        case MaskKind::Rows:  // whole rows on and off, as a dark/bright mask of text can give
            for (std::uint64_t j = 0; j < th; ++j)
                if (rng() % 2) std::fill(mask.begin() + j * tw, mask.begin() + (j + 1) * tw, 1);
            break;
    }
    if (std::count(mask.begin(), mask.end(), 1) == 0) mask[0] = 1;
    return mask;
}

// Style 0 is noise, 1 is sparse white on black, 2 is a noisy ramp, and any other value gives
// vertical bands 7 pixels wide.
Bytes random_image(std::uint64_t w, std::uint64_t h, int style, std::mt19937& rng) {
    Bytes img(w * h);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            std::uint8_t v;
            switch (style) {
                case 0: v = static_cast<std::uint8_t>(rng() % 256); break;  // noise
                case 1: v = (rng() % 5 == 0) ? 255 : 0; break;              // binary, mostly flat
                case 2: v = static_cast<std::uint8_t>((x * 3 + y * 5) % 256 + rng() % 3); break;  // smooth
                default: v = static_cast<std::uint8_t>(x / 7 % 2 ? 200 : 30); break;           // stripes
            }
            img[y * w + x] = v;
        }
    return img;
}

// Checks the kernels against the reference in two stages. First comes score_grid's raw grid, laid
// out row by row with xs.size() entries per row. Then comes the full match_frame result at
// threshold -infinity, compared entry by entry and in order.
void expect_same_scores(const Bytes& frame, std::uint64_t w, std::uint64_t h, const TemplateModel& model,
                        std::uint64_t step, const std::string& what) {
    // Every grid position, scored by each kernel, to the bit.
    const auto xs = grid_positions(w, model.width, step), ys = grid_positions(h, model.height, step);
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        score_grid(frame, w, h, model, step, EVERYTHING, scratch, k);
        ASSERT_EQ(scratch.grid.size(), xs.size() * ys.size()) << what;
        for (std::size_t yi = 0; yi < ys.size(); ++yi)
            for (std::size_t xi = 0; xi < xs.size(); ++xi)
                ASSERT_EQ(bits(scratch.grid[yi * xs.size() + xi]),
                          bits(score_position_reference(frame, w, xs[xi], ys[yi], model)))
                    << what << " " << match_kernel_name(k) << " at " << xs[xi] << "," << ys[yi];
    }
    // The whole search, refinement included: every position is a candidate.
    const auto expected = match_frame_reference(frame, w, h, model, step, EVERYTHING);
    // Stops an empty reference list from passing vacuously when the grid has positions.
    ASSERT_FALSE(expected.empty() && !xs.empty() && !ys.empty()) << what;
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        // Twice with the same scratch: left-over buffers must not leak into the next frame.
        for (int pass = 0; pass < 2; ++pass) {
            const auto got = match_frame(frame, w, h, model, step, EVERYTHING, scratch, k);
            ASSERT_EQ(got.size(), expected.size()) << what << " " << match_kernel_name(k);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].x, expected[i].x) << what;
                ASSERT_EQ(got[i].y, expected[i].y) << what;
                ASSERT_EQ(bits(got[i].score), bits(expected[i].score))
                    << what << " " << match_kernel_name(k) << " at " << got[i].x << "," << got[i].y << ": "
                    << got[i].score << " vs " << expected[i].score;
            }
        }
    }
}

// 1500 random cases cycle through the five mask kinds and the four image styles, over random sizes
// and strides. In some cases the frame is exactly as wide or as tall as the template, so only one
// column or row fits. Every third frame has the template pasted in, so some scores reach 1.
TEST(NccFastKernels, BitIdenticalToTheReferenceOnRandomCases) {
    std::mt19937 rng(20261216);
    const MaskKind kinds[] = {MaskKind::Full, MaskKind::OnePixel, MaskKind::Holes, MaskKind::Sparse, MaskKind::Rows};
    for (int trial = 0; trial < 1500; ++trial) {
        const std::uint64_t tw = 1 + rng() % 30, th = 1 + rng() % 9;
        const std::uint64_t w = tw + (trial % 7 == 0 ? 0 : rng() % 45);  // W = tw now and then
        const std::uint64_t h = th + (trial % 11 == 0 ? 0 : rng() % 12);
        const std::uint64_t step = 1 + rng() % 10;
        const MaskKind kind = kinds[trial % 5];
        const int style = static_cast<int>(rng() % 4);

        const Bytes tpl = random_image(tw, th, static_cast<int>(rng() % 4), rng);
        const TemplateModel model = make_model(tpl, random_mask(kind, tw, th, rng), tw, th);
        Bytes frame = random_image(w, h, style, rng);
        // The paste corner is drawn from the w - tw + 1 by h - th + 1 positions where the template
        // fits.
        if (trial % 3 == 0) paste(frame, w, tpl, tw, th, rng() % (w - tw + 1), rng() % (h - th + 1));
        expect_same_scores(frame, w, h, model, step,
                           "trial " + std::to_string(trial) + " " + std::to_string(w) + "x" + std::to_string(h) +
                               " tpl " + std::to_string(tw) + "x" + std::to_string(th) + " step " +
                               std::to_string(step) + " mask " + std::to_string(int(kind)));
    }
}

// Larger frames, some of odd size, each searched with a full and a holed mask, with the template
// pasted at (40, 20).
TEST(NccFastKernels, BitIdenticalOnKillFeedSizes) {
    std::mt19937 rng(5);
    struct Case {
        std::uint64_t w, h, tw, th, step;
    };
    const Case cases[] = {
        {400, 120, 80, 14, 2}, {401, 121, 80, 14, 2}, {700, 300, 120, 20, 2}, {217, 60, 41, 12, 3},
        {300, 80, 64, 16, 1},
    };
    for (const Case& c : cases)
        for (MaskKind kind : {MaskKind::Full, MaskKind::Holes}) {
            const Bytes tpl = random_image(c.tw, c.th, 2, rng);
            const TemplateModel model = make_model(tpl, random_mask(kind, c.tw, c.th, rng), c.tw, c.th);
            Bytes frame = random_image(c.w, c.h, 0, rng);
            paste(frame, c.w, tpl, c.tw, c.th, 40, 20);
            expect_same_scores(frame, c.w, c.h, model, c.step,
                               std::to_string(c.w) + "x" + std::to_string(c.h) + " mask " + std::to_string(int(kind)));
        }
}

TEST(NccFastKernels, BitIdenticalOnLargeBrightWindows) {
    // Window sums beyond 2^24, where a float sum of bytes would round.
    std::mt19937 rng(9);
    const std::uint64_t tw = 300, th = 230, w = 311, h = 235;
    const Bytes tpl = random_image(tw, th, 0, rng);
    const TemplateModel model = full_model(tpl, tw, th);
    // A bright frame with odd levels: sums pass 2^24, where float spacing is 2.
    Bytes frame(w * h);
    // Levels from 249 to 255.
    for (auto& v : frame) v = static_cast<std::uint8_t>(249 + rng() % 7);
    expect_same_scores(frame, w, h, model, 4, "large mask");
}

// ---- Refinement between the grid positions -------------------------------

// Bright blobs a few pixels wide on black, like the strokes of a name in an
// edge map: a position one pixel off in both directions still overlaps much
// of them, far below the template's own place.
Bytes stroke_template(std::uint64_t tw, std::uint64_t th, std::mt19937& rng) {
    // Averages each 5 x 5 neighbourhood of noise, which is why the noise has a 4-pixel margin,
    // then thresholds at 128. This gives blobs of 0 and 255 several pixels wide.
    const Bytes noise = random_image(tw + 4, th + 4, 0, rng);
    Bytes out(tw * th);
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i) {
            unsigned sum = 0;
            for (std::uint64_t b = 0; b < 5; ++b)
                for (std::uint64_t a = 0; a < 5; ++a) sum += noise[(j + b) * (tw + 4) + i + a];
            out[j * tw + i] = sum / 25 >= 128 ? 255 : 0;
        }
    return out;
}

// For each case, the reference must report a candidate at the pasted place scoring above 0.999,
// even where that place is off the stride, and each kernel must return the same list to the bit.
// Both checks run at a low and a high threshold.
TEST(NccRefine, BestCornerMovesToTheNamesOwnPlaceWithinOneStride) {
    // A position one pixel off the name scores far below its own place, and
    // the higher threshold is one that no grid position next to it reaches.
    std::mt19937 rng(77);
    struct Case {
        const char* name;
        std::uint64_t w, h, step, x, y;
    };
    const Case cases[] = {
        {"odd x, odd y", 60, 30, 2, 21, 9},
        {"odd x, even y", 60, 30, 2, 21, 10},
        {"even x, odd y", 60, 30, 2, 20, 9},
        {"on the grid", 60, 30, 2, 20, 10},
        {"stride 3, two off in both", 61, 31, 3, 14, 8},
        {"last column off the stride", 61, 30, 2, 61 - 12, 9},   // W - tw = 49, odd
        {"last row off the stride", 60, 31, 2, 21, 31 - 8},      // H - th = 23, odd
        {"corner: neighbours left and above lie outside", 60, 30, 2, 0, 0},
        {"far corner: neighbours right and below lie outside", 61, 31, 2, 61 - 12, 31 - 8},
        {"one past the origin", 60, 30, 2, 1, 1},
    };
    const std::uint64_t tw = 12, th = 8;
    const Bytes tpl = stroke_template(tw, th, rng);
    const TemplateModel model = full_model(tpl, tw, th);
    for (const Case& c : cases) {
        Bytes frame(c.w * c.h);
        for (auto& v : frame) v = static_cast<std::uint8_t>(rng() % 20);  // a dark feed
        paste(frame, c.w, tpl, tw, th, c.x, c.y);
        for (float threshold : {0.4f, 0.9f}) {
            const auto expected = match_frame_reference(frame, c.w, c.h, model, c.step, threshold);
            const auto at_name = std::find_if(expected.begin(), expected.end(),
                                              [&](const Candidate& k) { return k.x == c.x && k.y == c.y; });
            ASSERT_NE(at_name, expected.end()) << c.name << " threshold " << threshold;
            EXPECT_GT(at_name->score, 0.999f) << c.name;
            for (MatchKernel k : vector_kernels()) {
                MatchScratch scratch;
                const auto got = match_frame(frame, c.w, c.h, model, c.step, threshold, scratch, k);
                ASSERT_EQ(got.size(), expected.size()) << c.name << " " << match_kernel_name(k);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].x, expected[i].x) << c.name << " " << match_kernel_name(k);
                    EXPECT_EQ(got[i].y, expected[i].y) << c.name << " " << match_kernel_name(k);
                    EXPECT_EQ(bits(got[i].score), bits(expected[i].score)) << c.name << " " << match_kernel_name(k);
                }
            }
        }
    }
}

TEST(NccRefine, ChosenByAShareOfTheThresholdNotByTheThreshold) {
    // The grid position next to the name scores below the threshold, but
    // above the refinement's level: the name is still found at its place.
    std::mt19937 rng(3);
    const std::uint64_t w = 50, h = 24, tw = 12, th = 8;
    const Bytes tpl = stroke_template(tw, th, rng);
    const TemplateModel model = full_model(tpl, tw, th);
    Bytes frame(w * h);
    for (auto& v : frame) v = static_cast<std::uint8_t>(rng() % 20);  // a dark feed
    paste(frame, w, tpl, tw, th, 17, 7);
    float best_on_grid = -1;
    for (std::uint64_t y : grid_positions(h, th, 2))
        for (std::uint64_t x : grid_positions(w, tw, 2))
            best_on_grid = std::max(best_on_grid, score_position_reference(frame, w, x, y, model));
    const float threshold = 0.95f;
    // These two asserts confirm the scene really tests the case: no grid position passes the
    // threshold on its own, yet the best one reaches refine_level.
    ASSERT_LT(best_on_grid, threshold);
    ASSERT_GE(best_on_grid, refine_level(threshold));
    const auto found = match_frame(frame, w, h, model, 2, threshold);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, 17u);
    EXPECT_EQ(found[0].y, 7u);
    EXPECT_EQ(refine_level(-0.5f), -0.5f);  // a level above a threshold at or below 0 would hide candidates
    EXPECT_EQ(refine_level(0.0f), 0.0f);
}

TEST(NccRefine, StrideOneScoresTheGridAlone) {
    // With every position on the grid there is nothing between to refine:
    // the candidates are exactly the positions at or above the threshold.
    std::mt19937 rng(8);
    const std::uint64_t w = 40, h = 20, tw = 9, th = 5;
    const TemplateModel model = full_model(random_image(tw, th, 0, rng), tw, th);
    const Bytes frame = random_image(w, h, 2, rng);
    std::vector<Candidate> expected;
    for (std::uint64_t y = 0; y + th <= h; ++y)
        for (std::uint64_t x = 0; x + tw <= w; ++x) {
            const float score = score_position_reference(frame, w, x, y, model);
            if (0.1f <= score) expected.push_back({x, y, score});
        }
    EXPECT_EQ(match_frame_reference(frame, w, h, model, 1, 0.1f), expected);
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        EXPECT_EQ(match_frame(frame, w, h, model, 1, 0.1f, scratch, k), expected) << match_kernel_name(k);
    }
}

// ---- The rejection bound -------------------------------------------------

// Every grid score is the reference's to the bit, or -infinity where the
// reference score lies below the level. Answers how many were rejected.
std::size_t expect_exact_or_below(const Bytes& frame, std::uint64_t w, std::uint64_t h, const TemplateModel& model,
                                  std::uint64_t step, float level, const std::string& what) {
    const auto xs = grid_positions(w, model.width, step), ys = grid_positions(h, model.height, step);
    std::size_t rejected = 0;
    for (MatchKernel k : vector_kernels()) {
        MatchScratch scratch;
        score_grid(frame, w, h, model, step, level, scratch, k);
        // With no grid positions score_grid is still called, but there is nothing to compare.
        if (xs.empty() || ys.empty()) continue;
        EXPECT_EQ(scratch.grid.size(), xs.size() * ys.size()) << what;
        for (std::size_t yi = 0; yi < ys.size(); ++yi)
            for (std::size_t xi = 0; xi < xs.size(); ++xi) {
                const float ref = score_position_reference(frame, w, xs[xi], ys[yi], model);
                const float got = scratch.grid[yi * xs.size() + xi];
                // -infinity marks a position the bound skipped. That is correct only if the
                // reference score lies strictly below the level.
                if (got == -std::numeric_limits<float>::infinity()) {
                    ++rejected;
                    EXPECT_LT(ref, level) << what << " " << match_kernel_name(k) << " rejected " << xs[xi] << ","
                                          << ys[yi] << " scoring " << ref << " at level " << level;
                } else {
                    EXPECT_EQ(bits(got), bits(ref)) << what << " " << match_kernel_name(k) << " at " << xs[xi] << ","
                                                    << ys[yi];
                }
            }
    }
    return rejected;
}

// Levels are set to exact scores of the frame and one ulp either side. A bound that rejected by
// even one rounding step too many would then be caught at a position scoring exactly the level.
TEST(NccRejectionBound, RejectsOnlyScoresBelowTheLevelEvenOneUlpAway) {
    std::mt19937 rng(20261217);
    const MaskKind kinds[] = {MaskKind::Full, MaskKind::OnePixel, MaskKind::Holes, MaskKind::Sparse, MaskKind::Rows};
    std::size_t rejected = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint64_t tw = 1 + rng() % 30, th = 1 + rng() % 9;
        const std::uint64_t w = tw + rng() % 45, h = th + rng() % 12;
        const std::uint64_t step = 1 + rng() % 8;
        const Bytes tpl = random_image(tw, th, static_cast<int>(rng() % 4), rng);
        const TemplateModel model = make_model(tpl, random_mask(kinds[trial % 5], tw, th, rng), tw, th);
        Bytes frame = random_image(w, h, static_cast<int>(rng() % 4), rng);
        if (trial % 2 == 0) paste(frame, w, tpl, tw, th, rng() % (w - tw + 1), rng() % (h - th + 1));
        // Levels at exact scores of this frame and one ulp either side.
        std::vector<float> scores;
        for (std::uint64_t y : grid_positions(h, th, step))
            for (std::uint64_t x : grid_positions(w, tw, step))
                scores.push_back(score_position_reference(frame, w, x, y, model));
        std::sort(scores.begin(), scores.end());
        // The highest score, the median and the 90th percentile of the sorted grid scores.
        for (float exact : {scores.back(), scores[scores.size() / 2], scores[scores.size() * 9 / 10]}) {
            if (!(exact > 0)) continue;  // the bound only works above 0
            for (float level : {exact, std::nextafter(exact, 2.0f), std::nextafter(exact, -2.0f)})
                rejected += expect_exact_or_below(frame, w, h, model, step, level,
                                                  "trial " + std::to_string(trial) + " level " + std::to_string(level));
        }
    }
    EXPECT_GT(rejected, 0u);  // the bound did reject
}

TEST(NccRejectionBound, KillFeedFramesGiveTheReferenceCandidates) {
    // Whole searches at thresholds set to exact scores and one ulp beside
    // them: refinement, the bound and the kernels together change nothing.
    std::mt19937 rng(41);
    struct Case {
        std::uint64_t w, h, tw, th, step;
        MaskKind mask;
    };
    const Case cases[] = {
        {401, 121, 80, 14, 2, MaskKind::Full}, {401, 121, 80, 14, 2, MaskKind::Holes},
        {217, 61, 41, 12, 3, MaskKind::Sparse}, {300, 80, 64, 16, 1, MaskKind::Full},
    };
    for (const Case& c : cases) {
        const Bytes tpl = random_image(c.tw, c.th, 0, rng);
        const TemplateModel model = make_model(tpl, random_mask(c.mask, c.tw, c.th, rng), c.tw, c.th);
        Bytes frame = random_image(c.w, c.h, 1, rng);
        paste(frame, c.w, tpl, c.tw, c.th, 41, 23);
        paste(frame, c.w, tpl, c.tw, c.th, 150, 40);
        // The score at the first pasted place, where the template matches exactly.
        const float peak = score_position_reference(frame, c.w, 41, 23, model);
        std::vector<float> thresholds;
        // Thresholds at the peak and at two positions one pixel off it, each also one ulp up and
        // down, plus a plain 0.4.
        for (float exact : {peak, score_position_reference(frame, c.w, 42, 23, model),
                            score_position_reference(frame, c.w, 40, 24, model)})
            for (float t : {exact, std::nextafter(exact, 2.0f), std::nextafter(exact, -2.0f)}) thresholds.push_back(t);
        thresholds.push_back(0.4f);
        for (float threshold : thresholds) {
            const auto expected = match_frame_reference(frame, c.w, c.h, model, c.step, threshold);
            for (MatchKernel k : vector_kernels()) {
                MatchScratch scratch;
                const auto got = match_frame(frame, c.w, c.h, model, c.step, threshold, scratch, k);
                ASSERT_EQ(got.size(), expected.size()) << c.w << " " << match_kernel_name(k) << " " << threshold;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].x, expected[i].x);
                    EXPECT_EQ(got[i].y, expected[i].y);
                    EXPECT_EQ(bits(got[i].score), bits(expected[i].score));
                }
            }
        }
        // The level decides what is scored: a level at the peak rejects
        // nearly everything and still keeps the peak exact.
        EXPECT_GT(expect_exact_or_below(frame, c.w, c.h, model, c.step, peak, std::to_string(c.w)), 0u);
        // At one ulp above the peak even the peak itself may be rejected; every score kept must
        // still equal the reference's.
        expect_exact_or_below(frame, c.w, c.h, model, c.step, std::nextafter(peak, 2.0f), std::to_string(c.w));
    }
}

TEST(NccRejectionBound, LargeMasksAndFlatWindowsAreScoredExactly) {
    // Beyond 33025 mask pixels 32-bit square sums could overflow: no bound.
    // Flat windows score exactly 0: rejected above a level of 0, never at it.
    std::mt19937 rng(12);
    const std::uint64_t tw = 300, th = 120, w = 311, h = 124;
    const TemplateModel big = full_model(random_image(tw, th, 0, rng), tw, th);
    const Bytes bright = random_image(w, h, 0, rng);
    // 300 x 120 = 36000 mask pixels exceed 33025, so nothing may be rejected, and the count must
    // be 0.
    EXPECT_EQ(expect_exact_or_below(bright, w, h, big, 2, 0.9f, "large mask"), 0u);

    const TemplateModel small = full_model(random_image(10, 6, 0, rng), 10, 6);
    const Bytes flat(40 * 20, 77);
    // Flat windows score 0, so all of them are rejected at the smallest positive level.
    EXPECT_GT(expect_exact_or_below(flat, 40, 20, small, 2, 1e-30f, "flat"), 0u);
    MatchScratch scratch;
    score_grid(flat, 40, 20, small, 2, 1e-30f, scratch);
    for (float v : scratch.grid) EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
    // At level 0 no flat window may be rejected, so the fast search finds as many as the
    // reference.
    EXPECT_EQ(match_frame(flat, 40, 20, small, 2, 0.0f).size(), match_frame_reference(flat, 40, 20, small, 2, 0.0f).size());
}

// ---- Suppression ---------------------------------------------------------

TEST(NccSuppress, Cases) {
    // tw = 10, th = 10: rx = 6, ry = 8.
    struct Case {
        // Case name, then the candidates fed to suppress and those expected back.
        const char* name;
        std::vector<Candidate> input;  // raster order, as the search yields them
        std::vector<Candidate> kept;   // ordered by y, then x
    };
    // suppress keeps candidates from the strongest down, with ties going to the one earlier in
    // raster order. It drops any candidate within rx horizontally and ry vertically of a kept one,
    // boundaries included. A dropped candidate suppresses nothing, and the survivors come back
    // sorted by y, then x.
    const Case cases[] = {
        {"none", {}, {}},
        {"equal scores: the earlier in raster order survives",
         {{0, 0, 0.9f}, {3, 0, 0.9f}}, {{0, 0, 0.9f}}},
        {"equal scores: raster order is by row first",
         {{5, 0, 0.8f}, {0, 2, 0.8f}}, {{5, 0, 0.8f}}},
        {"the stronger wins even when later",
         {{0, 0, 0.7f}, {3, 2, 0.9f}}, {{3, 2, 0.9f}}},
        {"radii are inclusive",
         {{20, 20, 0.9f}, {26, 28, 0.8f}, {14, 12, 0.8f}}, {{20, 20, 0.9f}}},
        {"one beyond rx survives",
         {{20, 20, 0.9f}, {27, 20, 0.8f}, {13, 20, 0.8f}}, {{13, 20, 0.8f}, {20, 20, 0.9f}, {27, 20, 0.8f}}},
        {"one beyond ry survives",
         {{20, 11, 0.8f}, {20, 20, 0.9f}, {20, 29, 0.8f}}, {{20, 11, 0.8f}, {20, 20, 0.9f}, {20, 29, 0.8f}}},
        {"chain: a dropped candidate does not suppress",
         {{0, 0, 0.9f}, {5, 0, 0.8f}, {10, 0, 0.7f}}, {{0, 0, 0.9f}, {10, 0, 0.7f}}},
        {"kept come back by y then x",
         {{50, 0, 0.6f}, {0, 30, 0.9f}, {30, 30, 0.7f}, {60, 60, 0.95f}},
         {{50, 0, 0.6f}, {0, 30, 0.9f}, {30, 30, 0.7f}, {60, 60, 0.95f}}},
    };
    for (const Case& c : cases) EXPECT_EQ(suppress(c.input, 10, 10), c.kept) << c.name;
}

// Every case matches radii of 0.6 tw and 0.8 th rounded to the nearest integer, with at least 1.
// For example, tw 80 gives 48, and th 14 gives 11.2, which rounds to 11.
TEST(NccSuppress, RadiiFollowTheTemplateSize) {
    struct Case {
        std::uint64_t tw, th, rx, ry;
    };
    const Case cases[] = {
        {1, 1, 1, 1},     // both raised to 1
        {40, 10, 24, 8},
        {3, 2, 2, 2},     // 1.8 and 1.6 round up
        {80, 14, 48, 11},  // 11.2 rounds down
        {2, 3, 1, 2},     // 1.2 and 2.4 round down
    };
    for (const Case& c : cases) {
        // A strong candidate at (100, 100) with one weaker probe; the probe survives only if
        // suppress returns both.
        const Candidate kept{100, 100, 0.9f};
        auto survives = [&](std::uint64_t x, std::uint64_t y) {
            return suppress({kept, {x, y, 0.5f}}, c.tw, c.th).size() == 2;
        };
        EXPECT_FALSE(survives(100 + c.rx, 100)) << c.tw;
        EXPECT_FALSE(survives(100 - c.rx, 100)) << c.tw;
        EXPECT_TRUE(survives(100 + c.rx + 1, 100)) << c.tw;
        EXPECT_TRUE(survives(100 - c.rx - 1, 100)) << c.tw;
        EXPECT_FALSE(survives(100, 100 + c.ry)) << c.th;
        EXPECT_TRUE(survives(100, 100 + c.ry + 1)) << c.th;
        EXPECT_TRUE(survives(100, 100 - c.ry - 1)) << c.th;
    }
}

// ---- Frames and workers --------------------------------------------------

struct Scene {
    // A 120 x 40 frame searched for a 12 x 6 template.
    std::uint64_t w = 120, h = 40, tw = 12, th = 6;
    Bytes tpl;
    TemplateModel model;
    // Fills the template with a fixed pattern of levels 20 to 219 and builds its fully masked
    // model.
    Scene() {
        tpl.resize(tw * th);
        for (std::uint64_t j = 0; j < th; ++j)
            for (std::uint64_t i = 0; i < tw; ++i) tpl[j * tw + i] = static_cast<std::uint8_t>((i * 37 + j * 91) % 200 + 20);
        model = full_model(tpl, tw, th);
    }
    // Background noise with the template at the given places.
    Bytes frame(std::uint32_t seed, std::vector<std::pair<std::uint64_t, std::uint64_t>> at) const {
        std::mt19937 rng(seed);
        Bytes f(w * h);
        // Background levels 100 to 119, drawn from the seed so each frame is reproducible.
        for (auto& v : f) v = static_cast<std::uint8_t>(100 + rng() % 20);
        for (auto [x, y] : at) paste(f, w, tpl, tw, th, x, y);
        return f;
    }
    // Step 2 and threshold 0.8. The fingerprint flag decides whether hits carry fingerprints.
    void fill(ScanWorkerContext& ctx, bool fingerprint) const {
        ctx.width = w;
        ctx.height = h;
        ctx.step = 2;
        ctx.template_height = th;
        ctx.model = model;
        ctx.threshold = 0.8f;
        ctx.fingerprint = fingerprint;
    }
};

// Two pasted templates come back as two hits, sorted by y then x: (10, 4) comes before (80, 20)
// although it was pasted second. The first scores about 1. With fingerprinting on, each hit
// carries extract_fingerprint of the frame at its place; with it off, the fingerprint stays empty.
TEST(NccFrame, HitsAreSuppressedOrderedAndFingerprinted) {
    const Scene scene;
    for (bool fp : {false, true}) {
        ScanWorkerContext ctx(1);
        scene.fill(ctx, fp);
        MatchScratch scratch;
        const Bytes frame = scene.frame(3, {{80, 20}, {10, 4}});
        const FrameResult r = process_frame({17, frame}, ctx, scratch);
        EXPECT_EQ(r.frame, 17u);
        ASSERT_EQ(r.hits.size(), 2u) << "fingerprint " << fp;
        EXPECT_EQ(r.hits[0].x, 10u);
        EXPECT_EQ(r.hits[0].y, 4u);
        EXPECT_EQ(r.hits[1].x, 80u);
        EXPECT_EQ(r.hits[1].y, 20u);
        EXPECT_NEAR(r.hits[0].score, 1.0f, 1e-6f);
        for (const FrameHit& hit : r.hits) {
            if (fp) {
                EXPECT_EQ(hit.fingerprint, extract_fingerprint(frame, scene.w, scene.h, scene.th, hit.x, hit.y));
            } else {
                EXPECT_TRUE(hit.fingerprint.empty());
            }
        }
    }
}

// A background-only frame gives no hits. A 10-byte frame, far short of width x height, also gives
// an empty hit list. Both results keep their frame numbers.
TEST(NccFrame, EmptyFramesAndShortFramesYieldAnEmptyResult) {
    const Scene scene;
    ScanWorkerContext ctx(1);
    scene.fill(ctx, true);
    MatchScratch scratch;
    const FrameResult none = process_frame({4, scene.frame(1, {})}, ctx, scratch);
    EXPECT_EQ(none.frame, 4u);
    EXPECT_TRUE(none.hits.empty());
    const FrameResult short_frame = process_frame({5, Bytes(10, 0)}, ctx, scratch);
    EXPECT_EQ(short_frame.frame, 5u);
    EXPECT_TRUE(short_frame.hits.empty());
}

TEST(NccFrame, BinarisedFrameOfOneLevelIsFlatEverywhere) {
    const Scene scene;
    ScanWorkerContext ctx(1);
    scene.fill(ctx, false);
    ctx.binarize = true;
    MatchScratch scratch;
    ctx.threshold = 0.55f;
    // Binarising one level gives a flat frame. Flat windows score 0, so a threshold of 0.55 finds
    // nothing.
    EXPECT_TRUE(process_frame({0, Bytes(scene.w * scene.h, 90)}, ctx, scratch).hits.empty());
    // Only a threshold of 0 lets the flat windows through; suppression then
    // keeps a lattice of them, all scoring exactly 0.
    ctx.threshold = 0.0f;
    const FrameResult r = process_frame({1, Bytes(scene.w * scene.h, 90)}, ctx, scratch);
    ASSERT_FALSE(r.hits.empty());
    EXPECT_EQ(r.hits[0].x, 0u);
    EXPECT_EQ(r.hits[0].y, 0u);
    for (const FrameHit& hit : r.hits) EXPECT_EQ(bits(hit.score), bits(0.0f));
}

TEST(NccPreprocess, ModesTreatTheFrameLikeTheTemplate) {
    ScanWorkerContext ctx(1);
    ctx.width = 10;
    ctx.height = 1;
    // Otsu over these levels is 40: the 20s are dark, everything from 40 up is bright.
    const Bytes gray = {20, 20, 20, 40, 40, 40, 200, 200, 220, 220};
    const Bytes binary = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255};

    // Without binarising or colour, the frame passes through unchanged.
    EXPECT_EQ(preprocess_frame(gray, ctx), gray);  // plain gray: the frame as decoded

    ctx.binarize = true;
    EXPECT_EQ(preprocess_frame(gray, ctx), binary);
    // With a single level there is nothing dark, so every byte becomes 255.
    EXPECT_EQ(preprocess_frame(Bytes(10, 90), ctx), Bytes(10, 255));  // one level: all bright

    // Colour mode: key black, tolerance 255, so a red level r maps to 255 - r;
    // the threshold comes from the distance map, not from the frame's bytes.
    ctx.rgb = true;
    ctx.key = Rgb{0, 0, 0};
    ctx.colorTol = 255.0f;
    Bytes rgb;
    for (std::uint8_t v : gray) {
        rgb.push_back(static_cast<std::uint8_t>(255 - v));
        rgb.push_back(0);
        rgb.push_back(0);
    }
    EXPECT_EQ(preprocess_frame(rgb, ctx), binary);
    ctx.binarize = false;
    // Without binarising, the distance map is returned as is: 255 - (255 - v) = v, giving back the
    // gray levels.
    EXPECT_EQ(preprocess_frame(rgb, ctx), gray);
}

TEST(NccPreprocess, EdgeModeComesFirstAndTakesGrayFrames) {
    ScanWorkerContext ctx(1);
    ctx.width = 9;
    ctx.height = 6;
    ctx.edge = true;
    ctx.rgb = true;  // ignored in edge mode: the frames are gray
    ctx.binarize = true;
    ctx.edge_options.pctl = 1.0;  // plain Sobel magnitudes of the denoised, sharpened frame
    Bytes frame(9 * 6, 0);
    for (std::size_t y = 0; y < 6; ++y)
        for (std::size_t x = 5; x < 9; ++x) frame[y * 9 + x] = 200;
    // Building the edge map directly with the same options gives the expected frame.
    const Bytes edges = build_edge_map(frame, 9, 6, ctx.edge_options);
    EXPECT_EQ(preprocess_frame(frame, ctx), edges);
    // A step edge gives a nonzero map that is not binary: no binarising happened.
    EXPECT_TRUE(std::any_of(edges.begin(), edges.end(), [](std::uint8_t v) { return v != 0 && v != 255; }));

    // process_frame accepts the gray size in edge mode.
    ctx.model = full_model(Bytes{0, 255, 0, 255}, 2, 2);
    ctx.template_height = 2;
    // -2 lies below any correlation score, so every position passes and at least one hit must
    // remain after suppression.
    ctx.threshold = -2.0f;
    ctx.step = 1;
    MatchScratch scratch;
    // The 9 x 6 gray frame is accepted although rgb is set.
    EXPECT_FALSE(process_frame({0, frame}, ctx, scratch).hits.empty());
}

// Three workers share one context. The main thread sends 60 frames, closes the channel and joins
// the workers. frames_done must count all 60, and each frame must yield exactly one result.
// Results may arrive in any order, hence the sort. Each result carries a hit wherever a template
// was pasted.
TEST(ScanWorker, EveryFrameYieldsOneResultAcrossSeveralWorkers) {
    const Scene scene;
    for (bool fp : {false, true}) {
        constexpr int workers = 3;
        constexpr std::uint64_t frames = 60;
        ScanWorkerContext ctx(2 * workers);
        scene.fill(ctx, fp);

        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) threads.emplace_back([&] { scan_worker(ctx); });
        for (std::uint64_t k = 0; k < frames; ++k) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> at;
            // Frames divisible by 3 get a template at x = 2k mod 100 and y = 10; those divisible
            // by 5 get one at (100, 30). Frames divisible by 15 get both.
            if (k % 3 == 0) at.push_back({2 * k % 100, 10});
            if (k % 5 == 0) at.push_back({100, 30});
            ASSERT_TRUE(ctx.frames.send({k, scene.frame(static_cast<std::uint32_t>(k), at)}));
        }
        ctx.frames.close();
        for (auto& t : threads) t.join();

        EXPECT_EQ(ctx.frames_done.load(), frames);
        ASSERT_EQ(ctx.results.size(), frames);
        // Copied and sorted by frame number, since workers finish in any order.
        auto results = ctx.results;
        std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.frame < b.frame; });
        for (std::uint64_t k = 0; k < frames; ++k) {
            const FrameResult& r = results[k];
            ASSERT_EQ(r.frame, k);
            const std::size_t expected = (k % 3 == 0 ? 1 : 0) + (k % 5 == 0 ? 1 : 0);
            ASSERT_EQ(r.hits.size(), expected) << "frame " << k;
            for (const FrameHit& hit : r.hits) {
                EXPECT_EQ(hit.fingerprint.size(), fp ? FINGERPRINT_LEN : 0u);
                EXPECT_GE(hit.score, 0.8f);
            }
            if (k % 3 == 0) {
                // Hits are ordered by y, so the one at y = 10 comes before the one at y = 30.
                EXPECT_EQ(r.hits[0].y, 10u);
                EXPECT_EQ(r.hits[0].x, 2 * k % 100);
            }
        }
    }
}

// On an already closed, empty channel, scan_worker returns without results. It runs on the test
// thread, so waiting for frames would stall the test.
TEST(ScanWorker, ReturnsAtOnceOnAClosedEmptyChannel) {
    const Scene scene;
    ScanWorkerContext ctx(2);
    scene.fill(ctx, false);
    ctx.frames.close();
    scan_worker(ctx);
    EXPECT_TRUE(ctx.results.empty());
    EXPECT_EQ(ctx.frames_done.load(), 0u);
}

}  // namespace
}  // namespace vls::detect
