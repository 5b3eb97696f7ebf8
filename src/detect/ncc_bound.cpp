/*
 * Computes a cheap upper bound on the masked normalised cross-correlation, so that grid positions
 * that cannot reach a level can be skipped. prepare_bound_model quantises the template to small
 * integer weights plus a residual, and lays out the mask as column pairs that point into one plane
 * per stride phase. build_bound_planes packs each frame's pixels into those planes, two
 * neighbouring columns per 32-bit word. bound_sums_row runs an SSE2, AVX2 or AVX-512 kernel over
 * one grid row, giving per grid column the weighted sum and, when asked, the pixel and square
 * sums. provably_below turns those sums into the bound and compares it with the level. The calls
 * must come in that order and share one BoundScratch: prepare for a model, step and image size,
 * build for each frame, then the row sums and tests.
 */
#include "detect/ncc_bound.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace vls::detect {

namespace {

// With 16 lanes and 2 groups, the last pass of a row can store up to 32 lanes past its last real
// column, which is why the output and plane rows carry PAD extra entries.
constexpr std::size_t WIDEST = 16;  // lanes of the widest pair kernel
constexpr int GROUPS = 2;           // lane groups per pass over the pairs, on long rows
// Grid columns read past a row's end by the last pass of the widest kernel.
constexpr std::size_t PAD = WIDEST * GROUPS + 2;
// Largest weight: |q| * 255 and the pair sums stay far inside 16 and 32 bits.
constexpr double Q_MAX = 127.0;
// S2 = sum of v^2 <= 65025 * n must fit a 32-bit lane.
constexpr std::int64_t MOST_PIXELS = 33025;

// The low half holds the value for template column i and the high half the value for column i + 1,
// matching the plane words (pixel c low, pixel c + 1 high). madd_epi16 then multiplies each half
// by its own weight and adds the two products. Truncating to 16 bits keeps negative weights as
// two's complement, which madd reads as signed.
std::uint32_t pack(std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16);
}

}  // namespace

// Resets the scratch and fills it for one template, stride and image size. Each later
// build_bound_planes call must use the same width, height, template width and stride.
void prepare_bound_model(const TemplateModel& model, std::uint64_t step, std::uint64_t image_height,
                         std::uint64_t image_width, BoundScratch& sc) {
    const std::uint64_t tw = model.width, th = model.height, s = std::max<std::uint64_t>(step, 1);
    BoundModel& b = sc.model;
    b = BoundModel{};
    sc.pairs.clear();
    sc.q.clear();
    sc.m.clear();
    sc.mm.clear();
    b.count = static_cast<std::int64_t>(model.count);
    b.norm = static_cast<double>(model.norm);
    // With at most 33025 masked pixels, the sum of squares is at most 33025 * 65025 = 2147450625,
    // just under 2^31. The weighted sum is at most 33025 * 127 * 255, about 1.07e9. An empty or
    // oversized mask, or a norm that is zero, negative, NaN or infinite, returns before usable is
    // set.
    if (b.count <= 0 || b.count > MOST_PIXELS || !(b.norm > 0) || !std::isfinite(b.norm)) return;

    // most is the largest |t| over masked pixels. A non-finite template value also leaves the
    // bound unusable.
    double most = 0;
    for (std::size_t i = 0; i < model.mask.size(); ++i)
        if (model.mask[i]) {
            const double t = static_cast<double>(model.values[i]);
            if (!std::isfinite(t)) return;
            most = std::max(most, std::fabs(t));
        }
    // The largest |t| maps to weight 127. For example, most = 2.54 gives delta = 0.02, and t =
    // -1.0 gets q = -50.
    b.delta = most / Q_MAX;
    // Unmasked pixels, the column past the template's right edge (the second half of an odd
    // width's last pair) and an all-zero template (delta 0) all get weight 0.
    auto weight = [&](std::uint64_t j, std::uint64_t i) -> std::int32_t {
        if (i >= tw || !model.mask[j * tw + i] || b.delta == 0) return 0;
        return static_cast<std::int32_t>(std::lround(static_cast<double>(model.values[j * tw + i]) / b.delta));
    };
    // Splits each masked t into delta * q + r. rr accumulates the squared residual that the
    // integer sums cannot see, and q_sum holds the sum of the weights needed to subtract the
    // window mean.
    double rr = 0;
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; ++i)
            if (model.mask[j * tw + i]) {
                const std::int32_t q = weight(j, i);
                const double r = static_cast<double>(model.values[j * tw + i]) - b.delta * q;
                rr += r * r;
                b.q_sum += q;
            }
    // Rounded up a little: the slack of provably_below covers far more.
    b.residual = std::sqrt(rr) * (1.0 + 1e-9);

    // Planes hold one phase of the stride each; only the phases that start a
    // pair (even template columns) are made.
    std::vector<std::size_t> plane_of(static_cast<std::size_t>(s), SIZE_MAX);
    // A plane number goes to each stride phase in the order that even template columns first reach
    // it. build_bound_planes walks the columns in the same order, so the two functions agree on
    // which plane holds which phase.
    std::size_t planes = 0;
    for (std::uint64_t i = 0; i < tw; i += 2) {
        std::size_t& slot = plane_of[static_cast<std::size_t>(i % s)];
        if (slot == SIZE_MAX) slot = planes++;
    }
    // Each plane row holds one entry per stride-th image column, plus the PAD zeros read by the
    // widest kernel's last pass.
    sc.plane_stride = static_cast<std::size_t>((image_width + s - 1) / s) + PAD;
    for (std::uint64_t j = 0; j < th; ++j)
        for (std::uint64_t i = 0; i < tw; i += 2) {
            const bool m0 = model.mask[j * tw + i] != 0;
            const bool m1 = i + 1 < tw && model.mask[j * tw + i + 1] != 0;
            if (!m0 && !m1) continue;
            const std::size_t plane = plane_of[static_cast<std::size_t>(i % s)];
            // For grid column g, the pixel at template column i lies at image column g*s + i. In
            // the plane of phase i % s, that is entry g + i / s, so the stored offset plus g lands
            // on it.
            sc.pairs.push_back({(plane * static_cast<std::size_t>(image_height) + static_cast<std::size_t>(j)) *
                                    sc.plane_stride +
                                static_cast<std::size_t>(i / s)});
            // The three packed words per pair are the weights, the mask as multipliers 1/0 for the
            // pixel sum, and the mask as 0xffff/0 for AND-ing the pixels before squaring them.
            sc.q.push_back(pack(weight(j, i), weight(j, i + 1)));
            sc.m.push_back(pack(m0, m1));
            sc.mm.push_back(pack(m0 ? 0xffff : 0, m1 ? 0xffff : 0));
        }
    // Left unfilled here; build_bound_planes writes every element of each made plane.
    sc.planes.resize(planes * static_cast<std::size_t>(image_height) * sc.plane_stride);
    b.usable = true;
}

