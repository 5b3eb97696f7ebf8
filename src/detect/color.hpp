#pragma once
// Colour-key mode: how close each pixel is to the key colour, and finding
// that colour in the template.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "detect/types.hpp"

namespace vls::detect {

Bytes color_distance_map(std::span<const std::uint8_t> rgb, std::size_t n, Rgb key, float tolerance);

std::optional<Rgb> find_key_color(std::span<const std::uint8_t> rgb, std::size_t n, double min_brightest,
                                  double min_chroma, double min_count);

}  // namespace vls::detect
