#pragma once
// The feed fingerprint of a hit's kill-feed line and the operations the
// fingerprint tracker uses on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "detect/types.hpp"

namespace vls::detect {

struct Band {
    std::size_t c0 = 0, c1 = 0;  // columns [c0, c1)
    bool operator==(const Band&) const = default;
};

Bytes extract_fingerprint(std::span<const std::uint8_t> image, std::size_t w, std::size_t h, std::size_t th,
                          std::size_t x, std::size_t y);
float fingerprint_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                             std::span<const std::uint8_t> mask);
Bytes keep_bits(std::span<const std::uint8_t> fingerprint, float keep);
std::optional<Band> template_band(std::uint64_t x, std::uint64_t w, std::uint64_t tw);
void clear_template_band(Bytes& mask, std::optional<Band> band);

}  // namespace vls::detect