// Fills the planes for one frame. Word k of a plane row of phase p holds pixel p + k*s in the low
// half and the pixel one column to its right in the high half, or 0 at the image's right edge.
void build_bound_planes(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, std::uint64_t step,
                        std::uint64_t tw, BoundScratch& sc) {
    const std::uint64_t s = std::max<std::uint64_t>(step, 1);
    std::size_t plane = 0;
    std::vector<bool> made(static_cast<std::size_t>(s), false);
    for (std::uint64_t i = 0; i < tw; i += 2) {
        const std::uint64_t p = i % s;
        if (made[static_cast<std::size_t>(p)]) continue;
        made[static_cast<std::size_t>(p)] = true;
        for (std::uint64_t r = 0; r < h; ++r) {
            const std::uint8_t* src = image.data() + r * w;
            std::uint32_t* dst = sc.planes.data() + (plane * static_cast<std::size_t>(h) + r) * sc.plane_stride;
            std::size_t k = 0;
            for (std::uint64_t c = p; c < w; c += s, ++k) {
                const std::uint32_t second = c + 1 < w ? src[c + 1] : 0;
                dst[k] = src[c] | (second << 16);
            }
            // Zeroes the tail, so loads past the row's last entry read pixels of 0 and add nothing
            // to the sums.
            std::fill(dst + k, dst + sc.plane_stride, 0u);
        }
        ++plane;
    }
}

