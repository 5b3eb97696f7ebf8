#include "detect/filters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vls::detect {
namespace {

// Denoise weights; indexed from the window's first row and column, so at the
// image border the kernel is not re-centred on the pixel.
constexpr std::uint32_t DENOISE_KERNEL[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};

// Number of histogram bins of the percentile normalisation: one per stored
// magnitude 0 ... EDGE_MAG_CAP.
constexpr std::size_t MAG_BINS = EDGE_MAG_CAP + 1;

// Round half away from zero for a single-precision value, clamped to a byte.
// NaN (only reachable with an infinite sharpen amount on a flat spot) gives 0.
inline std::uint8_t round_clamp_byte(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    const int whole = static_cast<int>(x);  // x in (0, 255): truncation is floor
    const float frac = x - static_cast<float>(whole);  // exact at this magnitude
    return static_cast<std::uint8_t>(whole + (frac >= 0.5f ? 1 : 0));
}

// Squared Sobel gradient of an interior pixel; `up`, `mid`, `dn` point at the
// pixel's column in the rows above, at and below it.
inline std::int32_t sobel_sq(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* dn) {
    const std::int32_t gx = (up[1] + 2 * mid[1] + dn[1]) - (up[-1] + 2 * mid[-1] + dn[-1]);
    const std::int32_t gy = (dn[-1] + 2 * dn[0] + dn[1]) - (up[-1] + 2 * up[0] + up[1]);
    return gx * gx + gy * gy;
}

// floor(sqrt(s)) for 0 <= s < 2^31. The double square root of an integer is
// never close enough to the next integer to round up to it, so truncation is exact.
inline std::uint32_t isqrt_floor(std::int32_t s) {
    return static_cast<std::uint32_t>(std::sqrt(static_cast<double>(s)));
}

// sqrt(s) rounded half away from zero. sqrt(s) is never exactly k + 0.5 for an
// integer s, and it reaches k + 0.5 exactly when s > k*k + k.
inline std::uint32_t isqrt_round(std::int32_t s) {
    const std::uint32_t k = isqrt_floor(s);
    const std::uint64_t kk = static_cast<std::uint64_t>(k) * k + k;
    return k + (static_cast<std::uint64_t>(s) > kk ? 1u : 0u);
}

// ---- Vector lanes. Every lane computes exactly what the scalar code computes
// for its pixel; the scalar code handles whatever the lanes leave over, so
// results never depend on the processor.
#if defined(__x86_64__) || defined(__i386__)

typedef std::int32_t i32x8 __attribute__((vector_size(32)));
typedef std::uint8_t u8x8 __attribute__((vector_size(8)));
typedef double f64x8 __attribute__((vector_size(64)));
typedef float f32x8 __attribute__((vector_size(32)));

// Eight bytes widened to 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline i32x8 load_widened(const std::uint8_t* p) {
    return reinterpret_cast<i32x8>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Eight lanes holding 0 ... 65535 narrowed to 16 bits, in lane order.
__attribute__((target("avx2"), always_inline)) inline __m128i narrow_u16(i32x8 v) {
    const __m256i x = reinterpret_cast<__m256i>(v);
    return _mm_packus_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

// Eight lanes holding 0 ... 255 stored as eight bytes.
__attribute__((target("avx2"), always_inline)) inline void store_bytes(i32x8 v, std::uint8_t* out) {
    const __m128i w = narrow_u16(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w, w));
}

// Denoise of a row's interior pixels eight at a time in AVX2 lanes, from x = 1
// while eight pixels fit before the last column; answers where it stopped.
// Each lane does exactly the integer sums of the scalar path: weights stay
// below 2^19 and weighted sums below 2^28, so signed 32-bit lanes hold them,
// and the quotient of two integers below 2^32 truncated from double precision
// is the integer quotient (it never rounds up to an integer it does not reach).
__attribute__((target("avx2"))) std::size_t denoise_row_avx2(const std::uint8_t* up, const std::uint8_t* mid,
                                                             const std::uint8_t* dn, std::size_t w,
                                                             std::uint32_t j_tol, std::uint8_t* out) {
    const std::uint8_t* rows[3] = {up, mid, dn};
    const std::int32_t jp1 = static_cast<std::int32_t>(j_tol) + 1;
    std::size_t x = 1;
    for (; x + 8 < w; x += 8) {
        const i32x8 centre = load_widened(mid + x);
        i32x8 sw = {}, swv = {};
#pragma GCC unroll 3
        for (int r = 0; r < 3; ++r) {
#pragma GCC unroll 3
            for (int dx = 0; dx < 3; ++dx) {
                const i32x8 v = load_widened(rows[r] + x - 1 + dx);
                i32x8 diff = v - centre;
                const i32x8 sign = diff >> 31;
                diff = (diff ^ sign) - sign;
                i32x8 t = jp1 - diff;
                t &= ~(t >> 31);  // beyond the tolerance: weight 0
                const i32x8 wt = t * t * static_cast<std::int32_t>(DENOISE_KERNEL[r][dx]);
                sw += wt;
                swv += wt * v;
            }
        }
        const f64x8 num = __builtin_convertvector(swv + (sw >> 1), f64x8);
        const f64x8 den = __builtin_convertvector(sw, f64x8);
        store_bytes(__builtin_convertvector(num / den, i32x8), out + x);
    }
    return x;
}

// The sharpen loop eight pixels at a time in AVX2 lanes, with the rounding of
// round_clamp_byte written branch-free; answers how many pixels it did.
__attribute__((target("avx2"))) std::size_t sharpen_avx2(const std::uint8_t* in, const std::uint8_t* blurred,
                                                         std::size_t n, float amount, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const i32x8 si = load_widened(in + i);
        const i32x8 bi = load_widened(blurred + i);
        f32x8 x = __builtin_convertvector(si - bi, f32x8) * amount + __builtin_convertvector(si, f32x8);
        x = x > 0.0f ? x : 0.0f;  // also NaN
        x = x < 255.0f ? x : 255.0f;
        const i32x8 whole = __builtin_convertvector(x, i32x8);
        const f32x8 frac = x - __builtin_convertvector(whole, f32x8);
        const i32x8 r = whole - (frac >= 0.5f);  // a true comparison is -1
        store_bytes(r, out + i);
    }
    return i;
}

