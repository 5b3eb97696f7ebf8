#include "detect/ncc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "detect/color.hpp"
#include "detect/filters.hpp"
#include "detect/fingerprint.hpp"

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

std::size_t lanes_of(MatchKernel kernel) {
    switch (kernel) {
        case MatchKernel::Avx512: return 8;
        case MatchKernel::Avx2: return 4;
        default: return 2;
    }
}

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

std::vector<Candidate> match_frame_reference(std::span<const std::uint8_t> image, std::uint64_t w,
                                             std::uint64_t h, const TemplateModel& model, std::uint64_t step,
                                             float threshold) {
    std::vector<Candidate> out;
    if (!model_is_whole(model) || image.size() / std::max<std::uint64_t>(w, 1) < h) return out;
    const auto xs = grid_positions(w, model.width, step);
    const auto ys = grid_positions(h, model.height, step);
    if (xs.empty() || ys.empty()) return out;
    for (std::uint64_t y : ys)
        for (std::uint64_t x : xs) {
            const float score = score_position_reference(image, w, x, y, model);
            if (threshold <= score) out.push_back({x, y, score});
        }
    return out;
}

std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold,
                                   MatchScratch& scratch, MatchKernel kernel) {
    kernel = resolve(kernel);
    const std::uint64_t tw = model.width, th = model.height;
    const std::uint64_t s = step == 0 ? 1 : step;
    if (kernel == MatchKernel::Scalar || s > MAX_VECTOR_STEP || tw == 0 || th == 0 || !cpu_has(kernel))
        return match_frame_reference(image, w, h, model, step, threshold);

    std::vector<Candidate> out;
    if (!model_is_whole(model) || image.size() / std::max<std::uint64_t>(w, 1) < h) return out;
    if (w < tw || h < th) return out;

    // Phase planes: plane p holds the columns p, p + s, p + 2s, ... of every
    // row as doubles, so the pixel (x + i) for the grid columns x = k * s of
    // one row lies at consecutive k, ready for a vector load.
    const std::uint64_t phases = std::min(s, tw);
    const std::size_t stride = static_cast<std::size_t>((w + s - 1) / s + MAX_LANES);
    scratch.planes.assign(static_cast<std::size_t>(phases * h) * stride, 0.0);
    for (std::uint64_t p = 0; p < phases; ++p)
        for (std::uint64_t r = 0; r < h; ++r) {
            const std::uint8_t* src = image.data() + r * w;
            double* dst = scratch.planes.data() + static_cast<std::size_t>(p * h + r) * stride;
            std::size_t q = 0;
            for (std::uint64_t c = p; c < w; c += s) dst[q++] = static_cast<double>(src[c]);
        }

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

    // The window mean is a sum of bytes, exact in any order. When the mask is
    // made of few long runs (all pixels, say), prefix sums along the rows give
    // it in two reads per run instead of one per pixel.
    const std::size_t lanes = lanes_of(kernel);
    const bool use_runs = scratch.runs.size() * lanes < scratch.offsets.size() && w < (std::uint64_t{1} << 24);
    const std::size_t row_len = static_cast<std::size_t>(w + 1);
    if (use_runs) {
        scratch.prefix.resize(static_cast<std::size_t>(h) * row_len);
        for (std::uint64_t r = 0; r < h; ++r) {
            const std::uint8_t* src = image.data() + r * w;
            std::uint32_t* dst = scratch.prefix.data() + r * row_len;
            std::uint32_t acc = 0;
            dst[0] = 0;
            for (std::uint64_t c = 0; c < w; ++c) dst[c + 1] = acc += src[c];
        }
    }

    const std::size_t columns = static_cast<std::size_t>((w - tw) / s + 1);
    const bool extra = (w - tw) % s != 0;  // the last column w - tw lies off the stride
    scratch.scores.assign(columns + MAX_LANES, 0.0f);
    scratch.means.assign(columns + MAX_LANES, 0.0);
    scratch.ys = grid_positions(h, th, s);

    Row row;
    row.columns = columns;
    row.block.offsets = scratch.offsets.data();
    row.block.values = scratch.values.data();
    row.block.n = scratch.offsets.size();
    row.block.count = static_cast<double>(model.count);
    row.block.means = use_runs ? scratch.means.data() : nullptr;
    row.block.norm = model.norm;
    row.block.scores = scratch.scores.data();

    void (*score_row_fn)(const Row&) = kernel == MatchKernel::Avx512 ? score_row_avx512
                                       : kernel == MatchKernel::Avx2 ? score_row_avx2
                                                                     : score_row_portable;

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
        score_row_fn(strip);
    }

    for (std::uint64_t y : scratch.ys) {
        if (use_runs) {
            for (std::size_t k = 0; k < columns; ++k) {
                const std::size_t x = k * s;
                std::uint64_t sum = 0;
                for (const MaskRun& run : scratch.runs) {
                    const std::uint32_t* line = scratch.prefix.data() + (y + run.row) * row_len + x;
                    sum += line[run.end] - line[run.begin];
                }
                scratch.means[k] = static_cast<double>(sum) / row.block.count;
            }
        }
        row.block.base = scratch.planes.data() + static_cast<std::size_t>(y) * stride;
        score_row_fn(row);
        for (std::size_t k = 0; k < columns; ++k) {
            const float score = scratch.scores[k];
            if (threshold <= score) out.push_back({k * s, y, score});
        }
        if (extra) {
            const std::size_t yi = static_cast<std::size_t>(y / s);
            const bool on_stride = y % s == 0 && yi < regular_rows;
            const float score = on_stride ? scratch.strip_scores[yi] : score_position_reference(image, w, w - tw, y, model);
            if (threshold <= score) out.push_back({w - tw, y, score});
        }
    }
    return out;
}

std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold) {
    MatchScratch scratch;
    return match_frame(image, w, h, model, step, threshold, scratch);
}

// ---- Suppression ---------------------------------------------------------

std::vector<Candidate> suppress(std::vector<Candidate> candidates, std::uint64_t tw, std::uint64_t th) {
    std::vector<Candidate> kept;
    if (candidates.empty()) return kept;
    const std::uint64_t rx = static_cast<std::uint64_t>(std::max(1.0, std::round(0.6 * static_cast<double>(tw))));
    const std::uint64_t ry = static_cast<std::uint64_t>(std::max(1.0, std::round(0.8 * static_cast<double>(th))));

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
