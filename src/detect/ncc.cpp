#include "detect/ncc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "detect/color.hpp"
#include "detect/filters.hpp"
#include "detect/fingerprint.hpp"
#include "detect/ncc_bound.hpp"

namespace vls::detect {

// ---- Scores --------------------------------------------------------------
//
// A score is defined by two passes over the mask pixels in row order (j, then
// i): the window's mean, then num = sum t' * (v - m) and ss = sum (v - m)^2 in
// double precision, and num / (sqrt(ss) * norm) rounded to float. The fast
// kernels below compute the same operations for several neighbouring grid
// positions at once, one position per vector lane; every lane sees exactly the
// operation sequence of the scalar definition, so the results are identical
// to the last bit. Two facts make this possible:
//  - The mean's sum is a sum of bytes. Such sums are exact in double (and in
//    32-bit integers), so any order, grouping or width gives the same mean.
//  - Multiplication, subtraction, addition, division and square root are
//    correctly rounded per lane, and contraction into fused multiply-add is
//    off for the whole build.

namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

constexpr std::size_t MAX_LANES = 8;
// Larger strides leave few positions; they go through the scalar code, which
// also spares the phase planes (one per stride phase) their memory.
constexpr std::uint64_t MAX_VECTOR_STEP = 8;

inline float finish_score(double num, double ss, float norm) {
    const double den = std::sqrt(ss) * static_cast<double>(norm);
    if (den > 0) return static_cast<float>(num / den);
    return 0.0f;
}

bool model_is_whole(const TemplateModel& m) {
    const std::uint64_t pixels = m.width * m.height;
    return m.mask.size() >= pixels && m.values.size() >= pixels;
}

// One block of G vectors of neighbouring grid columns of one row.
struct Block {
    const double* base;  // the phase planes at the block's first column and the row's first line
    const std::size_t* offsets;
    const double* values;
    std::size_t n;        // mask pixels
    double count;         // the model's count, the mean's divisor
    const double* means;  // the lanes' means when already known, else null
    float norm;
    float* scores;  // one per lane
};

template <class VD, int G>
[[gnu::always_inline]] inline void score_block(const Block& b) {
    constexpr int L = static_cast<int>(sizeof(VD) / sizeof(double));

    VD mean[G];
    if (b.means) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) std::memcpy(&mean[g], b.means + g * L, sizeof(VD));
    } else {
        VD sum[G] = {};
        for (std::size_t e = 0; e < b.n; ++e) {
            const double* p = b.base + b.offsets[e];
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                VD v;
                std::memcpy(&v, p + g * L, sizeof v);
                sum[g] += v;
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) mean[g] = sum[g] / b.count;
    }

    VD num[G] = {};
    VD ss[G] = {};
    for (std::size_t e = 0; e < b.n; ++e) {
        const double* p = b.base + b.offsets[e];
        const double t = b.values[e];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            VD v;
            std::memcpy(&v, p + g * L, sizeof v);
            const VD d = v - mean[g];
            num[g] += t * d;
            ss[g] += d * d;
        }
    }
    for (int g = 0; g < G; ++g)
        for (int l = 0; l < L; ++l) b.scores[g * L + l] = finish_score(num[g][l], ss[g][l], b.norm);
}

struct Row {
    Block block;          // base, means and scores at column 0
    std::size_t columns;  // regular grid columns k * s of this row
};

template <class VD, int G>
[[gnu::always_inline]] inline void score_row(const Row& row) {
    constexpr std::size_t L = sizeof(VD) / sizeof(double);
    Block b = row.block;
    std::size_t k = 0;
    auto at = [&](std::size_t col) {
        b.base = row.block.base + col;
        b.scores = row.block.scores + col;
        if (row.block.means) b.means = row.block.means + col;
    };
    for (; k + L * G <= row.columns; k += L * G) {
        at(k);
        score_block<VD, G>(b);
    }
    // The tail runs one vector at a time; its spare lanes read the planes'
    // zero padding and are never used.
    for (; k < row.columns; k += L) {
        at(k);
        score_block<VD, 1>(b);
    }
}

__attribute__((target("avx512f"))) void score_row_avx512(const Row& row) { score_row<v8d, 4>(row); }
__attribute__((target("avx2"))) void score_row_avx2(const Row& row) { score_row<v4d, 4>(row); }
void score_row_portable(const Row& row) { score_row<v2d, 4>(row); }

bool cpu_has(MatchKernel kernel) {
    switch (kernel) {
        case MatchKernel::Avx512: return __builtin_cpu_supports("avx512f");
        case MatchKernel::Avx2: return __builtin_cpu_supports("avx2");
        default: return true;
    }
}

