/*
 * Finds the key colour of an RGB template and scores every pixel by its closeness to a key colour.
 * Pixels are packed three bytes each, and `n` of them are read from the span's start.
 * search_key_color runs find_key_color once per KEY_PASSES entry, requiring KEY_MIN_SHARE of the
 * pixels to qualify. When neither pass finds enough pixels, it averages the brightest pixels
 * through fallback_key_color. color_distance_map takes the chosen key and a tolerance.
 */
#include "detect/color.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vls::detect {
namespace {

// Thresholds for one find_key_color pass: the brightest channel's minimum and the minimum gap
// between the brightest and darkest channel.
struct KeyPass {
    double min_brightest;
    double min_chroma;
};

// Strict first: a saturated, bright name colour; then a dimmer, less saturated one.
constexpr KeyPass KEY_PASSES[] = {{110.0, 25.0}, {77.0, 12.5}};

inline std::uint8_t brightest(const std::uint8_t* p) { return std::max({p[0], p[1], p[2]}); }

// Adding 0.5 before truncation rounds to nearest. For example, a sum of 301 over 2 pixels gives
// 150.5 + 0.5, which becomes 151. Callers pass count >= 1.
inline std::uint8_t mean_channel(std::uint64_t sum, std::uint64_t count) {
    const double v = static_cast<double>(sum) / static_cast<double>(count) + 0.5;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

Bytes color_distance_map(std::span<const std::uint8_t> rgb, std::size_t n, Rgb key, float tolerance) {
    Bytes out(n);
    const std::uint8_t* p = rgb.data();
    if (tolerance > 0.0f) {
        // Converts distance into loss of score. With tolerance 50 the scale is 5.1, so a pixel at
        // distance 10 scores 255 - 51 = 204, and one at distance 50 or more scores 0.
        const double scale = 255.0 / static_cast<double>(tolerance);
        for (std::size_t i = 0; i < n; ++i, p += 3) {
            // The differences are ints, so the squared sum, at most 3 * 255^2 = 195075, cannot
            // wrap.
            const int dr = p[0] - key.r, dg = p[1] - key.g, db = p[2] - key.b;
            const double d = std::sqrt(static_cast<double>(dr * dr + dg * dg + db * db));
            double v = std::clamp(255.0 - d * scale, 0.0, 255.0) + 0.5;
            // A score clamped to 255 plus the rounding half would be 255.5, so it is capped to
            // stay a byte.
            if (v > 255.0) v = 255.0;
            out[i] = static_cast<std::uint8_t>(v);
        }
    } else {
        // This branch also covers a NaN tolerance, because the test above is false for NaN.
        for (std::size_t i = 0; i < n; ++i, p += 3)
            out[i] = (p[0] == key.r && p[1] == key.g && p[2] == key.b) ? 255 : 0;
    }
    return out;
}

std::optional<Rgb> find_key_color(std::span<const std::uint8_t> rgb, std::size_t n, double min_brightest,
                                  double min_chroma, double min_count) {
    std::uint64_t sum[3] = {0, 0, 0};
    std::uint64_t count = 0;
    const std::uint8_t* p = rgb.data();
    for (std::size_t j = 0; j < n; ++j, p += 3) {
        const std::uint8_t hi = brightest(p);
        const std::uint8_t lo = std::min({p[0], p[1], p[2]});
        // Chroma is the brightest minus the darkest channel. For example, (200, 150, 90) has
        // chroma 110 and passes both passes.
        if (static_cast<double>(hi) >= min_brightest && static_cast<double>(hi - lo) >= min_chroma) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
            ++count;
        }
    }
    // The zero check keeps mean_channel from dividing by zero even when min_count is 0 or
    // negative.
    if (count == 0 || min_count > static_cast<double>(count)) return std::nullopt;
    return Rgb{mean_channel(sum[0], count), mean_channel(sum[1], count), mean_channel(sum[2], count)};
}

Rgb fallback_key_color(std::span<const std::uint8_t> rgb, std::size_t n) {
    if (n == 0) return Rgb{0, 0, 0};
    std::array<std::uint64_t, 256> bins{};
    const std::uint8_t* p = rgb.data();
    // Histogram of each pixel's brightest channel, which the cut search below walks from the top.
    for (std::size_t j = 0; j < n; ++j, p += 3) ++bins[brightest(p)];
    const double k_d = std::round(KEY_FALLBACK_SHARE * static_cast<double>(n));
    // k is at least 1. For n = 10, 0.15 * 10 = 1.5 rounds to 2; for n = 3, 0.45 rounds to 0 and is
    // raised to 1.
    const std::uint64_t k = std::max<std::uint64_t>(static_cast<std::uint64_t>(k_d), 1);
    int cut = 0;
    std::uint64_t running = 0;
    // The cut is the highest level at which the running count reaches k. Ties at that level are
    // all averaged below, so count can exceed k.
    for (int level = 255; level >= 0; --level) {
        running += bins[static_cast<std::size_t>(level)];
        if (running >= k) {
            cut = level;
            break;
        }
    }
    std::uint64_t sum[3] = {0, 0, 0};
    std::uint64_t count = 0;
    p = rgb.data();
    for (std::size_t j = 0; j < n; ++j, p += 3) {
        if (brightest(p) >= cut) {
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
            ++count;
        }
    }
    // count >= k >= 1: the cut is reached by at least k pixels.
    return Rgb{mean_channel(sum[0], count), mean_channel(sum[1], count), mean_channel(sum[2], count)};
}

Rgb search_key_color(std::span<const std::uint8_t> rgb, std::size_t n) {
    // For example, a template of 1000 pixels needs 20 qualifying pixels in a pass.
    const double min_count = KEY_MIN_SHARE * static_cast<double>(n);
    for (const KeyPass& pass : KEY_PASSES) {
        if (auto key = find_key_color(rgb, n, pass.min_brightest, pass.min_chroma, min_count)) return *key;
    }
    return fallback_key_color(rgb, n);
}

}  // namespace vls::detect