// Squared Sobel gradients of the eight interior pixels starting at x, and
// their integer square roots. sq < 2^22 converts to single precision exactly,
// and the single-precision root of such an integer truncates to its integer
// root: below 2^11 the root of a non-square lies further from the next
// integer than half an ulp.
__attribute__((target("avx2"), always_inline)) inline void sobel_lanes(const std::uint8_t* up, const std::uint8_t* mid,
                                                                        const std::uint8_t* dn, std::size_t x,
                                                                        i32x8& sq, i32x8& root) {
    const i32x8 ul = load_widened(up + x - 1), uc = load_widened(up + x), ur = load_widened(up + x + 1);
    const i32x8 ml = load_widened(mid + x - 1), mr = load_widened(mid + x + 1);
    const i32x8 dl = load_widened(dn + x - 1), dc = load_widened(dn + x), dr = load_widened(dn + x + 1);
    const i32x8 gx = (ur + 2 * mr + dr) - (ul + 2 * ml + dl);
    const i32x8 gy = (dl + 2 * dc + dr) - (ul + 2 * uc + ur);
    sq = gx * gx + gy * gy;
    root = __builtin_convertvector(_mm256_sqrt_ps(__builtin_convertvector(sq, f32x8)), i32x8);
}

// Rounded, capped Sobel magnitudes of a row's interior eight at a time in
// AVX2 lanes, as isqrt_round does them one by one; answers where it stopped.
__attribute__((target("avx2"))) std::size_t rounded_magnitudes_avx2(const std::uint8_t* up, const std::uint8_t* mid,
                                                                    const std::uint8_t* dn, std::size_t w,
                                                                    std::uint16_t* m) {
    std::size_t x = 1;
    for (; x + 8 < w; x += 8) {
        i32x8 sq, k;
        sobel_lanes(up, mid, dn, x, sq, k);
        i32x8 v = k - (sq > k * k + k);  // a true comparison is -1
        v = v < static_cast<std::int32_t>(EDGE_MAG_CAP) ? v : static_cast<std::int32_t>(EDGE_MAG_CAP);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + x), narrow_u16(v));
    }
    return x;
}

