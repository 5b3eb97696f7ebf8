#pragma once
// The plain tracker: groups a scan's matches over time by position alone.
// A match close to where a track was last seen (a little higher, or up to
// `slideDown` lower, as the kill feed scrolls) continues that track; any other
// match opens a new one; a track idle for longer than `endGap` closes. Every
// track becomes one KillEvent.
//
// The rounding and ordering helpers at the end are shared with the
// fingerprint tracker, whose events follow the same rules.
#include <cstdint>
#include <span>
#include <vector>

#include "detect/types.hpp"

namespace vls::detect {

struct PlainTrack {
    double x = 0, y = 0;          // top-left corner of the last match
    double firstT = 0, lastT = 0; // seconds
    double firstY = 0;            // row of the first match, to tell feed lines apart
    float best = 0;
    std::uint32_t hits = 0;
    bool touched = false;         // took a match in the current frame, or was made in it
};

// One match as the plain tracker sees it; the fingerprint plays no part.
struct TrackCandidate {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    float score = 0;
};

// Fixed settings of the plain tracker: the feed may move a line up by at most
// this much between matches, and every track is reported.
inline constexpr double PLAIN_SLIDE_UP = 6.0;
inline constexpr std::uint32_t PLAIN_MIN_HITS = 1;

struct Tracker {
    std::vector<PlainTrack> open;    // creation order
    std::vector<PlainTrack> closed;  // closing order
    double assocDx = 24.0;
    double slideDown = 70.0;
    double slideUp = PLAIN_SLIDE_UP;
    double endGap = 1.0;
    std::uint32_t minHits = PLAIN_MIN_HITS;
};

Tracker make_tracker(const DetectOpts& opts);

// One frame at time `t` (seconds). Candidates may come in any order; call it
// also for frames without matches, since that is what closes idle tracks.
void update_tracks(Tracker& tracker, double t, std::span<const TrackCandidate> candidates);

// An event as a tracker reported it, with where and when its first match was.
struct TrackedEvent {
    KillEvent event;
    double firstT = 0;  // seconds, unrounded: equal for tracks begun on the same frame
    double firstY = 0;  // the first match's row
};

// Ends the tracker: closed tracks in closing order, then the open ones, as
// events ordered by `t`.
std::vector<TrackedEvent> finish_tracked(Tracker&& tracker);
std::vector<KillEvent> finish_tracks(Tracker&& tracker);

// The whole tracking stage over results sorted by frame index; frame k is at
// k / fps seconds.
std::vector<TrackedEvent> run_plain_tracked(std::span<const FrameResult> results, const DetectOpts& opts);
std::vector<KillEvent> run_plain_tracker(std::span<const FrameResult> results, const DetectOpts& opts);

// ---- Shared by both trackers ----

// A kill line also shows the victim's name, which may score above the floor:
// the line then gives two tracks that begin on the same frame. Of events that
// begin on the same frame with first matches at most `line_radius` rows apart,
// only the one of highest confidence (the earlier one on a tie) is kept, as
// it was; the order of the kept events is unchanged.
std::vector<KillEvent> one_event_per_line(std::vector<TrackedEvent> tracked, std::uint64_t line_radius);

std::vector<KillEvent> events_of(std::vector<TrackedEvent> tracked);

// Seconds to the millisecond, halves away from zero.
double round_to_millis(double seconds);

// A score to 1e-4, computed from its double widening, halves away from zero.
float round_confidence(float score);

// Stable sort by `t`, increasing; equal times keep their order. NaN times
// (from a non-finite frame time) go last rather than breaking the order.
void sort_events_by_time(std::vector<KillEvent>& events);
void sort_events_by_time(std::vector<TrackedEvent>& events);

// The "sorts before" test of a highest-score-first stable sort: equal scores
// keep their given order. A NaN score is unordered against every other, so it
// ranks below all numbers to keep the sort well defined.
bool score_ranks_higher(float a, float b);

}  // namespace vls::detect
