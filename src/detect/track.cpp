/*
 * Groups per-frame matches into tracks and turns tracks into events. update_tracks runs once per
 * frame in time order. It first closes idle tracks, then hands candidates, highest score first, to
 * the nearest untouched open track inside the position window, or opens a new track.
 * finish_tracked reports every track with at least minHits hits, sorted by start time, and
 * run_plain_tracked drives both steps over frame results. The rounding, dedup and sort helpers
 * further down work on the events these produce.
 */
#include "detect/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vls::detect {

// slideUp and minHits come from the fixed constants, not from opts.
Tracker make_tracker(const DetectOpts& opts) {
    Tracker tracker;
    tracker.assocDx = opts.assocDx;
    tracker.slideDown = opts.slideDown;
    tracker.slideUp = PLAIN_SLIDE_UP;
    tracker.endGap = opts.endGap;
    tracker.minHits = PLAIN_MIN_HITS;
    return tracker;
}

namespace {

// Idle tracks leave `open` visited from the back, so tracks closing together
// land in `closed` in the reverse of their open order.
void close_idle(Tracker& tracker, double t) {
    auto& open = tracker.open;
    // i-- > 0 walks from size-1 down to 0 without unsigned wrap. Erasing at i leaves the lower
    // indices still to visit valid.
    for (std::size_t i = open.size(); i-- > 0;) {
        // The test is strict, so a track idle exactly endGap stays open. With endGap 1.0 and lastT
        // 2.0, it survives t = 3.0 and closes at 3.333.
        if (t - open[i].lastT > tracker.endGap) {
            tracker.closed.push_back(open[i]);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

struct Candidate {
    double x, y;
    float score;
};

}  // namespace

bool score_ranks_higher(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

void update_tracks(Tracker& tracker, double t, std::span<const TrackCandidate> candidates) {
    close_idle(tracker, t);
    // Clearing touched lets each existing track take at most one candidate per frame. Tracks
    // opened in this frame are marked touched, so two candidates of one frame never share a track.
    for (auto& track : tracker.open) track.touched = false;
    // Idle tracks have already closed, which is why empty frames still matter.
    if (candidates.empty()) return;

    std::vector<Candidate> ordered;
    ordered.reserve(candidates.size());
    for (const auto& c : candidates)
        ordered.push_back({static_cast<double>(c.x), static_cast<double>(c.y), c.score});
    // The stable sort lets the highest-scoring candidate claim a track first; equal scores keep
    // input order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Candidate& a, const Candidate& b) { return score_ranks_higher(a.score, b.score); });

    for (const auto& c : ordered) {
        PlainTrack* chosen = nullptr;
        double chosen_distance = std::numeric_limits<double>::infinity();
        for (auto& track : tracker.open) {
            if (track.touched) continue;
            const double dx = c.x - track.x;
            const double dy = c.y - track.y;
            // With the defaults, take a track at y = 100. A candidate 10 px right at y = 160 has
            // dy 60, within 70, and qualifies with distance 70. One at y = 92 has dy -8, below -6,
            // and is rejected.
            const bool qualifies =
                std::fabs(dx) <= tracker.assocDx && dy >= -tracker.slideUp && dy <= tracker.slideDown;
            if (!qualifies) continue;
            const double distance = std::fabs(dx) + std::fabs(dy);
            // The strict < keeps the earliest-created track on a distance tie, since open is in
            // creation order.
            if (distance < chosen_distance) {
                chosen_distance = distance;
                chosen = &track;
            }
        }
        if (chosen != nullptr) {
            chosen->x = c.x;
            chosen->y = c.y;
            chosen->lastT = t;
            // A NaN score never raises best, because the comparison is false.
            if (c.score > chosen->best) chosen->best = c.score;
            chosen->hits += 1;
            chosen->touched = true;
        } else {
            PlainTrack track;
            track.x = c.x;
            track.y = c.y;
            track.firstT = t;
            track.lastT = t;
            track.firstY = c.y;
            track.best = c.score;
            track.hits = 1;
            track.touched = true;
            tracker.open.push_back(track);
        }
    }
}

std::vector<TrackedEvent> finish_tracked(Tracker&& tracker) {
    std::vector<TrackedEvent> events;
    events.reserve(tracker.closed.size() + tracker.open.size());
    auto report = [&](const PlainTrack& track) {
        // Tracks with fewer hits than minHits are dropped without an event.
        if (track.hits < tracker.minHits) return;
        TrackedEvent tracked;
        KillEvent& event = tracked.event;
        // t and tEnd are rounded, while firstT stays exact so one_event_per_line can compare start
        // frames by equality.
        event.t = round_to_millis(track.firstT);
        event.tEnd = round_to_millis(track.lastT);
        event.confidence = round_confidence(track.best);
        event.frameHits = track.hits;
        event.x = track.x;
        event.y = track.y;
        event.x0 = track.x;  // no first position is reported here
        event.y0 = track.y;
        tracked.firstT = track.firstT;
        tracked.firstY = track.firstY;
        events.push_back(tracked);
    };
    for (const auto& track : tracker.closed) report(track);
    for (const auto& track : tracker.open) report(track);
    tracker.closed.clear();
    tracker.open.clear();
    // The stable sort means that on equal t, closed tracks precede open ones, in closing order.
    sort_events_by_time(events);
    return events;
}

std::vector<KillEvent> finish_tracks(Tracker&& tracker) { return events_of(finish_tracked(std::move(tracker))); }

std::vector<TrackedEvent> run_plain_tracked(std::span<const FrameResult> results, const DetectOpts& opts) {
    Tracker tracker = make_tracker(opts);
    std::vector<TrackCandidate> candidates;
    for (const auto& result : results) {
        // Frame 7 at 3 fps is at 2.333 s. Results must come in frame order, or idle checks compare
        // against later lastT values.
        const double t = static_cast<double>(result.frame) / opts.fps;
        candidates.clear();
        for (const auto& hit : result.hits) candidates.push_back({hit.x, hit.y, hit.score});
        // This is called even for frames without hits, which closes tracks that went idle.
        update_tracks(tracker, t, candidates);
    }
    return finish_tracked(std::move(tracker));
}

std::vector<KillEvent> run_plain_tracker(std::span<const FrameResult> results, const DetectOpts& opts) {
    return events_of(run_plain_tracked(results, opts));
}

std::vector<KillEvent> events_of(std::vector<TrackedEvent> tracked) {
    std::vector<KillEvent> events;
    events.reserve(tracked.size());
    for (const TrackedEvent& t : tracked) events.push_back(t.event);
    return events;
}

std::vector<KillEvent> one_event_per_line(std::vector<TrackedEvent> tracked, std::uint64_t line_radius) {
    std::vector<std::size_t> ranked(tracked.size());
    std::iota(ranked.begin(), ranked.end(), std::size_t{0});
    // Indices are ranked by confidence and the sort is stable, so on ties the earlier event comes
    // first.
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
        return score_ranks_higher(tracked[a].event.confidence, tracked[b].event.confidence);
    });
    const double radius = static_cast<double>(line_radius);
    std::vector<bool> kept(tracked.size(), false);
    std::vector<std::size_t> kept_list;
    for (std::size_t i : ranked) {
        const TrackedEvent& e = tracked[i];
        // Only kept events suppress others. With radius 10, a kept firstY of 200 drops a
        // same-frame event at 208 but not one at 215.
        const bool same_line = std::any_of(kept_list.begin(), kept_list.end(), [&](std::size_t k) {
            return tracked[k].firstT == e.firstT && std::fabs(tracked[k].firstY - e.firstY) <= radius;
        });
        if (same_line) continue;
        kept[i] = true;
        kept_list.push_back(i);
    }
    std::vector<KillEvent> events;
    events.reserve(kept_list.size());
    // Walking the kept flags by index keeps the input order, not the rank order.
    for (std::size_t i = 0; i < tracked.size(); ++i)
        if (kept[i]) events.push_back(tracked[i].event);
    return events;
}

// 1.23456 s → 1234.56 → 1235 → 1.235.
double round_to_millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

float round_confidence(float score) {
    // 0.87654 → 8765.4 → 8765 → 0.8765, the nearest float to it.
    return static_cast<float>(std::round(static_cast<double>(score) * 10000.0) / 10000.0);
}

namespace {

bool time_earlier(const KillEvent& a, const KillEvent& b) {
    // NaN times sort after every number, and two NaNs compare as equivalent.
    if (std::isnan(a.t)) return false;
    if (std::isnan(b.t)) return true;
    return a.t < b.t;
}

}  // namespace

void sort_events_by_time(std::vector<KillEvent>& events) {
    std::stable_sort(events.begin(), events.end(), time_earlier);
}

void sort_events_by_time(std::vector<TrackedEvent>& events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const TrackedEvent& a, const TrackedEvent& b) { return time_earlier(a.event, b.event); });
}

}  // namespace vls::detect