// Truncated Sobel magnitudes capped at 255, eight at a time; answers where it stopped.
__attribute__((target("avx2"))) std::size_t truncated_magnitudes_avx2(const std::uint8_t* up, const std::uint8_t* mid,
                                                                      const std::uint8_t* dn, std::size_t w,
                                                                      std::uint8_t* o) {
    std::size_t x = 1;
    for (; x + 8 < w; x += 8) {
        i32x8 sq, k;
        sobel_lanes(up, mid, dn, x, sq, k);
        store_bytes(k < 255 ? k : 255, o + x);
    }
    return x;
}

// The 3x3 mean of the interior pixels of a row that has rows above and below,
// eight at a time; answers where it stopped. The quotient of a sum below 2^12
// by 9, truncated from single precision, is the integer quotient.
__attribute__((target("avx2"))) std::size_t blur_row_avx2(const std::uint8_t* up, const std::uint8_t* mid,
                                                          const std::uint8_t* dn, std::size_t w, std::uint8_t* o) {
    std::size_t x = 1;
    for (; x + 8 < w; x += 8) {
        const i32x8 sum = load_widened(up + x - 1) + load_widened(up + x) + load_widened(up + x + 1) +
                          load_widened(mid + x - 1) + load_widened(mid + x) + load_widened(mid + x + 1) +
                          load_widened(dn + x - 1) + load_widened(dn + x) + load_widened(dn + x + 1);
        const f32x8 mean = __builtin_convertvector(sum, f32x8) / 9.0f;
        store_bytes(__builtin_convertvector(mean, i32x8), o + x);
    }
    return x;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#else

bool have_avx2() { return false; }
std::size_t denoise_row_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint32_t,
                             std::uint8_t*) {
    return 1;
}
std::size_t sharpen_avx2(const std::uint8_t*, const std::uint8_t*, std::size_t, float, std::uint8_t*) { return 0; }
std::size_t rounded_magnitudes_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                    std::uint16_t*) {
    return 1;
}
std::size_t truncated_magnitudes_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                      std::uint8_t*) {
    return 1;
}
std::size_t blur_row_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                          std::uint8_t*) {
    return 1;
}

#endif

// 3x3 mean with a window shrunk at the border; needs w >= 3 and h >= 3.
void blur_into(const std::uint8_t* in, std::size_t w, std::size_t h, std::uint8_t* out, std::uint16_t* colsum) {
    const bool vector_rows = have_avx2();
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t y0 = y == 0 ? 0 : y - 1;
        const std::size_t y1 = y + 1 < h ? y + 1 : h - 1;
        const std::uint32_t rows = static_cast<std::uint32_t>(y1 - y0 + 1);
        const std::uint8_t* r0 = in + y0 * w;
        const std::uint8_t* r1 = in + (y0 + 1) * w;
        if (rows == 3) {
            const std::uint8_t* r2 = in + y1 * w;
            for (std::size_t x = 0; x < w; ++x)
                colsum[x] = static_cast<std::uint16_t>(r0[x] + r1[x] + r2[x]);
        } else {
            for (std::size_t x = 0; x < w; ++x) colsum[x] = static_cast<std::uint16_t>(r0[x] + r1[x]);
        }
        std::uint8_t* o = out + y * w;
        const std::uint32_t edge_count = rows * 2;
        o[0] = static_cast<std::uint8_t>((colsum[0] + colsum[1]) / edge_count);
        o[w - 1] = static_cast<std::uint8_t>((colsum[w - 2] + colsum[w - 1]) / edge_count);
        if (rows == 3) {
            std::size_t x = vector_rows ? blur_row_avx2(r0, r1, in + y1 * w, w, o) : 1;
            for (; x + 1 < w; ++x)
                o[x] = static_cast<std::uint8_t>(
                    static_cast<std::uint32_t>(colsum[x - 1] + colsum[x] + colsum[x + 1]) / 9u);
        } else {
            for (std::size_t x = 1; x + 1 < w; ++x)
                o[x] = static_cast<std::uint8_t>(
                    static_cast<std::uint32_t>(colsum[x - 1] + colsum[x] + colsum[x + 1]) / 6u);
        }
    }
}