MatchKernel resolve(MatchKernel kernel) {
    if (kernel != MatchKernel::Auto) return kernel;
    static const MatchKernel best = cpu_has(MatchKernel::Avx512) ? MatchKernel::Avx512
                                    : cpu_has(MatchKernel::Avx2) ? MatchKernel::Avx2
                                                                 : MatchKernel::Portable;
    return best;
}

}  // namespace

bool match_kernel_supported(MatchKernel kernel) { return cpu_has(kernel); }

MatchKernel best_match_kernel() { return resolve(MatchKernel::Auto); }

const char* match_kernel_name(MatchKernel kernel) {
    switch (kernel) {
        case MatchKernel::Auto: return match_kernel_name(best_match_kernel());
        case MatchKernel::Scalar: return "scalar";
        case MatchKernel::Portable: return "portable";
        case MatchKernel::Avx2: return "avx2";
        case MatchKernel::Avx512: return "avx512";
    }
    return "?";
}

std::vector<std::uint64_t> grid_positions(std::uint64_t extent, std::uint64_t size, std::uint64_t step) {
    std::vector<std::uint64_t> out;
    if (extent < size) return out;
    const std::uint64_t last = extent - size;
    const std::uint64_t s = step == 0 ? 1 : step;  // a zero stride would never advance
    for (std::uint64_t k = 0;; ++k) {
        const std::uint64_t x = k * s;
        out.push_back(std::min(x, last));
        if (x >= last) break;
    }
    return out;
}

float score_position_reference(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t x,
                               std::uint64_t y, const TemplateModel& model) {
    const std::uint64_t tw = model.width, th = model.height;
    const double n = static_cast<double>(model.count);

    double sum = 0;
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i)
            if (model.mask[j * tw + i]) sum += static_cast<double>(image[(y + j) * w + x + i]);
    const double m = sum / n;

    double num = 0, ss = 0;
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i) {
            if (!model.mask[j * tw + i]) continue;
            const double d = static_cast<double>(image[(y + j) * w + x + i]) - m;
            num += static_cast<double>(model.values[j * tw + i]) * d;
            ss += d * d;
        }
    return finish_score(num, ss, model.norm);
}

float refine_level(float threshold) {
    // Scaling a threshold at or below zero would raise it.
    return threshold > 0 ? threshold * REFINE_FRACTION : threshold;
}

