#pragma once
// The fingerprint tracker: groups a scan's matches over time by what the whole
// kill-feed line looks like, so that several lines showing the same name at
// once stay apart while the feed scrolls.
//
// A match joins the open track whose fingerprint it resembles most, wherever
// it lies (a primary join), or, with a slightly weaker resemblance, a track it
// could have slid to from its last position (a rescue join); otherwise it
// opens a new track. Each track learns by majority vote which fingerprint
// bytes are stable and compares only those, leaving out the columns the name
// itself covers. Idle tracks close; tracks with enough matches become events.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "detect/knobs.hpp"
#include "detect/track.hpp"
#include "detect/types.hpp"

namespace vls::detect {

struct FpTrack {
    Bytes bestPatch;                    // fingerprint of the best-scoring match
    Bytes mask;                         // bytes that comparisons with this track use
    std::vector<std::uint16_t> votes;   // per byte: matches that marked it
    double firstT = 0, lastT = 0;       // seconds
    double x = 0, y = 0;                // last match
    double x0 = 0, y0 = 0;              // first match
    float best = 0;
    std::uint32_t hits = 0;
    std::uint16_t updates = 0;          // fingerprints counted into votes
    bool touched = false;               // took a match in the current frame, or was made in it
};

// What stays of a track once it closes; its fingerprint data is released.
struct FpClosedTrack {
    double firstT = 0, lastT = 0;
    double x = 0, y = 0;
    double x0 = 0, y0 = 0;
    float best = 0;
    std::uint32_t hits = 0;
};

struct FpTracker {
    std::vector<FpTrack> open;          // creation order
    std::vector<FpClosedTrack> closed;  // closing order
    double endGap = 1.5;
    double slidePps = 60.0;
    double slideUp = 6.0;
    double assocDx = 24.0;
    std::uint64_t frameWidth = 0;       // the Roi width
    std::uint64_t templateWidth = 0;
    float fpThresh = 0.5f;
    std::uint32_t minHits = 2;
    float fpKeep = 0.35f;
    float fpRelax = 0.1f;
    bool trace = false;
    std::ostream* traceOut = nullptr;   // where trace lines go; null means standard error
};

// Reads the tracker's knobs from the environment now (this is the moment the
// scan reads them), takes assocDx from the options and the Roi and template
// widths from the scan.
FpTracker make_fp_tracker(const DetectOpts& opts, std::uint64_t frameWidth, std::uint64_t templateWidth);

// The same from knob values already read.
FpTracker make_fp_tracker(const FingerprintKnobs& knobs, double assocDx, std::uint64_t frameWidth,
                          std::uint64_t templateWidth);

// One frame at time `t` (seconds); each hit carries its 1024-byte
// fingerprint. Call it also for frames without hits: that closes idle tracks.
void update_fp_tracks(FpTracker& tracker, double t, std::span<const FrameHit> hits);

// Ends the tracker: closed tracks in closing order, then the open ones, those
// with at least minHits hits, as events ordered by `t`.
std::vector<KillEvent> finish_fp_tracks(FpTracker&& tracker);
std::vector<TrackedEvent> finish_fp_tracked(FpTracker&& tracker);

// The whole tracking stage over results sorted by frame index (frame k at
// k / fps seconds), with the knobs read at its start. Trace lines, when
// switched on, go to `traceOut`, or to standard error when it is null.
std::vector<KillEvent> run_fp_tracker(std::span<const FrameResult> results, const DetectOpts& opts,
                                      std::uint64_t frameWidth, std::uint64_t templateWidth,
                                      std::ostream* traceOut = nullptr);
std::vector<TrackedEvent> run_fp_tracked(std::span<const FrameResult> results, const DetectOpts& opts,
                                         std::uint64_t frameWidth, std::uint64_t templateWidth,
                                         std::ostream* traceOut = nullptr);

// ---- The trace ----

enum class FpJoin { Primary, Rescue, New };

struct FpTraceLine {
    double t = 0;
    std::uint64_t x = 0, y = 0;
    float score = 0;
    FpJoin join = FpJoin::New;
    std::size_t track = 0;  // index in `open` of the joined track; unused for New
    float sim = 0, bp = 0, br = 0;
};

// The line without its line feed, e.g.
// "[fp-trace] t=  2.500 x=  12 y=   4 ms=0.812 -> NEW sim=0.400 bp=0.500 br=0.400".
std::string format_fp_trace_line(const FpTraceLine& line);

// The line and its line feed, written in one piece.
void write_fp_trace_line(std::ostream& out, const FpTraceLine& line);

// Fixed three decimals right-aligned in `width` characters, the way the trace
// shows numbers: "-0.000" keeps its sign, a NaN shows as "NaN", infinities as
// "inf" and "-inf".
std::string fixed3(double value, int width = 0);

}  // namespace vls::detect
