#pragma once
// The scan workers: each takes decoded kill-feed frames from the shared
// channel, preprocesses them like the template, searches them with a masked
// zero-mean normalised cross-correlation on a strided grid, thins the matches
// out and publishes one FrameResult per frame.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/channel.hpp"
#include "detect/ncc_bound.hpp"
#include "detect/types.hpp"

namespace vls::detect {

// One decoded frame: gray (w * h bytes) or RGB24 (3 * w * h bytes).
struct FrameMessage {
    std::uint64_t index = 0;
    Bytes bytes;
};

using FrameChannel = vls::Channel<FrameMessage>;

// What every worker of one scan shares. Everything except the channel, the
// result list (behind results_lock) and frames_done is read-only once the
// workers run.
struct ScanWorkerContext {
    explicit ScanWorkerContext(std::size_t channel_capacity) : frames(channel_capacity) {}
    ScanWorkerContext(const ScanWorkerContext&) = delete;
    ScanWorkerContext& operator=(const ScanWorkerContext&) = delete;

    std::uint64_t width = 0;   // Roi width W
    std::uint64_t height = 0;  // Roi height H
    std::uint64_t step = 1;    // grid stride in both axes
    std::uint64_t template_height = 0;

    FrameChannel frames;
    TemplateModel model;

    std::mutex results_lock;
    std::vector<FrameResult> results;
    std::atomic<std::uint64_t> frames_done{0};

    EdgeOptions edge_options;
    float colorTol = 70.0f;
    Rgb key;
    float threshold = 0.55f;

    bool edge = false;
    bool rgb = false;  // frames are RGB24 and become colour-distance maps
    bool binarize = false;
    bool fingerprint = false;
};

// A grid position whose score reached the threshold.
struct Candidate {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    float score = 0;
    bool operator==(const Candidate&) const = default;
};

// The worker thread's body: runs until the channel is closed and drained.
void scan_worker(ScanWorkerContext& ctx);

// ---- The stages of one frame, for the worker, the tests and the benchmarks ----

// The grid along one axis: 0, s, 2s, ... ending exactly at extent - size;
// empty when the template does not fit. A stride of 0 counts as 1.
std::vector<std::uint64_t> grid_positions(std::uint64_t extent, std::uint64_t size, std::uint64_t step);

// The frame as the template was prepared: edge map, colour-distance map
// (binarised when asked), binarised gray, or the gray frame itself.
Bytes preprocess_frame(Bytes frame, const ScanWorkerContext& ctx);

// Buffers one matcher reuses from frame to frame, so that the search itself
// does not allocate.
struct MaskRun {
    std::uint64_t row, begin, end;  // template row, columns [begin, end)
};
struct MatchScratch {
    std::vector<double> planes;         // the image split by column phase
    std::vector<std::uint8_t> plane_rows;  // per image row: converted into the planes this frame
    // Window sums: a summed-area table (whole mask) or running sums along
    // each image row (row r at r + 1), of the pixels and of their squares.
    std::vector<std::uint64_t> prefix, prefix2;
    std::size_t sums_width = 0;
    bool whole_mask = false;
    std::uint64_t mask_width = 0, mask_height = 0;
    std::vector<MaskRun> runs;          // the mask as runs of pixels
    std::vector<std::size_t> offsets;   // per mask pixel, its place in the planes
    std::vector<double> values;         // per mask pixel, its template value
    std::vector<double> means;          // per grid column of one row
    std::vector<float> scores;          // per grid column of one row
    std::vector<double> strip;          // the last columns, transposed, by row phase
    std::vector<std::size_t> strip_offsets;
    std::vector<float> strip_scores;    // the last column's score per grid row
    std::vector<std::uint64_t> xs, ys;  // the grid
    std::vector<float> grid;            // every grid score of the frame, row-major
    std::vector<double> fine;           // the image as doubles at stride 1, for refinement
    std::vector<std::uint8_t> fine_rows;  // per image row: converted into `fine` this frame
    std::vector<std::size_t> fine_offsets;
    std::vector<std::uint8_t> refine;   // per grid position: refined
    std::vector<std::uint8_t> wanted;   // per position at stride 1: looked at by refinement
    std::vector<float> fine_scores;     // per position at stride 1, where wanted
    std::vector<float> fine_lane_scores;
    bool square_sums_ready = false;     // prefix and prefix2 hold this frame's sums
    std::vector<std::int64_t> sums, square_sums;  // per grid column of one row, from the runs
    std::vector<std::uint8_t> alive;    // per grid column of one row: may reach the level
    BoundScratch bound;
    BoundScratch fine_bound;            // the bound at stride 1, for refinement
};

// Which code computes the scores. Every kernel gives bit-identical scores.
enum class MatchKernel { Auto, Scalar, Portable, Avx2, Avx512 };

bool match_kernel_supported(MatchKernel kernel);
// The kernel that Auto picks on this machine.
MatchKernel best_match_kernel();
const char* match_kernel_name(MatchKernel kernel);

// The score of one position by the plain two-pass definition.
float score_position_reference(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t x,
                               std::uint64_t y, const TemplateModel& model);

// A grid position one pixel off a sharp name scores far below the name's own
// place. So in every cell of the grid (four neighbouring grid positions) whose
// best corner scores at least refine_level(threshold), that corner is
// refined: the positions within one stride of it (those between the grid
// points, inside the frame) are scored too, and the best of them takes its
// place. The level is a fixed share of the threshold, so a name whose own
// score reaches a raised threshold is still refined from the grid positions
// around it, which score about half of it.
inline constexpr float REFINE_FRACTION = 0.3f;
float refine_level(float threshold);

// Every candidate in the raster order of the grid: each grid position, or
// the best position around it when it is refined, whose score reaches the
// threshold. The reference scores each position with score_position_reference.
std::vector<Candidate> match_frame_reference(std::span<const std::uint8_t> image, std::uint64_t w,
                                             std::uint64_t h, const TemplateModel& model, std::uint64_t step,
                                             float threshold);
std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold,
                                   MatchScratch& scratch, MatchKernel kernel = MatchKernel::Auto);

// The scores of the whole grid into scratch.grid, row-major by scratch.ys and
// scratch.xs (empty when the template does not fit). A position whose score
// is proven to stay below `level` may be left at -infinity unscored; every
// other score is the reference's, to the bit.
void score_grid(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h, const TemplateModel& model,
                std::uint64_t step, float level, MatchScratch& scratch, MatchKernel kernel = MatchKernel::Auto);
std::vector<Candidate> match_frame(std::span<const std::uint8_t> image, std::uint64_t w, std::uint64_t h,
                                   const TemplateModel& model, std::uint64_t step, float threshold);

// How far a kept candidate suppresses others: round(0.6 * tw) columns and
// round(0.8 * th) rows, at least 1 each. The row radius is also how close two
// matches lie to count as the same feed line.
struct SuppressionRadii {
    std::uint64_t rx = 1, ry = 1;
};
SuppressionRadii suppression_radii(std::uint64_t tw, std::uint64_t th);

// Non-maximum suppression: the strongest candidates win, ties keep raster
// order, and the kept ones come back ordered by y, then x.
std::vector<Candidate> suppress(std::vector<Candidate> candidates, std::uint64_t tw, std::uint64_t th);

// Preprocess, match, suppress and fingerprint one frame.
FrameResult process_frame(FrameMessage message, const ScanWorkerContext& ctx, MatchScratch& scratch);

}  // namespace vls::detect