namespace {

// The positions within one stride of a grid position, in x or in y, clipped
// to the positions that exist: [p - (s - 1), p + (s - 1)] within [0, last].
std::pair<std::uint64_t, std::uint64_t> refine_span(std::uint64_t p, std::uint64_t s, std::uint64_t last) {
    const std::uint64_t reach = s - 1;
    return {p > reach ? p - reach : 0, std::min(p + reach, last)};
}

// A position between grid points lies in a cell of the grid (the rectangle of
// four neighbouring grid positions). The best corner of every cell whose best
// corner scores at least `level` is marked for refinement (ties: the first
// corner in raster order); refining it reaches every position of its cells.
void mark_refined_corners(std::span<const float> grid, std::size_t nx, std::size_t ny, std::uint64_t s,
                          float level, std::vector<std::uint8_t>& refine) {
    refine.assign(nx * ny, 0);
    if (s <= 1) return;  // no position lies between grid points
    auto at = [&](std::size_t xi, std::size_t yi) { return grid[yi * nx + xi]; };
    for (std::size_t yi = 0; yi + 1 < std::max<std::size_t>(ny, 2); ++yi)
        for (std::size_t xi = 0; xi + 1 < std::max<std::size_t>(nx, 2); ++xi) {
            const std::size_t x1 = std::min(xi + 1, nx - 1), y1 = std::min(yi + 1, ny - 1);
            std::size_t bx = xi, by = yi;
            for (auto [cx, cy] : {std::pair{x1, yi}, std::pair{xi, y1}, std::pair{x1, y1}})
                if (at(cx, cy) > at(bx, by)) bx = cx, by = cy;
            if (level <= at(bx, by)) refine[by * nx + bx] = 1;
        }
}

// Turns the scores of the whole grid (row-major, ys by xs) into candidates in
// raster order. A marked grid position is refined: of the positions within
// one stride of it, scored by `score_at`, the best (the grid position itself
// unless another scores strictly higher; the first in raster order among
// equals) takes its place. The candidates are the positions whose score
// reaches the threshold, each position once.
template <class ScoreAt>
void collect_candidates(std::span<const float> grid, const std::vector<std::uint64_t>& xs,
                        const std::vector<std::uint64_t>& ys, std::uint64_t s, std::uint64_t last_x,
                        std::uint64_t last_y, float threshold, std::span<const std::uint8_t> refine,
                        ScoreAt&& score_at, std::vector<Candidate>& out) {
    const std::size_t nx = xs.size(), ny = ys.size();
    const std::size_t first = out.size();
    bool moved = false;
    for (std::size_t yi = 0; yi < ny; ++yi)
        for (std::size_t xi = 0; xi < nx; ++xi) {
            Candidate c{xs[xi], ys[yi], grid[yi * nx + xi]};
            if (refine[yi * nx + xi]) {
                const auto [x0, x1] = refine_span(c.x, s, last_x);
                const auto [y0, y1] = refine_span(c.y, s, last_y);
                for (std::uint64_t y = y0; y <= y1; ++y)
                    for (std::uint64_t x = x0; x <= x1; ++x) {
                        if (x == xs[xi] && y == ys[yi]) continue;  // already scored on the grid
                        const float score = score_at(x, y);
                        if (score > c.score) c = {x, y, score};
                    }
                moved = moved || c.x != xs[xi] || c.y != ys[yi];
            }
            if (threshold <= c.score) out.push_back(c);
        }
    // Two refined corners may reach the same position, and a refined one the
    // last grid column or row; each position is one candidate, the first.
    if (moved) {
        std::vector<std::size_t> order(out.size() - first);
        std::iota(order.begin(), order.end(), first);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return out[a].y != out[b].y ? out[a].y < out[b].y : out[a].x < out[b].x;
        });
        std::vector<bool> repeated(out.size(), false);
        for (std::size_t i = 1; i < order.size(); ++i)
            repeated[order[i]] = out[order[i]].x == out[order[i - 1]].x && out[order[i]].y == out[order[i - 1]].y;
        std::size_t kept = first;
        for (std::size_t i = first; i < out.size(); ++i)
            if (!repeated[i]) out[kept++] = out[i];
        out.resize(kept);
    }
}

}  // namespace

std::vector<Candidate> match_frame_reference(std::span<const std::uint8_t> image, std::uint64_t w,
                                             std::uint64_t h, const TemplateModel& model, std::uint64_t step,
                                             float threshold) {
    std::vector<Candidate> out;
    if (!model_is_whole(model) || image.size() / std::max<std::uint64_t>(w, 1) < h) return out;
    const auto xs = grid_positions(w, model.width, step);
    const auto ys = grid_positions(h, model.height, step);
    if (xs.empty() || ys.empty()) return out;
    std::vector<float> grid;
    grid.reserve(xs.size() * ys.size());
    for (std::uint64_t y : ys)
        for (std::uint64_t x : xs) grid.push_back(score_position_reference(image, w, x, y, model));
    const std::uint64_t s = step == 0 ? 1 : step;
    std::vector<std::uint8_t> refine;
    mark_refined_corners(grid, xs.size(), ys.size(), s, refine_level(threshold), refine);
    auto score_at = [&](std::uint64_t x, std::uint64_t y) { return score_position_reference(image, w, x, y, model); };
    collect_candidates(grid, xs, ys, s, w - model.width, h - model.height, threshold, refine, score_at, out);
    return out;
}

namespace {

// Which score kernel does the refinement's and the survivors' work, and
// which integer kernel computes the bound's sums.
struct Kernels {
    void (*row)(const Row&);
    void (*lanes)(const Block&);  // one vector of neighbouring columns
    std::size_t width;            // lanes of `lanes`
    BoundKernel bound;
};

__attribute__((target("avx512f"))) void score_lanes_avx512(const Block& b) { score_block<v8d, 1>(b); }
__attribute__((target("avx2"))) void score_lanes_avx2(const Block& b) { score_block<v4d, 1>(b); }
void score_lanes_portable(const Block& b) { score_block<v2d, 1>(b); }

Kernels kernels_of(MatchKernel kernel) {
    switch (kernel) {
        case MatchKernel::Avx512:
            return {score_row_avx512, score_lanes_avx512, 8,
                    bound_kernel_supported(BoundKernel::Avx512) ? BoundKernel::Avx512 : BoundKernel::Avx2};
        case MatchKernel::Avx2: return {score_row_avx2, score_lanes_avx2, 4, BoundKernel::Avx2};
        default: return {score_row_portable, score_lanes_portable, 2, BoundKernel::Portable};
    }
}

// Rows whose survivors are more than this share of their columns are scored
// whole: the bound then saves little, and the full row kernel is faster.
constexpr std::size_t SURVIVOR_SHARE_FOR_WHOLE_ROW = 4;  // one in four

}  // namespace

