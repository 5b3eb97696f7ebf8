/*
 * Groups a scan's per-frame matches into tracks by comparing their kill-feed fingerprints, then
 * turns tracks with enough hits into events ordered by time. Each frame, update_fp_tracks first
 * closes tracks idle longer than endGap. It then hands the hits, highest score first, to at most
 * one untouched track each: the most similar above fpThresh, else the most similar above fpThresh
 * - fpRelax that the hit could have slid to, else a new track. The finish functions must come
 * last; they drain both the closed and open lists. run_fp_tracked drives the same sequence over a
 * whole result list.
 */
#include "detect/fingerprint_track.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <ostream>

#include "detect/fingerprint.hpp"
#include "detect/track.hpp"

namespace vls::detect {

// Only copies values; the open and closed lists start empty and traceOut stays null.
FpTracker make_fp_tracker(const FingerprintKnobs& knobs, double assocDx, std::uint64_t frameWidth,
                          std::uint64_t templateWidth) {
    FpTracker tracker;
    tracker.endGap = knobs.end_gap;
    tracker.slidePps = knobs.slide_pps;
    tracker.slideUp = knobs.slide_up;
    tracker.assocDx = assocDx;
    tracker.frameWidth = frameWidth;
    tracker.templateWidth = templateWidth;
    tracker.fpThresh = knobs.fp_thresh;
    tracker.minHits = knobs.min_hits;
    tracker.fpKeep = knobs.fp_keep;
    tracker.fpRelax = knobs.fp_relax;
    tracker.trace = knobs.trace;
    return tracker;
}

// The knobs are read at this call, so a tracker made later sees whatever values hold then.
FpTracker make_fp_tracker(const DetectOpts& opts, std::uint64_t frameWidth, std::uint64_t templateWidth) {
    return make_fp_tracker(read_fingerprint_knobs(), opts.assocDx, frameWidth, templateWidth);
}

namespace {

// Saturation point for votes and updates, so repeated matches stop at 65535 instead of wrapping to
// 0.
constexpr std::uint16_t COUNT_MAX = std::numeric_limits<std::uint16_t>::max();

// Walks backwards so that erasing entry i leaves the entries still to visit in place. The gap test
// is strict: with endGap 1.5, a track last seen at 2.0 survives t = 3.5 and closes at any later t.
void close_idle(FpTracker& tracker, double t) {
    auto& open = tracker.open;
    for (std::size_t i = open.size(); i-- > 0;) {
        const FpTrack& track = open[i];
        if (t - track.lastT > tracker.endGap) {
            tracker.closed.push_back(
                {track.firstT, track.lastT, track.x, track.y, track.x0, track.y0, track.best, track.hits});
            // Erasing destroys the track, which releases its three 1024-entry lists.
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// The vote share a byte needs to stay in a track's mask: at least 70 % of
// the fingerprints counted, rounded up (3 -> 3, 4 -> 3, 5 -> 4, 10 -> 7).
// Whole-number arithmetic gives the same quota as ceil(0.7 * n) for every
// 16-bit count without depending on how 0.7 rounds.
std::uint32_t vote_quota(std::uint16_t updates) { return (7u * updates + 9u) / 10u; }

// The best patch changes only on a strictly higher score, so a tie keeps the earlier fingerprint.
void join_track(FpTrack& track, const FrameHit& hit, double t, const Bytes& bits, std::optional<Band> band) {
    if (hit.score > track.best) {
        track.bestPatch = hit.fingerprint;
        track.best = hit.score;
    }
    const std::size_t n = std::min(track.votes.size(), bits.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (bits[i] == 1 && track.votes[i] < COUNT_MAX) track.votes[i] += 1;
    }
    if (track.updates < COUNT_MAX) track.updates += 1;

    // Until the track has counted two fingerprints, the mask is just the latest bits. From the
    // third on, a byte must reach the quota: with 3 updates the quota is 3, so only bytes marked
    // every time stay.
    if (track.updates <= 2) {
        track.mask = bits;
    } else {
        const std::uint32_t quota = vote_quota(track.updates);
        bool any = false;
        track.mask.assign(track.votes.size(), 0);
        for (std::size_t i = 0; i < track.votes.size(); ++i) {
            if (track.votes[i] >= quota) {
                track.mask[i] = 1;
                any = true;
            }
        }
        // When no byte reaches the quota, the current bits stand in, so voting alone never leaves
        // the mask empty.
        if (!any) track.mask = bits;
    }
    clear_template_band(track.mask, band);

    track.lastT = t;
    track.hits += 1;
    track.x = static_cast<double>(hit.x);
    track.y = static_cast<double>(hit.y);
    // Marks the track as used in this frame, so a second hit of the same frame cannot also join
    // it.
    track.touched = true;
}

// The first fingerprint's 0/1 bits seed the vote counts directly, matching updates = 1.
FpTrack open_track(const FrameHit& hit, double t, const Bytes& bits, std::optional<Band> band) {
    FpTrack track;
    track.votes.assign(bits.begin(), bits.end());
    track.mask = bits;
    clear_template_band(track.mask, band);
    track.bestPatch = hit.fingerprint;
    track.firstT = t;
    track.lastT = t;
    track.x = track.x0 = static_cast<double>(hit.x);
    track.y = track.y0 = static_cast<double>(hit.y);
    track.best = hit.score;
    track.hits = 1;
    track.updates = 1;
    track.touched = true;
    return track;
}

}  // namespace

void update_fp_tracks(FpTracker& tracker, double t, std::span<const FrameHit> hits) {
    // Closing comes before the empty-frame return, so frames without hits still end idle tracks.
    close_idle(tracker, t);
    for (auto& track : tracker.open) track.touched = false;
    if (hits.empty()) return;

    std::vector<const FrameHit*> ordered;
    ordered.reserve(hits.size());
    for (const auto& hit : hits) ordered.push_back(&hit);
    // Stable, so hits whose scores rank alike keep their input order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const FrameHit* a, const FrameHit* b) {
        return score_ranks_higher(a->score, b->score);
    });

    for (const FrameHit* hit : ordered) {
        const double x = static_cast<double>(hit->x);
        const double y = static_cast<double>(hit->y);
        // Both bests start at their thresholds, so only a strictly greater similarity counts; with
        // fpThresh 0.5 and fpRelax 0.1 a rescue needs more than 0.4.
        float bp = tracker.fpThresh;
        float br = tracker.fpThresh - tracker.fpRelax;
        std::optional<std::size_t> primary;
        std::optional<std::size_t> rescue;

        for (std::size_t i = 0; i < tracker.open.size(); ++i) {
            const FpTrack& track = tracker.open[i];
            if (track.touched) continue;
            // The hit is compared with the track's best-scoring fingerprint, not its latest one,
            // and only over the track's mask.
            const float sim = fingerprint_similarity(hit->fingerprint, track.bestPatch, track.mask);
            if (sim > bp) {
                bp = sim;
                primary = i;
            }
            const double dx = x - track.x;
            const double dy = y - track.y;
            // The hit may sit at most slideUp above the last position, within assocDx sideways,
            // and at most elapsed * slidePps + 8 below: with lastT 2.0, t 2.5 and 60 pixels per
            // second, up to 38 pixels down.
            const bool slid_there = dy >= -tracker.slideUp && std::fabs(dx) <= tracker.assocDx &&
                                    dy <= (t - track.lastT) * tracker.slidePps + 8.0;
            if (sim > br && slid_there) {
                br = sim;
                rescue = i;
            }
        }

        FpJoin join = FpJoin::New;
        std::size_t target = 0;
        // For a new track the trace reports the relaxed best, which is either the relaxed
        // threshold or the highest rescue similarity.
        float sim_used = br;
        if (primary) {
            join = FpJoin::Primary;
            target = *primary;
            sim_used = bp;
        } else if (rescue) {
            join = FpJoin::Rescue;
            target = *rescue;
            sim_used = br;
        }

        if (tracker.trace) {
            // Written before the join or creation happens; for a join the index refers to `open`
            // as it stands now.
            FpTraceLine line{t, hit->x, hit->y, hit->score, join, target, sim_used, bp, br};
            write_fp_trace_line(tracker.traceOut != nullptr ? *tracker.traceOut : std::cerr, line);
        }

        const std::optional<Band> band = template_band(hit->x, tracker.frameWidth, tracker.templateWidth);
        const Bytes bits = keep_bits(hit->fingerprint, tracker.fpKeep);
        if (join == FpJoin::New) {
            // The new track is already touched, so later hits of this frame cannot join it.
            tracker.open.push_back(open_track(*hit, t, bits, band));
        } else {
            join_track(tracker.open[target], *hit, t, bits, band);
        }
    }
}

std::vector<TrackedEvent> finish_fp_tracked(FpTracker&& tracker) {
    std::vector<TrackedEvent> events;
    events.reserve(tracker.closed.size() + tracker.open.size());
    auto report = [&](double firstT, double lastT, double x, double y, double x0, double y0, float best,
                      std::uint32_t hits) {
        // Tracks below minHits vanish here without an event.
        if (hits < tracker.minHits) return;
        TrackedEvent tracked;
        KillEvent& event = tracked.event;
        // Event times are rounded, while firstT keeps the unrounded start for callers of the
        // tracked form.
        event.t = round_to_millis(firstT);
        event.tEnd = round_to_millis(lastT);
        event.confidence = round_confidence(best);
        event.frameHits = hits;
        event.x = x;
        event.y = y;
        event.x0 = x0;
        event.y0 = y0;
        tracked.firstT = firstT;
        tracked.firstY = y0;
        events.push_back(tracked);
    };
    for (const auto& r : tracker.closed) report(r.firstT, r.lastT, r.x, r.y, r.x0, r.y0, r.best, r.hits);
    for (const auto& r : tracker.open) report(r.firstT, r.lastT, r.x, r.y, r.x0, r.y0, r.best, r.hits);
    // Leaves the moved-from tracker empty of tracks.
    tracker.closed.clear();
    tracker.open.clear();
    sort_events_by_time(events);
    return events;
}

std::vector<KillEvent> finish_fp_tracks(FpTracker&& tracker) {
    return events_of(finish_fp_tracked(std::move(tracker)));
}

std::vector<TrackedEvent> run_fp_tracked(std::span<const FrameResult> results, const DetectOpts& opts,
                                         std::uint64_t frameWidth, std::uint64_t templateWidth,
                                         std::ostream* traceOut) {
    FpTracker tracker = make_fp_tracker(opts, frameWidth, templateWidth);
    tracker.traceOut = traceOut;
    for (const auto& result : results) {
        // A frame's time is its index over fps: frame 75 at 30 fps is 2.5 s.
        const double t = static_cast<double>(result.frame) / opts.fps;
        update_fp_tracks(tracker, t, result.hits);
    }
    return finish_fp_tracked(std::move(tracker));
}

std::vector<KillEvent> run_fp_tracker(std::span<const FrameResult> results, const DetectOpts& opts,
                                      std::uint64_t frameWidth, std::uint64_t templateWidth,
                                      std::ostream* traceOut) {
    return events_of(run_fp_tracked(results, opts, frameWidth, templateWidth, traceOut));
}

std::string fixed3(double value, int width) {
    char buf[64];
    // Keeps the sign of -0.0, which %f prints as "-0.000".
    if (std::isnan(value)) {
        // printf would write "nan" or "-nan"; the trace writes NaN without a sign.
        std::snprintf(buf, sizeof buf, "%*s", width, "NaN");
    } else {
        // Finite values: exact decimal expansion rounded to nearest, ties to
        // even, "-0.000" for negative zero; infinities as "inf" / "-inf".
        std::snprintf(buf, sizeof buf, "%*.3f", width, value);
    }
    return buf;
}

std::string format_fp_trace_line(const FpTraceLine& line) {
    std::string target;
    switch (line.join) {
        case FpJoin::Primary: target = "track#" + std::to_string(line.track); break;
        case FpJoin::Rescue: target = "track#" + std::to_string(line.track) + " (rescue)"; break;
        case FpJoin::New: target = "NEW"; break;
    }
    char xy[64];
    // Coordinates are right-aligned in four characters, so x = 12 prints as "  12".
    std::snprintf(xy, sizeof xy, " x=%4" PRIu64 " y=%4" PRIu64, line.x, line.y);
    std::string out = "[fp-trace] t=" + fixed3(line.t, 7);
    out += xy;
    out += " ms=" + fixed3(line.score);
    out += " -> " + target;
    out += " sim=" + fixed3(line.sim);
    out += " bp=" + fixed3(line.bp);
    out += " br=" + fixed3(line.br);
    return out;
}

void write_fp_trace_line(std::ostream& out, const FpTraceLine& line) {
    // The line and its line feed go out in one insertion and are flushed at once, so each trace
    // line arrives whole and without delay.
    out << (format_fp_trace_line(line) + '\n');
    out.flush();
}

}  // namespace vls::detect