namespace {

// For each block of L * GROUPS grid columns, every pair is accumulated into registers before one
// store. madd gives q_lo*v_lo + q_hi*v_hi for the weighted sum, m-weighted pixels for S1, and v
// times (v AND mm) for S2. The AVX2 and AVX-512 versions below do the same with wider lanes.
template <bool WithSums, int GROUPS>
void pair_sums_sse2(const std::uint32_t* base, const BoundScratch& sc, std::size_t columns, std::int32_t* qv,
                    std::int32_t* s1, std::int32_t* s2) {
    constexpr std::size_t L = 4;
    const std::size_t np = sc.pairs.size();
    for (std::size_t k = 0; k < columns; k += L * GROUPS) {
        __m128i aq[GROUPS], a1[GROUPS], a2[GROUPS];
        for (int g = 0; g < GROUPS; ++g) aq[g] = a1[g] = a2[g] = _mm_setzero_si128();
        for (std::size_t e = 0; e < np; ++e) {
            const std::uint32_t* p = base + sc.pairs[e].offset + k;
            const __m128i wq = _mm_set1_epi32(static_cast<int>(sc.q[e]));
            __m128i wm, wmm;
            if constexpr (WithSums) {
                wm = _mm_set1_epi32(static_cast<int>(sc.m[e]));
                wmm = _mm_set1_epi32(static_cast<int>(sc.mm[e]));
            }
            for (int g = 0; g < GROUPS; ++g) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + g * L));
                aq[g] = _mm_add_epi32(aq[g], _mm_madd_epi16(v, wq));
                if constexpr (WithSums) {
                    a1[g] = _mm_add_epi32(a1[g], _mm_madd_epi16(v, wm));
                    a2[g] = _mm_add_epi32(a2[g], _mm_madd_epi16(v, _mm_and_si128(v, wmm)));
                }
            }
        }
        for (int g = 0; g < GROUPS; ++g) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(qv + k + g * L), aq[g]);
            if constexpr (WithSums) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(s1 + k + g * L), a1[g]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(s2 + k + g * L), a2[g]);
            }
        }
    }
}

template <bool WithSums, int GROUPS>
__attribute__((target("avx2"))) void pair_sums_avx2(const std::uint32_t* base, const BoundScratch& sc,
                                                    std::size_t columns, std::int32_t* qv, std::int32_t* s1,
                                                    std::int32_t* s2) {
    constexpr std::size_t L = 8;
    const std::size_t np = sc.pairs.size();
    for (std::size_t k = 0; k < columns; k += L * GROUPS) {
        __m256i aq[GROUPS], a1[GROUPS], a2[GROUPS];
        for (int g = 0; g < GROUPS; ++g) aq[g] = a1[g] = a2[g] = _mm256_setzero_si256();
        for (std::size_t e = 0; e < np; ++e) {
            const std::uint32_t* p = base + sc.pairs[e].offset + k;
            const __m256i wq = _mm256_set1_epi32(static_cast<int>(sc.q[e]));
            __m256i wm, wmm;
            if constexpr (WithSums) {
                wm = _mm256_set1_epi32(static_cast<int>(sc.m[e]));
                wmm = _mm256_set1_epi32(static_cast<int>(sc.mm[e]));
            }
            for (int g = 0; g < GROUPS; ++g) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g * L));
                aq[g] = _mm256_add_epi32(aq[g], _mm256_madd_epi16(v, wq));
                if constexpr (WithSums) {
                    a1[g] = _mm256_add_epi32(a1[g], _mm256_madd_epi16(v, wm));
                    a2[g] = _mm256_add_epi32(a2[g], _mm256_madd_epi16(v, _mm256_and_si256(v, wmm)));
                }
            }
        }
        for (int g = 0; g < GROUPS; ++g) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qv + k + g * L), aq[g]);
            if constexpr (WithSums) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1 + k + g * L), a1[g]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(s2 + k + g * L), a2[g]);
            }
        }
    }
}

template <bool WithSums, int GROUPS>
__attribute__((target("avx512f,avx512bw"))) void pair_sums_avx512(const std::uint32_t* base, const BoundScratch& sc,
                                                                  std::size_t columns, std::int32_t* qv,
                                                                  std::int32_t* s1, std::int32_t* s2) {
    constexpr std::size_t L = 16;
    const std::size_t np = sc.pairs.size();
    for (std::size_t k = 0; k < columns; k += L * GROUPS) {
        __m512i aq[GROUPS], a1[GROUPS], a2[GROUPS];
        for (int g = 0; g < GROUPS; ++g) aq[g] = a1[g] = a2[g] = _mm512_setzero_si512();
        for (std::size_t e = 0; e < np; ++e) {
            const std::uint32_t* p = base + sc.pairs[e].offset + k;
            const __m512i wq = _mm512_set1_epi32(static_cast<int>(sc.q[e]));
            __m512i wm, wmm;
            if constexpr (WithSums) {
                wm = _mm512_set1_epi32(static_cast<int>(sc.m[e]));
                wmm = _mm512_set1_epi32(static_cast<int>(sc.mm[e]));
            }
            for (int g = 0; g < GROUPS; ++g) {
                const __m512i v = _mm512_loadu_si512(p + g * L);
                aq[g] = _mm512_add_epi32(aq[g], _mm512_madd_epi16(v, wq));
                if constexpr (WithSums) {
                    a1[g] = _mm512_add_epi32(a1[g], _mm512_madd_epi16(v, wm));
                    a2[g] = _mm512_add_epi32(a2[g], _mm512_madd_epi16(v, _mm512_and_si512(v, wmm)));
                }
            }
        }
        for (int g = 0; g < GROUPS; ++g) {
            _mm512_storeu_si512(qv + k + g * L, aq[g]);
            if constexpr (WithSums) {
                _mm512_storeu_si512(s1 + k + g * L, a1[g]);
                _mm512_storeu_si512(s2 + k + g * L, a2[g]);
            }
        }
    }
}

}  // namespace