namespace {

// Converts the image rows y .. y + th - 1 into phase planes of doubles
// (plane p holds the columns p, p + s, p + 2s, ... of every row, zero-padded
// to `stride`), skipping the rows `done` marks as converted this frame.
void convert_rows(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, std::uint64_t s,
                  std::uint64_t phases, std::size_t stride, std::uint64_t y, std::uint64_t th,
                  std::vector<double>& planes, std::vector<std::uint8_t>& done) {
    for (std::uint64_t r = y; r < y + th; ++r) {
        if (done[r]) continue;
        done[r] = 1;
        const std::uint8_t* src = image.data() + r * w;
        for (std::uint64_t p = 0; p < phases; ++p) {
            double* dst = planes.data() + static_cast<std::size_t>(p * h + r) * stride;
            std::size_t q = 0;
            for (std::uint64_t c = p; c < w; c += s) dst[q++] = static_cast<double>(src[c]);
            std::fill(dst + q, dst + stride, 0.0);
        }
    }
}

// Exact sums of the pixels and of their squares over the mask for any window:
// a summed-area table when the mask is the whole template, else running sums
// along each row, taken run by run of the mask.
void build_window_sums(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                       const TemplateModel& model, bool squares, MatchScratch& sc) {
    const std::size_t row_len = static_cast<std::size_t>(w + 1);
    sc.sums_width = row_len;
    sc.whole_mask = model.count == model.width * model.height;
    sc.mask_width = model.width;
    sc.mask_height = model.height;
    auto table = [&](std::vector<std::uint64_t>& t, bool square) {
        t.resize(static_cast<std::size_t>(h + 1) * row_len);
        std::fill_n(t.begin(), row_len, 0);
        for (std::uint64_t r = 0; r < h; ++r) {
            const std::uint8_t* src = image.data() + r * w;
            const std::uint64_t* above = t.data() + r * row_len;
            std::uint64_t* line = t.data() + (r + 1) * row_len;
            std::uint64_t acc = 0;
            line[0] = 0;
            for (std::uint64_t c = 0; c < w; ++c) {
                acc += square ? std::uint64_t{src[c]} * src[c] : src[c];
                // Whole-table sums for the whole mask; row sums for runs.
                line[c + 1] = acc + (sc.whole_mask ? above[c + 1] : 0);
            }
        }
    };
    table(sc.prefix, false);
    if (squares) table(sc.prefix2, true);
}

struct WindowSums {
    std::uint64_t sum = 0, squares = 0;
};

WindowSums window_sums(const MatchScratch& sc, std::uint64_t x, std::uint64_t y, bool squares) {
    const std::size_t n = sc.sums_width;
    WindowSums out;
    if (sc.whole_mask) {
        const std::size_t top = static_cast<std::size_t>(y) * n + x, bottom = top + sc.mask_height * n;
        const std::size_t tw = sc.mask_width;
        auto rect = [&](const std::vector<std::uint64_t>& t) {
            return t[bottom + tw] - t[top + tw] - t[bottom] + t[top];
        };
        out.sum = rect(sc.prefix);
        if (squares) out.squares = rect(sc.prefix2);
        return out;
    }
    for (const MaskRun& run : sc.runs) {
        const std::size_t at = static_cast<std::size_t>((y + run.row + 1) * n + x);
        out.sum += sc.prefix[at + run.end] - sc.prefix[at + run.begin];
        if (squares) out.squares += sc.prefix2[at + run.end] - sc.prefix2[at + run.begin];
    }
    return out;
}

}  // namespace