// Weighted mean of the window pixels within J of the centre; needs w >= 3, h >= 3.
void denoise_into(const std::uint8_t* in, std::size_t w, std::size_t h, std::uint32_t j_tol, std::uint8_t* out) {
    // closeness[d] = (J - d + 1)^2 for d <= J, else 0.
    std::array<std::uint32_t, 256> closeness{};
    for (std::uint32_t d = 0; d < 256; ++d) {
        if (d <= j_tol) {
            const std::uint32_t c = j_tol - d + 1;
            closeness[d] = c * c;
        }
    }
    auto general = [&](std::size_t x, std::size_t y) {
        const std::size_t y0 = y == 0 ? 0 : y - 1;
        const std::size_t y1 = y + 1 < h ? y + 1 : h - 1;
        const std::size_t x0 = x == 0 ? 0 : x - 1;
        const std::size_t x1 = x + 1 < w ? x + 1 : w - 1;
        const int c = in[y * w + x];
        std::uint32_t sw = 0, swv = 0;
        for (std::size_t yy = y0; yy <= y1; ++yy) {
            for (std::size_t xx = x0; xx <= x1; ++xx) {
                const int v = in[yy * w + xx];
                const std::uint32_t wt = closeness[static_cast<std::size_t>(std::abs(v - c))] *
                                         DENOISE_KERNEL[yy - y0][xx - x0];
                sw += wt;
                swv += wt * static_cast<std::uint32_t>(v);
            }
        }
        out[y * w + x] = static_cast<std::uint8_t>((swv + sw / 2) / sw);
    };
    for (std::size_t x = 0; x < w; ++x) {
        general(x, 0);
        general(x, h - 1);
    }
    const bool vector_rows = have_avx2();
    for (std::size_t y = 1; y + 1 < h; ++y) {
        general(0, y);
        general(w - 1, y);
        const std::uint8_t* up = in + (y - 1) * w;
        const std::uint8_t* mid = in + y * w;
        const std::uint8_t* dn = in + (y + 1) * w;
        std::uint8_t* o = out + y * w;
        std::size_t x = vector_rows ? denoise_row_avx2(up, mid, dn, w, j_tol, o) : 1;
        for (; x + 1 < w; ++x) {
            const int c = mid[x];
            std::uint32_t sw = 0, swv = 0;
            auto add = [&](int v, std::uint32_t k) {
                const std::uint32_t wt = closeness[static_cast<std::size_t>(std::abs(v - c))] * k;
                sw += wt;
                swv += wt * static_cast<std::uint32_t>(v);
            };
            add(up[x - 1], 1);
            add(up[x], 2);
            add(up[x + 1], 1);
            add(mid[x - 1], 2);
            add(c, 4);
            add(mid[x + 1], 2);
            add(dn[x - 1], 1);
            add(dn[x], 2);
            add(dn[x + 1], 1);
            o[x] = static_cast<std::uint8_t>((swv + sw / 2) / sw);
        }
    }
}


// s + (s - blur(s)) * amount in single precision; needs w >= 3, h >= 3.
// `out` may be `blurred` itself.
void sharpen_into(const std::uint8_t* in, const std::uint8_t* blurred, std::size_t n, float amount,
                  std::uint8_t* out) {
    std::size_t i = have_avx2() ? sharpen_avx2(in, blurred, n, amount, out) : 0;
    for (; i < n; ++i) {
        const int s = in[i];
        const int d = s - blurred[i];
        out[i] = round_clamp_byte(static_cast<float>(d) * amount + static_cast<float>(s));
    }
}