// Queries the running CPU. The SSE2 kernel is always reported as supported.
bool bound_kernel_supported(BoundKernel kernel) {
    switch (kernel) {
        case BoundKernel::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        case BoundKernel::Avx2: return __builtin_cpu_supports("avx2");
        default: return true;
    }
}

// Writes qv, and when with_sums is set also s1 and s2, for grid columns first through first +
// columns - 1 of the window row whose top image row is y. Without with_sums, s1 and s2 are not
// written.
void bound_sums_row(BoundKernel kernel, std::uint64_t y, std::size_t first, std::size_t columns, bool with_sums,
                    BoundScratch& sc) {
    // The kernels store whole vectors up to L * GROUPS entries past columns, so the outputs grow
    // to columns + PAD.
    const std::size_t room = columns + PAD;
    if (sc.qv.size() < room) {
        sc.qv.resize(room);
        sc.s1.resize(room);
        sc.s2.resize(room);
    }
    const std::uint32_t* base = sc.planes.data() + static_cast<std::size_t>(y) * sc.plane_stride + first;
    std::int32_t *qv = sc.qv.data(), *s1 = sc.s1.data(), *s2 = sc.s2.data();
    const std::size_t lanes = kernel == BoundKernel::Avx512 ? 16 : kernel == BoundKernel::Avx2 ? 8 : 4;
    // Two lane groups per pass only pay off when the row is longer than one vector; otherwise one
    // group keeps the overshoot small.
    const bool long_row = columns > lanes;
#define VLS_PAIR_SUMS(fn)                                              \
    do {                                                               \
        if (with_sums && long_row) fn<true, GROUPS>(base, sc, columns, qv, s1, s2);        \
        else if (with_sums) fn<true, 1>(base, sc, columns, qv, s1, s2);                    \
        else if (long_row) fn<false, GROUPS>(base, sc, columns, qv, s1, s2);               \
        else fn<false, 1>(base, sc, columns, qv, s1, s2);                                  \
    } while (0)
    switch (kernel) {
        case BoundKernel::Avx512: VLS_PAIR_SUMS(pair_sums_avx512); break;
        case BoundKernel::Avx2: VLS_PAIR_SUMS(pair_sums_avx2); break;
        default: VLS_PAIR_SUMS(pair_sums_sse2); break;
    }
#undef VLS_PAIR_SUMS
}

// The score is taken as Σ t(v − mean) / (norm · ‖v − mean‖). The quantised part delta·q is exact
// from the integer sums: delta · (n·qv − s1·q_sum) / sqrt(n · spread). By Cauchy–Schwarz, the
// residual part adds at most ‖r‖. True means the score is certainly below level.
bool provably_below(const BoundModel& b, std::int64_t qv, std::int64_t s1, std::int64_t s2, float level) {
    const double lv = static_cast<double>(level);
    const std::int64_t n = b.count;
    const std::int64_t spread = n * s2 - s1 * s1;  // n^2 * the window's variance over the mask; exact
    if (spread <= 0) return 0.0 < lv;               // a flat window scores exactly 0
    // Every product fits int64: n * qv is at most about 3.5e13.
    const double excess = static_cast<double>(n * qv - s1 * b.q_sum);
    const double bound =
        (b.delta * excess / std::sqrt(static_cast<double>(n) * static_cast<double>(spread)) + b.residual) / b.norm;
    // A relative margin of 1e-6 absorbs the rounding of this double formula, so a position whose
    // exact score reaches the level is never reported as below.
    const double slack = 1e-6 * std::max(1.0, std::fabs(lv));
    return bound + slack < lv;
}

}  // namespace vls::detect