namespace {

// Scores every position that refinement will look at (those within one
// stride of a marked grid position) into scratch.fine_scores, a map of all
// positions at stride 1, with the same kernel on the image as one plane of
// doubles. A refined position matters only if it can reach the threshold,
// so the bound is taken against the threshold here: what it rejects is left
// at -infinity, which changes no candidate.
void refine_scores(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, const TemplateModel& model,
                   std::uint64_t s, float threshold, MatchScratch& scratch, const Kernels& k) {
    const std::uint64_t tw = model.width, th = model.height;
    const std::size_t fine_w = static_cast<std::size_t>(w - tw + 1), fine_h = static_cast<std::size_t>(h - th + 1);
    const std::size_t nx = scratch.xs.size();
    scratch.wanted.assign(fine_w * fine_h, 0);
    bool any = false;
    for (std::size_t yi = 0; yi < scratch.ys.size(); ++yi)
        for (std::size_t xi = 0; xi < nx; ++xi) {
            if (!scratch.refine[yi * nx + xi]) continue;
            any = true;
            const auto [x0, x1] = refine_span(scratch.xs[xi], s, w - tw);
            const auto [y0, y1] = refine_span(scratch.ys[yi], s, h - th);
            for (std::uint64_t y = y0; y <= y1; ++y)
                std::fill_n(scratch.wanted.begin() + static_cast<std::ptrdiff_t>(y * fine_w + x0), x1 - x0 + 1, 1);
        }
    scratch.fine_scores.resize(fine_w * fine_h);
    if (!any) return;

    const std::size_t fine_stride = static_cast<std::size_t>(w + 2 * MAX_LANES);
    scratch.fine.resize(static_cast<std::size_t>(h) * fine_stride);
    scratch.fine_rows.assign(static_cast<std::size_t>(h), 0);
    auto need_rows = [&](std::uint64_t y) {
        convert_rows(image, w, h, 1, 1, fine_stride, y, th, scratch.fine, scratch.fine_rows);
    };
    scratch.fine_offsets.clear();
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i)
            if (model.mask[j * tw + i]) scratch.fine_offsets.push_back(static_cast<std::size_t>(j) * fine_stride + i);

    BoundScratch& bound = scratch.fine_bound;
    bool bounded = threshold > 0;
    if (bounded) {
        prepare_bound_model(model, 1, h, w, bound);
        bounded = bound.model.usable;
    }
    if (bounded) build_bound_planes(image, w, h, 1, tw, bound);
    // The mask's runs give the window sums from the prefix sums when the
    // grid's search made them.
    const bool use_runs = scratch.square_sums_ready;

    Block lanes;
    lanes.offsets = scratch.fine_offsets.data();
    lanes.values = scratch.values.data();
    lanes.n = scratch.fine_offsets.size();
    lanes.count = static_cast<double>(model.count);
    lanes.means = nullptr;
    lanes.norm = model.norm;
    scratch.fine_lane_scores.resize(fine_w + MAX_LANES);
    constexpr float REJECTED = -std::numeric_limits<float>::infinity();
    for (std::size_t y = 0; y < fine_h; ++y) {
        const std::uint8_t* want = scratch.wanted.data() + y * fine_w;
        float* out = scratch.fine_scores.data() + y * fine_w;
        for (std::size_t a = 0; a < fine_w;) {
            if (!want[a]) {
                ++a;
                continue;
            }
            // The run [a, b) of wanted positions; short gaps are bridged, since
            // the kernels' lanes would score them anyway.
            std::size_t b = a, last = a;
            while (b < fine_w && (want[b] || b - last <= k.width)) {
                if (want[b]) last = b;
                ++b;
            }
            b = last + 1;
            const std::size_t run = b - a;
            scratch.alive.assign(want + a, want + b);
            if (bounded) {
                bound_sums_row(k.bound, y, a, run, !use_runs, bound);
                for (std::size_t c = 0; c < run; ++c) {
                    if (!want[a + c]) {
                        scratch.alive[c] = 0;
                        continue;
                    }
                    std::int64_t s1 = bound.s1[c], s2 = bound.s2[c];
                    if (use_runs) {
                        const WindowSums sums = window_sums(scratch, a + c, y, true);
                        s1 = static_cast<std::int64_t>(sums.sum);
                        s2 = static_cast<std::int64_t>(sums.squares);
                    }
                    scratch.alive[c] = !provably_below(bound.model, bound.qv[c], s1, s2, threshold);
                }
            }
            std::fill_n(out + a, run, REJECTED);
            if (std::find(scratch.alive.begin(), scratch.alive.end(), 1) != scratch.alive.end()) need_rows(y);
            for (std::size_t c = 0; c < run;) {
                if (!scratch.alive[c]) {
                    ++c;
                    continue;
                }
                lanes.base = scratch.fine.data() + y * fine_stride + a + c;
                lanes.scores = scratch.fine_lane_scores.data();
                k.lanes(lanes);
                const std::size_t end = std::min(run, c + k.width);
                std::copy(scratch.fine_lane_scores.data(), scratch.fine_lane_scores.data() + (end - c), out + a + c);
                c = end;
            }
            a = b;
        }
    }
}

}  // namespace

