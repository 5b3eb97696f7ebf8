#pragma once
// Colour-key mode: how close each pixel is to the key colour, and finding
// that colour in the template.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "detect/types.hpp"

namespace vls::detect {

// Share of the template's pixels that must qualify for a key colour.
inline constexpr double KEY_MIN_SHARE = 0.02;
// Share of the brightest pixels that the fallback averages.
inline constexpr double KEY_FALLBACK_SHARE = 0.15;

// One byte per pixel: 255 at the key colour, falling linearly to 0 at a
// distance of `tolerance`; a tolerance <= 0 (or NaN) keeps exact matches only.
Bytes color_distance_map(std::span<const std::uint8_t> rgb, std::size_t n, Rgb key, float tolerance);

// Mean colour of the pixels whose brightest channel and chroma reach the
// minimums, or none when fewer than `min_count` (or no pixel) qualify.
std::optional<Rgb> find_key_color(std::span<const std::uint8_t> rgb, std::size_t n, double min_brightest,
                                  double min_chroma, double min_count);

// Mean colour of the brightest KEY_FALLBACK_SHARE of the pixels (by their
// brightest channel); (0, 0, 0) for an empty image.
Rgb fallback_key_color(std::span<const std::uint8_t> rgb, std::size_t n);

// The template's key colour: the strict pass, then the relaxed pass, then the fallback.
Rgb search_key_color(std::span<const std::uint8_t> rgb, std::size_t n);

}  // namespace vls::detect
