#pragma once
// Image functions that turn template and frames into the same kind of
// single-channel 8-bit image. All are pure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detect/types.hpp"

namespace vls::detect {

// Largest rounded Sobel magnitude the percentile scaling stores (one
// histogram bin per value 0 ... EDGE_MAG_CAP). 8-bit input in fact stays near
// 1140 at most, so the cap is a bound that never binds, kept for the histogram size.
inline constexpr std::uint32_t EDGE_MAG_CAP = 1442;

// Two-class threshold; a value v is bright when v >= t. The first level of
// the largest between-class variance; 0 for an empty or single-valued input.
std::uint8_t otsu_threshold(std::span<const std::uint8_t> values);

// 3x3 mean, the window shrunk at the border, truncated; images under 3x3 are copied.
Bytes box_blur_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h);
// Truncated 3x3 Sobel magnitude capped at 255; border pixels (and images under 3x3) are 0.
Bytes sobel_magnitude(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h);

// The first and third steps of the edge pipeline on their own: an
// edge-preserving 3x3 smoothing whose tolerance follows `sigma`, and an
// unsharp mask of the given amount. Images under 3x3 come back unchanged.
Bytes denoise_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, std::uint32_t sigma);
Bytes sharpen_3x3(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, float amount);

// Working memory of the edge pipeline; a worker keeps one across frames so
// that the per-frame call allocates nothing once it has grown.
struct EdgeScratch {
    std::vector<std::uint16_t> words;
};

// build_edge_map writing into `out` (resized to w * h) with reusable scratch memory.
void build_edge_map_into(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, const EdgeOptions& opts,
                         EdgeScratch& scratch, Bytes& out);

// Denoise, blur, sharpen (each when set), then the Sobel magnitude, plain
// (pctl >= 1) or scaled so that the pctl-th percentile maps to 255, then
// optionally only the strong edges.
Bytes build_edge_map(std::span<const std::uint8_t> gray, std::size_t w, std::size_t h, const EdgeOptions& opts);

}  // namespace vls::detect