// Truncated Sobel magnitude capped at 255, border pixels 0. Needs w >= 3, h >= 3.
void sobel_into(const std::uint8_t* in, std::size_t w, std::size_t h, std::uint8_t* out) {
    std::memset(out, 0, w);
    std::memset(out + (h - 1) * w, 0, w);
    const bool vector_rows = have_avx2();
    for (std::size_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* up = in + (y - 1) * w;
        const std::uint8_t* mid = in + y * w;
        const std::uint8_t* dn = in + (y + 1) * w;
        std::uint8_t* o = out + y * w;
        o[0] = 0;
        o[w - 1] = 0;
        std::size_t x = vector_rows ? truncated_magnitudes_avx2(up, mid, dn, w, o) : 1;
        for (; x + 1 < w; ++x) {
            const std::int32_t s = sobel_sq(up + x, mid + x, dn + x);
            o[x] = s >= 255 * 255 ? std::uint8_t{255} : static_cast<std::uint8_t>(isqrt_floor(s));
        }
    }
}


// Sobel magnitude scaled so that the pctl-th percentile of the interior maps to 255.
// Needs w >= 3, h >= 3; `mag` holds w * h magnitudes.
void percentile_edges(const std::uint8_t* in, std::size_t w, std::size_t h, double pctl, std::uint16_t* mag,
                      std::uint8_t* out) {
    const std::size_t n = w * h;
    std::fill(mag, mag + w, std::uint16_t{0});
    std::fill(mag + (h - 1) * w, mag + n, std::uint16_t{0});
    std::array<std::uint32_t, MAG_BINS> hist{};
    const bool vector_rows = have_avx2();
    for (std::size_t y = 1; y + 1 < h; ++y) {
        const std::uint8_t* up = in + (y - 1) * w;
        const std::uint8_t* mid = in + y * w;
        const std::uint8_t* dn = in + (y + 1) * w;
        std::uint16_t* m = mag + y * w;
        m[0] = 0;
        m[w - 1] = 0;
        std::size_t x = vector_rows ? rounded_magnitudes_avx2(up, mid, dn, w, m) : 1;
        for (; x + 1 < w; ++x) {
            std::uint32_t v = isqrt_round(sobel_sq(up + x, mid + x, dn + x));
            if (v > EDGE_MAG_CAP) v = EDGE_MAG_CAP;
            m[x] = static_cast<std::uint16_t>(v);
        }
        for (x = 1; x + 1 < w; ++x) ++hist[m[x]];
    }
    const double interior = static_cast<double>((w - 2) * (h - 2));
    double p = std::isnan(pctl) ? 0.0 : std::clamp(pctl, 0.0, 1.0);
    double target_d = std::clamp(interior * p, 0.0, 4294967295.0);
    const std::uint64_t target = static_cast<std::uint64_t>(target_d);
    std::uint32_t b = 1;
    std::uint64_t running = 0;
    for (std::size_t k = 0; k < MAG_BINS; ++k) {
        running += hist[k];
        if (running >= target) {
            b = std::max<std::uint32_t>(static_cast<std::uint32_t>(k), 1);
            break;
        }
    }
    const double scale = 255.0 / static_cast<double>(b);
    std::array<std::uint8_t, MAG_BINS> level;
    for (std::size_t k = 0; k < MAG_BINS; ++k) {
        const double r = std::round(static_cast<double>(k) * scale);
        level[k] = r >= 255.0 ? std::uint8_t{255} : static_cast<std::uint8_t>(r);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = level[mag[i]];
}

void strong_inplace(Bytes& edges) {
    const std::uint8_t t = otsu_threshold(edges);
    for (auto& v : edges)
        if (v < t) v = 0;
}

}  // namespace

std::uint8_t otsu_threshold(std::span<const std::uint8_t> values) {
    std::array<std::uint64_t, 256> count{};
    for (std::uint8_t v : values) ++count[v];
    const std::uint64_t n = values.size();
    double total = 0.0;
    for (std::size_t k = 0; k < 256; ++k) total += static_cast<double>(k) * static_cast<double>(count[k]);
    std::uint64_t w0 = 0;
    double s0 = 0.0;
    double best = -1.0;
    std::uint8_t t = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        w0 += count[k];
        if (w0 == 0) continue;
        const std::uint64_t w1 = n - w0;
        if (w1 == 0) break;
        s0 += static_cast<double>(k) * static_cast<double>(count[k]);
        const double mu0 = s0 / static_cast<double>(w0);
        const double mu1 = (total - s0) / static_cast<double>(w1);
        const double d = mu0 - mu1;
        const double v = ((static_cast<double>(w1) * static_cast<double>(w0)) * d) * d;
        if (v > best) t = static_cast<std::uint8_t>(k);
        best = std::max(best, v);
    }
    return t;
}