void score_grid(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, const TemplateModel& model,
                std::uint64_t step, float level, MatchScratch& scratch, MatchKernel kernel) {
    kernel = resolve(kernel);
    const std::uint64_t tw = model.width, th = model.height;
    const std::uint64_t s = step == 0 ? 1 : step;
    scratch.square_sums_ready = false;
    scratch.xs = grid_positions(w, tw, s);
    scratch.ys = grid_positions(h, th, s);
    const std::size_t nx = scratch.xs.size();
    scratch.grid.assign(nx * scratch.ys.size(), 0.0f);
    if (!model_is_whole(model) || image.size() / std::max<std::uint64_t>(w, 1) < h || scratch.grid.empty()) {
        scratch.grid.clear();
        return;
    }
    if (kernel == MatchKernel::Scalar || s > MAX_VECTOR_STEP || tw == 0 || th == 0 || !cpu_has(kernel)) {
        for (std::size_t yi = 0; yi < scratch.ys.size(); ++yi)
            for (std::size_t xi = 0; xi < nx; ++xi)
                scratch.grid[yi * nx + xi] = score_position_reference(image, w, scratch.xs[xi], scratch.ys[yi], model);
        return;
    }
    const Kernels k = kernels_of(kernel);

    // Phase planes: plane p holds the columns p, p + s, p + 2s, ... of every
    // row as doubles, so the pixel (x + i) for the grid columns x = k * s of
    // one row lies at consecutive k, ready for a vector load.
    // Rows are converted when a score first needs them: with the bound, most
    // rows of a frame are never read.
    const std::uint64_t phases = std::min(s, tw);
    const std::size_t stride = static_cast<std::size_t>((w + s - 1) / s + MAX_LANES);
    scratch.planes.resize(static_cast<std::size_t>(phases * h) * stride);
    scratch.plane_rows.assign(static_cast<std::size_t>(h), 0);
    auto need_rows = [&](std::uint64_t y) {
        convert_rows(image, w, h, s, phases, stride, y, th, scratch.planes, scratch.plane_rows);
    };

    scratch.offsets.clear();
    scratch.values.clear();
    scratch.runs.clear();
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i) {
            if (!model.mask[j * tw + i]) continue;
            scratch.offsets.push_back(static_cast<std::size_t>(((i % s) * h + j) * stride + i / s));
            scratch.values.push_back(static_cast<double>(model.values[j * tw + i]));
            if (i > 0 && model.mask[j * tw + i - 1] && !scratch.runs.empty())
                ++scratch.runs.back().end;
            else
                scratch.runs.push_back({j, i, i + 1});
        }

    // A provable bound lets most positions skip the exact score; it needs
    // a level above every score that is certain anyway.
    BoundScratch& bound = scratch.bound;
    bool bounded = level > 0;
    if (bounded) {
        prepare_bound_model(model, s, h, w, bound);
        bounded = bound.model.usable;
    }
    if (bounded) build_bound_planes(image, w, h, s, tw, bound);

    // The window mean is a sum of bytes, exact in any order. When the mask is
    // made of few long runs (all pixels, say), prefix sums give it without a
    // read per pixel; the bound takes the sum of squares the same way.
    const bool use_runs = scratch.runs.size() * k.width < scratch.offsets.size() && w < (std::uint64_t{1} << 24);
    scratch.square_sums_ready = use_runs && bounded;
    if (use_runs) build_window_sums(image, w, h, model, bounded, scratch);
    const std::size_t columns = static_cast<std::size_t>((w - tw) / s + 1);
    const bool extra = (w - tw) % s != 0;  // the last column w - tw lies off the stride
    scratch.scores.assign(columns + MAX_LANES, 0.0f);
    scratch.means.assign(columns + MAX_LANES, 0.0);
    scratch.sums.assign(columns, 0);
    scratch.square_sums.assign(columns, 0);
    scratch.alive.assign(columns, 0);

    Row row;
    row.columns = columns;
    row.block.offsets = scratch.offsets.data();
    row.block.values = scratch.values.data();
    row.block.n = scratch.offsets.size();
    row.block.count = static_cast<double>(model.count);
    row.block.means = use_runs ? scratch.means.data() : nullptr;
    row.block.norm = model.norm;
    row.block.scores = scratch.scores.data();

    // The last column w - tw, when it lies off the stride, is scored for all
    // rows at once: the strip of columns w - tw .. w - 1 is transposed, so that
    // its grid rows become consecutive lanes of the same kernel.
    const std::size_t regular_rows = static_cast<std::size_t>((h - th) / s + 1);
    if (extra) {
        const std::uint64_t x0 = w - tw;
        const std::uint64_t phases_t = std::min(s, th);
        const std::size_t stride_t = static_cast<std::size_t>((h + s - 1) / s + MAX_LANES);
        scratch.strip.assign(static_cast<std::size_t>(phases_t * tw) * stride_t, 0.0);
        for (std::uint64_t p = 0; p < phases_t; ++p)
            for (std::uint64_t i = 0; i < tw; ++i) {
                double* dst = scratch.strip.data() + static_cast<std::size_t>(p * tw + i) * stride_t;
                std::size_t q = 0;
                for (std::uint64_t r = p; r < h; r += s) dst[q++] = static_cast<double>(image[r * w + x0 + i]);
            }
        scratch.strip_offsets.clear();
        for (std::uint64_t j = 0; j < th; ++j)  // same pixel order as every other score
            for (std::uint64_t i = 0; i < tw; ++i)
                if (model.mask[j * tw + i])
                    scratch.strip_offsets.push_back(
                        static_cast<std::size_t>(((j % s) * tw + i) * stride_t + j / s));
        scratch.strip_scores.assign(regular_rows + MAX_LANES, 0.0f);
        Row strip = row;
        strip.columns = regular_rows;
        strip.block.base = scratch.strip.data();
        strip.block.offsets = scratch.strip_offsets.data();
        strip.block.means = nullptr;
        strip.block.scores = scratch.strip_scores.data();
        k.row(strip);
    }

    constexpr float REJECTED = -std::numeric_limits<float>::infinity();
    for (std::size_t yi = 0; yi < scratch.ys.size(); ++yi) {
        const std::uint64_t y = scratch.ys[yi];
        if (use_runs) {
            for (std::size_t c = 0; c < columns; ++c) {
                const WindowSums sums = window_sums(scratch, c * s, y, bounded);
                scratch.means[c] = static_cast<double>(sums.sum) / row.block.count;
                scratch.sums[c] = static_cast<std::int64_t>(sums.sum);
                scratch.square_sums[c] = static_cast<std::int64_t>(sums.squares);
            }
        }
        row.block.base = scratch.planes.data() + static_cast<std::size_t>(y) * stride;
        float* grid_row = scratch.grid.data() + yi * nx;

        std::size_t survivors = columns;
        if (bounded) {
            bound_sums_row(k.bound, y, 0, columns, !use_runs, bound);
            survivors = 0;
            for (std::size_t c = 0; c < columns; ++c) {
                const std::int64_t s1 = use_runs ? scratch.sums[c] : bound.s1[c];
                const std::int64_t s2 = use_runs ? scratch.square_sums[c] : bound.s2[c];
                scratch.alive[c] = !provably_below(bound.model, bound.qv[c], s1, s2, level);
                survivors += scratch.alive[c];
            }
        }
        if (survivors > 0) need_rows(y);
        if (survivors * SURVIVOR_SHARE_FOR_WHOLE_ROW > columns) {
            k.row(row);
            std::copy_n(scratch.scores.data(), columns, grid_row);
        } else {
            std::fill_n(grid_row, columns, REJECTED);
            // Survivors are scored a vector of neighbouring columns at a time;
            // the others in that vector come out exact too and are kept.
            Block lanes = row.block;
            for (std::size_t c = 0; c < columns;) {
                if (!scratch.alive[c]) {
                    ++c;
                    continue;
                }
                lanes.base = row.block.base + c;
                lanes.scores = scratch.scores.data() + c;
                if (use_runs) lanes.means = scratch.means.data() + c;
                k.lanes(lanes);
                const std::size_t end = std::min(columns, c + k.width);
                std::copy(scratch.scores.data() + c, scratch.scores.data() + end, grid_row + c);
                c = end;
            }
        }
        if (extra) {
            const std::size_t ri = static_cast<std::size_t>(y / s);
            const bool on_stride = y % s == 0 && ri < regular_rows;
            grid_row[columns] =
                on_stride ? scratch.strip_scores[ri] : score_position_reference(image, w, w - tw, y, model);
        }
    }
}

