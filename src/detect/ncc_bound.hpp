#pragma once
// An upper bound on a position's score from exact integer sums, so that the
// search can skip the exact two-pass score wherever the score provably stays
// below a level. Every position that may reach the level is still scored
// exactly, so what the search reports does not change.
//
// Each template value is split as t' = delta * q + r with a whole q, |q| <= 127.
// Over the mask, with the window's pixel sum S1, square sum S2 and Qv = sum of
// q * v (all exact in integers), n the mask count and Q the sum of q:
//   num = delta * (n * Qv - S1 * Q) / n + sum r * (v - m)
//   ss  = (n * S2 - S1^2) / n
// and by Cauchy-Schwarz |sum r * (v - m)| <= |r| * sqrt(ss), so
//   score <= (delta * (n * Qv - S1 * Q) / sqrt(n * (n * S2 - S1^2)) + |r|) / norm.
// The bound is compared with a slack far above the floating-point error of
// the exact score and of the bound itself (both below 1e-9 for the mask
// sizes it takes), so a position it rejects can never reach the level.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detect/types.hpp"

namespace vls::detect {

// One pair of neighbouring template columns (i, i + 1) of one row with at
// least one mask pixel, the unit the integer kernels multiply; its weights
// are kept alongside, in BoundScratch.
struct BoundPair {
    std::size_t offset = 0;  // into the pair planes, relative to a row's base
};

struct BoundModel {
    bool usable = false;  // the mask is small enough for 32-bit sums, the values finite
    double delta = 0;
    double residual = 0;  // |t' - delta * q|, rounded up
    double norm = 0;
    std::int64_t count = 0;  // n
    std::int64_t q_sum = 0;  // Q
};

// What the integer kernels read: the template's pairs and their weights, and
// the frame as pair planes (plane p, row r, index k holds the pixels at
// columns s * k + p and s * k + p + 1 as two 16-bit values).
struct BoundScratch {
    BoundModel model;
    std::vector<BoundPair> pairs;
    std::vector<std::uint32_t> q;     // per pair: its weights q_i | q_(i+1) << 16
    std::vector<std::uint32_t> m;     // per pair: mask 0/1 | 0/1 << 16
    std::vector<std::uint32_t> mm;    // per pair: mask 0/0xffff | ... << 16
    std::vector<std::uint32_t> planes;
    std::size_t plane_stride = 0;     // entries per plane row
    std::vector<std::int32_t> qv, s1, s2;  // per grid column of one row
};

// Splits the template's values and records the pairs; model.usable says
// whether the bound applies (at most 33025 mask pixels, finite values).
void prepare_bound_model(const TemplateModel& model, std::uint64_t step, std::uint64_t image_height,
                         std::uint64_t image_width, BoundScratch& scratch);

// The pair planes of one frame (the model must be prepared first).
void build_bound_planes(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, std::uint64_t step,
                        std::uint64_t tw, BoundScratch& scratch);

// Qv (and S1, S2 when `with_sums`) for `columns` consecutive grid columns of
// image row y from grid column `first` on, into scratch.qv, .s1, .s2 from
// index 0. Each kernel gives the same exact sums.
enum class BoundKernel { Portable, Avx2, Avx512 };
bool bound_kernel_supported(BoundKernel kernel);
void bound_sums_row(BoundKernel kernel, std::uint64_t y, std::size_t first, std::size_t columns, bool with_sums,
                    BoundScratch& scratch);

// True when the score of a window with these exact sums is certainly below
// `level` (as a single-precision score compared with `level`).
bool provably_below(const BoundModel& b, std::int64_t qv, std::int64_t s1, std::int64_t s2, float level);

}  // namespace vls::detect