Bytes box_blur_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h) {
    if (w < 3 || h < 3) return Bytes(gray.begin(), gray.begin() + static_cast<std::ptrdiff_t>(w * h));
    Bytes out(w * h);
    std::vector<std::uint16_t> colsum(w);
    blur_into(gray.data(), w, h, out.data(), colsum.data());
    return out;
}

Bytes sobel_magnitude(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h) {
    Bytes out(w * h, 0);
    if (w < 3 || h < 3) return out;
    sobel_into(gray.data(), w, h, out.data());
    return out;
}

namespace {

std::uint32_t denoise_tolerance(std::uint32_t sigma) {
    if (sigma == 0) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(3ull * sigma, 255));
}

}  // namespace

Bytes denoise_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, std::uint32_t sigma) {
    if (w < 3 || h < 3) return Bytes(gray.begin(), gray.begin() + static_cast<std::ptrdiff_t>(w * h));
    Bytes out(w * h);
    denoise_into(gray.data(), w, h, denoise_tolerance(sigma), out.data());
    return out;
}

Bytes sharpen_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, float amount) {
    if (w < 3 || h < 3 || !(amount > 0.0f))
        return Bytes(gray.begin(), gray.begin() + static_cast<std::ptrdiff_t>(w * h));
    Bytes blurred(w * h), out(w * h);
    std::vector<std::uint16_t> colsum(w);
    blur_into(gray.data(), w, h, blurred.data(), colsum.data());
    sharpen_into(gray.data(), blurred.data(), w * h, amount, out.data());
    return out;
}

void build_edge_map_into(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, const EdgeOptions& opts,
                         EdgeScratch& scratch, Bytes& out) {
    const std::size_t n = w * h;
    out.resize(n);
    const bool big = w >= 3 && h >= 3;
    if (!big) {
        // Every step leaves a small image as it is and its edge map is empty.
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return;
    }
    if (!opts.denoise && !opts.blur && !opts.sharpen && !opts.strong && opts.pctl >= 1.0) {
        sobel_into(gray.data(), w, h, out.data());
        return;
    }

    // One block holds the magnitudes, two ping-pong images and the column
    // sums of the blur; the input is never written.
    std::vector<std::uint16_t>& mem = scratch.words;
    const std::size_t need = 2 * n + w;
    if (mem.size() < need) mem.resize(need);
    std::uint16_t* mag = mem.data();
    std::uint8_t* img[2] = {reinterpret_cast<std::uint8_t*>(mem.data() + n),
                            reinterpret_cast<std::uint8_t*>(mem.data() + n) + n};
    std::uint16_t* colsum = mem.data() + 2 * n;
    const std::uint8_t* cur = gray.data();
    int free_slot = 0;
    auto take = [&]() { return img[free_slot]; };
    auto done = [&](std::uint8_t* written) {
        cur = written;
        free_slot ^= 1;
    };

    if (opts.denoise) {
        std::uint8_t* dst = take();
        denoise_into(cur, w, h, denoise_tolerance(opts.denoise_sigma), dst);
        done(dst);
    }
    if (opts.blur) {
        std::uint8_t* dst = take();
        blur_into(cur, w, h, dst, colsum);
        done(dst);
    }
    if (opts.sharpen && opts.sharp_amt > 0.0f) {
        // The blur goes into the free image, which the sharpened pixels then
        // overwrite one by one (each depends only on its own two inputs).
        std::uint8_t* dst = take();
        blur_into(cur, w, h, dst, colsum);
        sharpen_into(cur, dst, n, opts.sharp_amt, dst);
        done(dst);
    }

    if (opts.pctl >= 1.0)
        sobel_into(cur, w, h, out.data());
    else
        percentile_edges(cur, w, h, opts.pctl, mag, out.data());
    if (opts.strong) strong_inplace(out);
}

Bytes build_edge_map(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, const EdgeOptions& opts) {
    EdgeScratch scratch;
    Bytes out;
    build_edge_map_into(gray, w, h, opts, scratch, out);
    return out;
}

}  // namespace vls::detect