std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold,
                                   MatchScratch& scratch, MatchKernel kernel) {
    kernel = resolve(kernel);
    const std::uint64_t s = step == 0 ? 1 : step;
    if (kernel == MatchKernel::Scalar || s > MAX_VECTOR_STEP || model.width == 0 || model.height == 0 ||
        !cpu_has(kernel))
        return match_frame_reference(image, w, h, model, step, threshold);

    std::vector<Candidate> out;
    const float level = refine_level(threshold);
    score_grid(image, w, h, model, s, level, scratch, kernel);
    if (scratch.grid.empty()) return out;
    const std::uint64_t tw = model.width, th = model.height;
    const Kernels k = kernels_of(kernel);

    mark_refined_corners(scratch.grid, scratch.xs.size(), scratch.ys.size(), s, level, scratch.refine);
    refine_scores(image, w, h, model, s, threshold, scratch, k);
    const std::size_t fine_w = static_cast<std::size_t>(w - tw + 1);
    auto score_at = [&](std::uint64_t x, std::uint64_t y) { return scratch.fine_scores[y * fine_w + x]; };
    collect_candidates(scratch.grid, scratch.xs, scratch.ys, s, w - tw, h - th, threshold, scratch.refine, score_at,
                       out);
    return out;
}

std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold) {
    MatchScratch scratch;
    return match_frame(image, w, h, model, step, threshold, scratch);
}

