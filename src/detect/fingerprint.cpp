#include "detect/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vls::detect {

Bytes extract_fingerprint(std::span<const std::uint8_t> image, std::size_t w, std::size_t h, std::size_t th,
                          std::size_t x, std::size_t y) {
    (void)x;  // the columns always span the whole width, wherever the hit is
    Bytes out(FINGERPRINT_LEN, 0);

    // Rows of the kill-feed line: the template's rows widened by h2 on both sides.
    const std::size_t h2 = th / 2 + 2;
    const std::size_t y0 = y < h2 ? 0 : y - h2;
    std::size_t y1 = std::min(h, y + th + h2);
    if (y1 < y0 + 1) y1 = y0 + 1;
    const std::size_t band = y1 - y0;

    // Callers only pass hits inside a frame of w * h bytes; anything else would
    // read outside the image, so it gives an all-zero fingerprint instead.
    if (w == 0 || h == 0 || y0 >= h || image.size() / w < h) return out;

    std::array<std::size_t, FINGERPRINT_COLS> c0{}, c1{};
    for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j) {
        c0[j] = w * j / FINGERPRINT_COLS;
        c1[j] = std::min(w, w * (j + 1) / FINGERPRINT_COLS);
        if (c1[j] < c0[j] + 1) c1[j] = c0[j] + 1;
    }

    for (std::size_t k = 0; k < FINGERPRINT_ROWS; ++k) {
        const std::size_t r0 = y0 + band * k / FINGERPRINT_ROWS;
        std::size_t r1 = std::min(h, y0 + band * (k + 1) / FINGERPRINT_ROWS);
        if (r1 < r0 + 1) r1 = r0 + 1;
        for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j) {
            std::uint64_t sum = 0;
            for (std::size_t r = r0; r < r1; ++r) {
                const std::uint8_t* row = image.data() + r * w;
                for (std::size_t c = c0[j]; c < c1[j]; ++c) sum += row[c];
            }
            const std::uint64_t count = static_cast<std::uint64_t>(r1 - r0) * (c1[j] - c0[j]);
            out[k * FINGERPRINT_COLS + j] = static_cast<std::uint8_t>(sum / count);
        }
    }
    return out;
}

float fingerprint_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                             std::span<const std::uint8_t> mask) {
    const std::size_t n = std::min({a.size(), b.size(), mask.size()});
    if (n == 0) return 0.0f;

    double c = 0, sa = 0, sb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 0) continue;
        c += 1;
        sa += a[i];
        sb += b[i];
    }
    if (c == 0) return 0.0f;

    const double ma = sa / c, mb = sb / c;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 0) continue;
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double d = std::sqrt(saa * sbb);
    if (d > 1e-9) return static_cast<float>(sab / d);
    return 0.0f;
}

Bytes keep_bits(std::span<const std::uint8_t> fingerprint, float keep) {
    // std::clamp leaves a NaN as it is, which then gives k = 1 below.
    const float p = std::clamp(keep, 0.05f, 1.0f);
    const double product = static_cast<double>(fingerprint.size()) * static_cast<double>(p);
    std::size_t k = 1;
    if (!std::isnan(product)) {
        const double rounded = std::round(product);
        if (rounded > 1) k = static_cast<std::size_t>(rounded);
    }

    std::array<std::size_t, 256> bins{};
    for (std::uint8_t v : fingerprint) ++bins[v];
    unsigned level = 0;
    std::size_t running = 0;
    for (int v = 255; v >= 0; --v) {
        running += bins[static_cast<std::size_t>(v)];
        if (running >= k) {
            level = static_cast<unsigned>(v);
            break;
        }
    }

    Bytes bits(fingerprint.size(), 0);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) bits[i] = fingerprint[i] >= level ? 1 : 0;
    return bits;
}

std::optional<Band> template_band(std::uint64_t x, std::uint64_t w, std::uint64_t tw) {
    if (w == 0 || tw == 0) return std::nullopt;
    const std::uint64_t c0 = 64 * x / w;
    const std::uint64_t right = 64 * (x + tw);
    std::uint64_t c1 = right / w + (right % w != 0 ? 1 : 0);
    if (c1 > 64) c1 = 64;
    if (c0 >= c1) return std::nullopt;
    return Band{static_cast<std::size_t>(c0), static_cast<std::size_t>(c1)};
}

void clear_template_band(Bytes& mask, std::optional<Band> band) {
    if (!band) return;
    const std::size_t c0 = band->c0, c1 = std::min(band->c1, FINGERPRINT_COLS);
    // Masks are always a whole fingerprint long; the bound keeps a shorter one safe.
    const std::size_t strips = std::min(FINGERPRINT_ROWS, mask.size() / FINGERPRINT_COLS);

    std::size_t outside = 0;
    for (std::size_t r = 0; r < strips; ++r)
        for (std::size_t j = 0; j < FINGERPRINT_COLS; ++j)
            if ((j < c0 || j >= c1) && mask[r * FINGERPRINT_COLS + j] != 0) ++outside;
    // Never empty a mask whose marked bytes all lie on the name itself.
    if (outside == 0) return;

    for (std::size_t r = 0; r < strips; ++r)
        for (std::size_t j = c0; j < c1; ++j) mask[r * FINGERPRINT_COLS + j] = 0;
}

}  // namespace vls::detect