// ---- Suppression ---------------------------------------------------------

SuppressionRadii suppression_radii(std::uint64_t tw, std::uint64_t th) {
    auto radius = [](double share, std::uint64_t size) {
        return static_cast<std::uint64_t>(std::max(1.0, std::round(share * static_cast<double>(size))));
    };
    return {radius(0.6, tw), radius(0.8, th)};
}

std::vector<Candidate> suppress(std::vector<Candidate> candidates, std::uint64_t tw, std::uint64_t th) {
    std::vector<Candidate> kept;
    if (candidates.empty()) return kept;
    const auto [rx, ry] = suppression_radii(tw, th);

    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    auto near = [](std::uint64_t a, std::uint64_t b, std::uint64_t r) { return (a > b ? a - b : b - a) <= r; };
    for (const Candidate& c : candidates) {
        const bool dropped = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            return near(c.x, k.x, rx) && near(c.y, k.y, ry);
        });
        if (!dropped) kept.push_back(c);
    }
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return kept;
}

// ---- The worker ----------------------------------------------------------

namespace {

void binarize_in_place(Bytes& image) {
    const std::uint8_t t = otsu_threshold(image);
    for (std::uint8_t& v : image) v = v >= t ? 255 : 0;
}

}  // namespace

Bytes preprocess_frame(Bytes frame, const ScanWorkerContext& ctx) {
    const std::size_t w = static_cast<std::size_t>(ctx.width), h = static_cast<std::size_t>(ctx.height);
    if (ctx.edge) return build_edge_map(frame, w, h, ctx.edge_options);
    if (ctx.rgb) {
        Bytes map = color_distance_map(frame, w * h, ctx.key, ctx.colorTol);
        if (ctx.binarize) binarize_in_place(map);
        return map;
    }
    // The frame is ours: binarising it in place is binarising a copy.
    if (ctx.binarize) binarize_in_place(frame);
    return frame;
}

FrameResult process_frame(FrameMessage message, const ScanWorkerContext& ctx, MatchScratch& scratch) {
    FrameResult result;
    result.frame = message.index;

    const std::uint64_t pixels = ctx.width * ctx.height;
    const std::uint64_t expected = (!ctx.edge && ctx.rgb) ? 3 * pixels : pixels;
    // The reader only sends whole frames; a short one would be read past its end.
    if (message.bytes.size() < expected) return result;

    const Bytes image = preprocess_frame(std::move(message.bytes), ctx);
    const auto candidates =
        match_frame(image, ctx.width, ctx.height, ctx.model, ctx.step, ctx.threshold, scratch);
    const auto kept = suppress(candidates, ctx.model.width, ctx.model.height);

    result.hits.reserve(kept.size());
    for (const Candidate& c : kept) {
        FrameHit hit;
        hit.x = c.x;
        hit.y = c.y;
        hit.score = c.score;
        if (ctx.fingerprint)
            hit.fingerprint = extract_fingerprint(image, static_cast<std::size_t>(ctx.width),
                                                  static_cast<std::size_t>(ctx.height),
                                                  static_cast<std::size_t>(ctx.template_height),
                                                  static_cast<std::size_t>(c.x), static_cast<std::size_t>(c.y));
        result.hits.push_back(std::move(hit));
    }
    return result;
}

void scan_worker(ScanWorkerContext& ctx) {
    MatchScratch scratch;
    while (auto message = ctx.frames.receive()) {
        FrameResult result = process_frame(std::move(*message), ctx, scratch);
        {
            std::lock_guard lock(ctx.results_lock);
            ctx.results.push_back(std::move(result));
        }
        ctx.frames_done.fetch_add(1);
    }
}

}  // namespace vls::detect
