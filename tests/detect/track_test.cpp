// The plain tracker: which matches continue a track, when tracks close, how
// events are rounded and ordered.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detect/track.hpp"
#include "frame_hits.hpp"

namespace vls::detect {
namespace {

using test_hits::frame_hit;
using test_hits::frame_result;
// One update_tracks call: the frame's time in seconds and its candidates.
struct Frame {
    double t;
    std::vector<TrackCandidate> candidates;
};

// Feeds frames in order to a tracker made from opts, then finish_tracks consumes the tracker and
// returns its events, so tests give times directly instead of frame indices and fps.
std::vector<KillEvent> track_frames(const std::vector<Frame>& frames, const DetectOpts& opts = {}) {
    Tracker tracker = make_tracker(opts);
    for (const auto& frame : frames) update_tracks(tracker, frame.t, frame.candidates);
    return finish_tracks(std::move(tracker));
}

TEST(PlainTracker, MakesTrackerFromOptions) {
    // make_tracker copies assocDx, slideDown and endGap from the options; slideUp comes out as 6
    // and minHits as 1 with no option set for them, and both track lists start empty.
    DetectOpts opts;
    opts.assocDx = 11.5;
    opts.slideDown = 33.0;
    opts.endGap = 0.75;
    const Tracker tracker = make_tracker(opts);
    EXPECT_EQ(tracker.assocDx, 11.5);
    EXPECT_EQ(tracker.slideDown, 33.0);
    EXPECT_EQ(tracker.slideUp, 6.0);
    EXPECT_EQ(tracker.endGap, 0.75);
    EXPECT_EQ(tracker.minHits, 1u);
    EXPECT_TRUE(tracker.open.empty());
    EXPECT_TRUE(tracker.closed.empty());
}

TEST(PlainTracker, NoMatchesGiveNoEvents) {
    // Frames with no hits, or no frames at all, give no events.
    const DetectOpts opts;
    const std::vector<FrameResult> results = {frame_result(0), frame_result(1), frame_result(2)};
    EXPECT_TRUE(run_plain_tracker(results, opts).empty());
    EXPECT_TRUE(run_plain_tracker({}, opts).empty());
}

TEST(PlainTracker, SingleMatchIsOneEvent) {
    DetectOpts opts;
    // At 4 fps frame 10 is at 10 / 4 = 2.5 s; one hit gives tEnd equal to t, x0/y0 equal to x/y,
    // and confidence 0.87654 rounded to 0.8765.
    opts.fps = 4.0;
    const std::vector<FrameResult> results = {frame_result(0), frame_result(10, {frame_hit(37, 12, 0.87654f)}),
                                              frame_result(11)};
    const auto events = run_plain_tracker(results, opts);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].t, 2.5);
    EXPECT_EQ(events[0].tEnd, 2.5);
    EXPECT_EQ(events[0].confidence, 0.8765f);
    EXPECT_EQ(events[0].frameHits, 1u);
    EXPECT_EQ(events[0].x, 37.0);
    EXPECT_EQ(events[0].y, 12.0);
    EXPECT_EQ(events[0].x0, 37.0);
    EXPECT_EQ(events[0].y0, 12.0);
}

// A track at (100, 50); the next frame's single match lies at the offset.
struct JoinCase {
    std::string name;
    double assocDx, slideDown;
    std::int64_t dx, dy;
    bool joins;
};

// The window is |dx| <= assocDx and -6 <= dy <= slideDown with every bound included; slideUp stays
// 6 whatever slideDown is, and assocDx 24.5 admits 24 but not 25.
TEST(PlainTracker, JoinWindowBoundsAreInclusive) {
    const std::vector<JoinCase> cases = {
        {"same place", 24, 70, 0, 0, true},
        {"dx at +assocDx", 24, 70, 24, 0, true},
        {"dx at -assocDx", 24, 70, -24, 0, true},
        {"dx one beyond", 24, 70, 25, 0, false},
        {"dx one beyond, left", 24, 70, -25, 0, false},
        {"up by slideUp", 24, 70, 0, -6, true},
        {"up one beyond slideUp", 24, 70, 0, -7, false},
        {"down by slideDown", 24, 70, 0, 70, true},
        {"down one beyond slideDown", 24, 70, 0, 71, false},
        {"corner of the window", 24, 70, -24, 70, true},
        {"corner, up", 24, 70, 24, -6, true},
        {"narrow assocDx at bound", 10, 70, 10, 3, true},
        {"narrow assocDx beyond", 10, 70, -11, 3, false},
        {"fractional assocDx", 24.5, 70, 24, 0, true},
        {"fractional assocDx beyond", 24.5, 70, 25, 0, false},
        {"no downward slide allowed", 24, 0, 0, 1, false},
        {"no downward slide, level", 24, 0, 3, 0, true},
        {"upward limit does not follow slideDown", 24, 200, 0, -7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetectOpts opts;
        opts.assocDx = c.assocDx;
        opts.slideDown = c.slideDown;
        // Offsets stay within -25..+71 of (100, 50), so the casts to unsigned do not wrap.
        const auto x = static_cast<std::uint64_t>(100 + c.dx);
        const auto y = static_cast<std::uint64_t>(50 + c.dy);
        // The second frame is 0.25 s later and the same-place case joins, so time alone splits no
        // case.
        const auto events = track_frames({{0.0, {{100, 50, 0.8f}}}, {0.25, {{x, y, 0.7f}}}}, opts);
        if (c.joins) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].frameHits, 2u);
            EXPECT_EQ(events[0].t, 0.0);
            EXPECT_EQ(events[0].tEnd, 0.25);
            // A joined event reports the last match for both x/y and x0/y0, while confidence keeps
            // the higher first score 0.8.
            EXPECT_EQ(events[0].x, static_cast<double>(x));
            EXPECT_EQ(events[0].y, static_cast<double>(y));
            EXPECT_EQ(events[0].x0, static_cast<double>(x));
            EXPECT_EQ(events[0].y0, static_cast<double>(y));
            EXPECT_EQ(events[0].confidence, 0.8f);
        } else {
            // Unjoined, the second match opens its own track and events come by start time: the
            // old track at 0, the new at 0.25.
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].frameHits, 1u);
            EXPECT_EQ(events[0].x, 100.0);
            EXPECT_EQ(events[1].frameHits, 1u);
            EXPECT_EQ(events[1].t, 0.25);
            EXPECT_EQ(events[1].x, static_cast<double>(x));
            EXPECT_EQ(events[1].y, static_cast<double>(y));
        }
    }
}

// A match at frame 0 and one at `second_frame`, same place, at the given fps.
struct GapCase {
    double fps, endGap;
    std::uint64_t second_frame;
    bool joins;
};

TEST(PlainTracker, EndGapClosesOnlyWhenStrictlyExceeded) {
    // A track closes only when the time since its last match strictly exceeds endGap: at 4 fps
    // frame 4 is 1.0 s later and joins under endGap 1.0, frame 5 is 1.25 s and does not, and with
    // endGap 0 even frame 1 splits.
    const std::vector<GapCase> cases = {
        {4.0, 1.0, 4, true},    // exactly 1.0 s later
        {4.0, 1.0, 5, false},   // 1.25 s later
        {4.0, 0.5, 2, true},
        {4.0, 0.5, 3, false},
        {3.0, 1.0, 3, true},
        {3.0, 1.0, 4, false},
        {4.0, 0.0, 1, false},   // no gap allowed at all
        {4.0, 2.0, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fps " + std::to_string(c.fps) + " endGap " + std::to_string(c.endGap) + " frame " +
                     std::to_string(c.second_frame));
        DetectOpts opts;
        opts.fps = c.fps;
        opts.endGap = c.endGap;
        std::vector<FrameResult> results;
        for (std::uint64_t k = 0; k <= c.second_frame; ++k) {
            // Frames between the two hits are given with no hits.
            if (k == 0 || k == c.second_frame)
                results.push_back(frame_result(k, {frame_hit(40, 20, 0.9f)}));
            else
                results.push_back(frame_result(k));
        }
        const auto events = run_plain_tracker(results, opts);
        ASSERT_EQ(events.size(), c.joins ? 1u : 2u);
        if (c.joins) {
            EXPECT_EQ(events[0].frameHits, 2u);
            // tEnd is the second frame's time rounded to milliseconds, e.g. 3 / 3.0 = 1.0.
            EXPECT_EQ(events[0].tEnd, round_to_millis(static_cast<double>(c.second_frame) / c.fps));
        }
    }
}

TEST(PlainTracker, FrameWithoutMatchesClosesIdleTrack) {
    // At t 1.0 the gap equals endGap, so the track stays open but is marked untouched; at 1.25 the
    // gap exceeds it and the track closes.
    DetectOpts opts;
    opts.endGap = 1.0;
    Tracker tracker = make_tracker(opts);
    const std::vector<TrackCandidate> one = {{40, 20, 0.9f}};
    update_tracks(tracker, 0.0, one);
    update_tracks(tracker, 1.0, {});
    ASSERT_EQ(tracker.open.size(), 1u);
    EXPECT_FALSE(tracker.open[0].touched);
    update_tracks(tracker, 1.25, {});
    EXPECT_TRUE(tracker.open.empty());
    ASSERT_EQ(tracker.closed.size(), 1u);
    // lastT is the time of the last match, 0.0, not the time the track was closed.
    EXPECT_EQ(tracker.closed[0].lastT, 0.0);

    // A closed track never reopens, even for a match at its old place.
    update_tracks(tracker, 1.5, one);
    ASSERT_EQ(tracker.open.size(), 1u);
    // The new track starts with firstT 1.5 and one hit, and the closed list keeps its single
    // entry.
    EXPECT_EQ(tracker.open[0].firstT, 1.5);
    EXPECT_EQ(tracker.open[0].hits, 1u);
    EXPECT_EQ(tracker.closed.size(), 1u);
}

// Two matches of one frame near one track at (100, 50): the better one joins
// it and the other opens a track, whatever order they come in.
struct SameFrameCase {
    std::string name;
    std::vector<TrackCandidate> candidates;
    double joined_x, joined_y;
    double new_x, new_y;
};

TEST(PlainTracker, TrackTakesAtMostOneMatchPerFrame) {
    // Among matches in one track's window the higher score joins it and the other opens a track;
    // ties go to the one given first, and score outranks nearness.
    const std::vector<SameFrameCase> cases = {
        {"better second", {{100, 52, 0.7f}, {101, 50, 0.9f}}, 101, 50, 100, 52},
        {"better first", {{101, 50, 0.9f}, {100, 52, 0.7f}}, 101, 50, 100, 52},
        // Ties keep the given (y, then x) order.
        {"tie, first given wins", {{100, 52, 0.8f}, {101, 50, 0.8f}}, 100, 52, 101, 50},
        {"tie, other order", {{101, 50, 0.8f}, {100, 52, 0.8f}}, 101, 50, 100, 52},
        // The nearer match loses to the higher score.
        {"far better one", {{100, 50, 0.6f}, {120, 110, 0.95f}}, 120, 110, 100, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Default options and a second frame 0.5 s later; the joined track, begun at 0, is
        // reported before the new one.
        const auto events = track_frames({{0.0, {{100, 50, 0.85f}}}, {0.5, c.candidates}});
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].t, 0.0);
        EXPECT_EQ(events[0].frameHits, 2u);
        EXPECT_EQ(events[0].x, c.joined_x);
        EXPECT_EQ(events[0].y, c.joined_y);
        EXPECT_EQ(events[1].t, 0.5);
        EXPECT_EQ(events[1].frameHits, 1u);
        EXPECT_EQ(events[1].x, c.new_x);
        EXPECT_EQ(events[1].y, c.new_y);
    }
}

TEST(PlainTracker, TrackMadeInAFrameTakesNoOtherMatchOfIt) {
    // Three matches on top of each other in one frame: three tracks.
    const auto events = track_frames({{0.0, {{10, 10, 0.9f}, {10, 11, 0.8f}, {11, 10, 0.7f}}}});
    // A track made from one match of a frame cannot take another match of that frame, so none of
    // the three reaches two hits.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.frameHits, 1u);
}

// Two tracks made in the first frame (creation order by score); the next
// frame's match at (cx, cy) goes to the nearer qualifying one, the earlier
// one on a tie.
struct ChoiceCase {
    std::string name;
    float score_a, score_b;  // track A at (100, 50), track B at (110, 50)
    std::uint64_t cx, cy;
    double chosen_x0;        // x of the first match of the track that takes it
};

TEST(PlainTracker, NearestQualifyingTrackWinsAndEarlierOnTies) {
    // Distance is |dx| + |dy|: at (105, 50) both tracks are 5 away, so the one made first, the
    // higher-scored, takes it; at (108, 50) B is 2 away and wins even when made second.
    const std::vector<ChoiceCase> cases = {
        {"tie, A made first", 0.9f, 0.8f, 105, 50, 100},
        {"tie, B made first", 0.8f, 0.9f, 105, 50, 110},
        {"nearer B although A is first", 0.9f, 0.8f, 108, 50, 110},
        {"nearer A although B is first", 0.8f, 0.9f, 103, 50, 100},
        {"distance counts dy too", 0.9f, 0.8f, 104, 60, 100},  // A: 4+10, B: 6+10
        {"tie with dy", 0.8f, 0.9f, 105, 53, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker tracker = make_tracker(DetectOpts{});
        const std::vector<TrackCandidate> first = {{100, 50, c.score_a}, {110, 50, c.score_b}};
        update_tracks(tracker, 0.0, first);
        ASSERT_EQ(tracker.open.size(), 2u);
        const std::vector<TrackCandidate> second = {{c.cx, c.cy, 0.5f}};
        update_tracks(tracker, 0.5, second);
        // Both tracks stay open and no third track is made, so the match joined exactly one.
        ASSERT_EQ(tracker.open.size(), 2u);
        // Tracks of one frame are made in score order.
        const bool a_first = c.score_a > c.score_b;
        const PlainTrack& track_a = tracker.open[a_first ? 0 : 1];
        const PlainTrack& track_b = tracker.open[a_first ? 1 : 0];
        // chosen_x0 100 names track A and 110 names track B.
        const PlainTrack& taker = c.chosen_x0 == 100 ? track_a : track_b;
        const PlainTrack& other = c.chosen_x0 == 100 ? track_b : track_a;
        EXPECT_EQ(taker.hits, 2u);
        EXPECT_EQ(taker.x, static_cast<double>(c.cx));
        EXPECT_EQ(taker.y, static_cast<double>(c.cy));
        EXPECT_EQ(taker.firstT, 0.0);
        EXPECT_EQ(taker.lastT, 0.5);
        EXPECT_EQ(other.hits, 1u);
    }
}

TEST(PlainTracker, BestScoreRisesOnlyOnHigherScores) {
    // Confidence is the highest score a track has seen, while every matched score, even a lower
    // one, moves it: frames 0.25 s apart shift the match one pixel right and down each time.
    struct Case {
        std::vector<float> scores;
        float confidence;
    };
    const std::vector<Case> cases = {
        {{0.7f, 0.6f}, 0.7f},
        {{0.7f, 0.9f, 0.8f}, 0.9f},
        {{0.6f, 0.6f, 0.61f}, 0.61f},
    };
    for (const auto& c : cases) {
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < c.scores.size(); ++i)
            frames.push_back({0.25 * static_cast<double>(i), {{100 + i, 50 + i, c.scores[i]}}});
        const auto events = track_frames(frames);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].confidence, c.confidence);
        EXPECT_EQ(events[0].frameHits, c.scores.size());
        // A lower score still moves the track.
        EXPECT_EQ(events[0].x, 100.0 + static_cast<double>(c.scores.size() - 1));
    }
}

TEST(PlainTracker, TracksClosedTogetherComeInReverseOpenOrder) {
    // The three tracks open in score order x 10, 200, 400; at t 2.0 with no hits all close and are
    // appended to the closed list in reverse of that order.
    Tracker tracker = make_tracker(DetectOpts{});
    const std::vector<TrackCandidate> first = {{10, 5, 0.9f}, {200, 5, 0.8f}, {400, 5, 0.7f}};
    update_tracks(tracker, 0.0, first);
    update_tracks(tracker, 2.0, {});
    ASSERT_EQ(tracker.closed.size(), 3u);
    EXPECT_EQ(tracker.closed[0].x, 400.0);
    EXPECT_EQ(tracker.closed[1].x, 200.0);
    EXPECT_EQ(tracker.closed[2].x, 10.0);
    // finish_tracks orders by start time and keeps the closing order among equal times.
    const auto events = finish_tracks(std::move(tracker));
    ASSERT_EQ(events.size(), 3u);
    // Equal times keep the closing order.
    EXPECT_EQ(events[0].x, 400.0);
    EXPECT_EQ(events[1].x, 200.0);
    EXPECT_EQ(events[2].x, 10.0);
}

TEST(PlainTracker, ClosedComeBeforeOpenOnEqualTimes) {
    // B is made first (higher score) and stays open; A closes. Both start at 0.
    const auto events = track_frames({
        {0.0, {{10, 5, 0.7f}, {200, 5, 0.9f}}},
        {1.0, {{200, 6, 0.9f}}},
        {2.0, {{200, 7, 0.9f}}},
    });
    // Closed tracks are listed before open ones and the sort by start time keeps that for equal
    // times, so A with one hit precedes B, open to the end with three.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].x, 10.0);
    EXPECT_EQ(events[0].frameHits, 1u);
    EXPECT_EQ(events[1].x, 200.0);
    EXPECT_EQ(events[1].frameHits, 3u);
}

TEST(PlainTracker, EventsAreOrderedByStartTime) {
    // A late track closes first, an early one stays open: the list still
    // starts with the early one.
    const auto events = track_frames({
        {0.0, {{10, 5, 0.9f}}},
        {1.0, {{10, 5, 0.9f}, {300, 5, 0.8f}}},
        {2.0, {{10, 5, 0.9f}}},
        {3.0, {{10, 5, 0.9f}}},
        {3.5, {{500, 40, 0.6f}}},
    });
    // The track at x 10 is matched every frame up to 3.0, so its tEnd is 3.0; the match at (500,
    // 40) opens a third track at 3.5.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].t, 0.0);
    EXPECT_EQ(events[0].x, 10.0);
    EXPECT_EQ(events[0].tEnd, 3.0);
    EXPECT_EQ(events[1].t, 1.0);
    EXPECT_EQ(events[1].x, 300.0);
    EXPECT_EQ(events[2].t, 3.5);
    EXPECT_EQ(events[2].x, 500.0);
}

TEST(PlainTracker, FrameTimesAreIndexOverFps) {
    // Frame times are index / fps: frame 1 at 16 fps is 0.0625 s and frame 33 is 2.0625 s; endGap
    // 10 keeps the 2 s gap from closing the track.
    DetectOpts opts;
    opts.fps = 16.0;
    opts.endGap = 10.0;
    // 1/16 s is a half millisecond short of 0.063: halves round away from zero.
    const std::vector<FrameResult> results = {frame_result(1, {frame_hit(5, 5, 0.9f)}),
                                              frame_result(33, {frame_hit(6, 5, 0.9f)})};
    const auto events = run_plain_tracker(results, opts);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].t, 0.063);
    EXPECT_EQ(events[0].tEnd, 2.063);  // 2.0625
}

TEST(TrackRounding, TimesToTheMillisecondHalvesAwayFromZero) {
    // round_to_millis rounds to three decimals with halves away from zero, -0.0625 to -0.063
    // included; 599.9996 carries to 600.0, and NaN and infinity pass through.
    struct Case {
        double in, out;
    };
    const std::vector<Case> cases = {
        {0.0, 0.0},       {2.5, 2.5},         {0.0625, 0.063},   {2.0625, 2.063},   {0.1875, 0.188},
        {1.2344, 1.234},  {1.2346, 1.235},    {1.0 / 3.0, 0.333}, {2.0 / 3.0, 0.667}, {1234.5, 1234.5},
        {-0.0625, -0.063}, {599.9996, 600.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(round_to_millis(c.in), c.out);
    }
    EXPECT_TRUE(std::isnan(round_to_millis(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(round_to_millis(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(TrackRounding, ConfidenceToFourDecimalsFromTheWidenedScore) {
    // round_confidence widens the float to double before rounding to four decimals, so the float's
    // exact stored value decides halves; NaN and both infinities pass through unchanged.
    struct Case {
        float in, out;
    };
    const std::vector<Case> cases = {
        {0.87654f, 0.8765f}, {0.5f, 0.5f},   {1.0f, 1.0f},         {0.0f, 0.0f},
        {0.03125f, 0.0313f},                 // an exact half: away from zero
        {-0.03125f, -0.0313f},
        {0.00125f, 0.0012f},                 // just below a half once widened
        {0.00005f, 0.0f},                    // likewise; float arithmetic would give 0.0001
        {0.61234f, 0.6123f}, {0.99996f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(round_confidence(c.in), c.out);
    }
    EXPECT_TRUE(std::isnan(round_confidence(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(round_confidence(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    EXPECT_EQ(round_confidence(-std::numeric_limits<float>::infinity()), -std::numeric_limits<float>::infinity());
}

TEST(PlainTracker, NanScoreRanksBelowEveryNumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Near a track, a NaN-scored match and a weak real one: the real one joins.
    const auto events = track_frames({{0.0, {{100, 50, 0.9f}}}, {0.5, {{100, 50, nan}, {101, 50, 0.1f}}}});
    // The NaN match is not chosen and opens its own track; the joined track keeps confidence 0.9,
    // as 0.1 is lower, and the NaN track's confidence stays NaN.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].frameHits, 2u);
    EXPECT_EQ(events[0].x, 101.0);
    EXPECT_EQ(events[0].confidence, 0.9f);
    EXPECT_TRUE(std::isnan(events[1].confidence));
    EXPECT_EQ(events[1].x, 100.0);

    // Score order of a mixed list: numbers highest first, NaN last, stable.
    std::vector<float> scores = {0.2f, nan, 0.9f, 0.2f, -1.0f};
    std::vector<int> order = {0, 1, 2, 3, 4};
    // Used as the less-than of stable_sort, score_ranks_higher puts 0.9 first, the two 0.2s in
    // given order 0 then 3, then -1.0, then the NaN.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return score_ranks_higher(scores[a], scores[b]); });
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 4, 1}));
}

TEST(PlainTracker, FingerprintsPlayNoPart) {
    // Two hits with wholly different fingerprints, 2 pixels right and 1 down, still join; at 2 fps
    // frame 1 is 0.5 s, the tEnd reported.
    DetectOpts opts;
    opts.fps = 2.0;
    FrameHit a = frame_hit(100, 50, 0.8f);
    a.fingerprint.assign(FINGERPRINT_LEN, 7);
    FrameHit b = frame_hit(102, 51, 0.8f);
    b.fingerprint.assign(FINGERPRINT_LEN, 200);
    const std::vector<FrameResult> results = {frame_result(0, {a}), frame_result(1, {b})};
    const auto events = run_plain_tracker(results, opts);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].frameHits, 2u);
    EXPECT_EQ(events[0].tEnd, 0.5);
}

}  // namespace
}  // namespace vls::detect

namespace vls::detect {
namespace {

TEST(PlainTracker, ManyEqualScoresKeepTheirGivenOrder) {
    // Forty matches of one frame at three score levels, each opening a track:
    // tracks are made highest score first, equal scores in the given order,
    // and the events (all at t = 0) keep that order.
    const float levels[3] = {0.5f, 0.9f, 0.7f};
    std::vector<TrackCandidate> candidates;
    // Since 7 is 1 modulo 3, (i * 7) % 3 equals i % 3: x 0 gets 0.5, x 100 gets 0.9, x 200 gets
    // 0.7, and so on; the matches are 100 pixels apart in x.
    for (std::uint64_t i = 0; i < 40; ++i) candidates.push_back({i * 100, 7, levels[(i * 7) % 3]});
    std::vector<double> expected_x;
    // The expected order takes every 0.9 in given order, then every 0.7, then every 0.5.
    for (float level : {0.9f, 0.7f, 0.5f})
        for (const auto& c : candidates)
            if (c.score == level) expected_x.push_back(static_cast<double>(c.x));

    const auto events = track_frames({{0.0, candidates}});
    ASSERT_EQ(events.size(), 40u);
    std::vector<double> got_x;
    for (const auto& e : events) got_x.push_back(e.x);
    EXPECT_EQ(got_x, expected_x);
}

}  // namespace
}  // namespace vls::detect

namespace vls::detect {
namespace {

// ---- One event per feed line ----

TrackedEvent tracked(double t, double y, float confidence, double x = 0) {
    // Start and current position are both (x, y), and firstT and firstY copy t and y; tests change
    // event fields afterwards to tell the start from the end.
    TrackedEvent e;
    e.event.t = t;
    e.event.confidence = confidence;
    e.event.x = e.event.x0 = x;
    e.event.y = e.event.y0 = y;
    e.firstT = t;
    e.firstY = y;
    return e;
}

TEST(OneEventPerLine, EventsBegunOnOneFrameOnOneLineAreOne) {
    // Line radius 11. Events are named by their x, which plays no part.
    struct Case {
        const char* name;
        std::vector<TrackedEvent> events;  // in the tracker's order
        std::vector<double> kept_x;
    };
    // Events begun at the same time whose first rows lie within the radius of a kept event are
    // dropped; the highest confidence is kept, the earlier on ties, in input order. With radius
    // 11, rows 9 and 31 join row 20 but 8 and 32 do not; in the chain 0, 10, 20 row 10 falls to
    // row 0, and row 20, 20 away from 0, stays.
    const Case cases[] = {
        {"none", {}, {}},
        {"player and victim on one line: the stronger stays",
         {tracked(1.0, 20, 0.61f, 1), tracked(1.0, 20, 0.97f, 2)}, {2}},
        {"equal confidence: the earlier in the tracker's order stays",
         {tracked(1.0, 20, 0.9f, 1), tracked(1.0, 20, 0.9f, 2)}, {1}},
        {"rows exactly the radius apart are one line",
         {tracked(1.0, 20, 0.9f, 1), tracked(1.0, 31, 0.8f, 2), tracked(1.0, 9, 0.8f, 3)}, {1}},
        {"one row beyond the radius is another line",
         {tracked(1.0, 20, 0.9f, 1), tracked(1.0, 32, 0.8f, 2), tracked(1.0, 8, 0.8f, 3)}, {1, 2, 3}},
        {"two kill lines on screen at once stay two",
         {tracked(1.0, 10, 0.99f, 1), tracked(1.0, 40, 0.98f, 2)}, {1, 2}},
        {"the same row begun on another frame is another kill",
         {tracked(1.0, 20, 0.9f, 1), tracked(1.25, 20, 0.95f, 2)}, {1, 2}},
        {"only kept events absorb others: a chain keeps its far end",
         {tracked(1.0, 0, 0.9f, 1), tracked(1.0, 10, 0.8f, 2), tracked(1.0, 20, 0.7f, 3)}, {1, 3}},
    };
    for (const Case& c : cases) {
        std::vector<double> got;
        // The second argument is the line radius in rows.
        for (const KillEvent& e : one_event_per_line(c.events, 11)) got.push_back(e.x);
        EXPECT_EQ(got, c.kept_x) << c.name;
    }
}

TEST(OneEventPerLine, KeptEventIsReportedUnchanged) {
    // The stronger event is returned whole: its tEnd, frameHits, current x/y and start x0/y0 are
    // all kept, nothing taken from the weaker one.
    TrackedEvent weak = tracked(2.5, 30, 0.6f, 200);
    TrackedEvent strong = tracked(2.5, 31, 0.95f, 12);
    strong.event.tEnd = 4.0;
    strong.event.frameHits = 7;
    strong.event.x = 14;
    strong.event.y = 40;
    const auto events = one_event_per_line({weak, strong}, 11);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].t, 2.5);
    EXPECT_EQ(events[0].tEnd, 4.0);
    EXPECT_EQ(events[0].confidence, 0.95f);
    EXPECT_EQ(events[0].frameHits, 7u);
    EXPECT_EQ(events[0].x, 14.0);
    EXPECT_EQ(events[0].y, 40.0);
    EXPECT_EQ(events[0].x0, 12.0);
    EXPECT_EQ(events[0].y0, 31.0);
}

TEST(OneEventPerLine, PlainTrackerReportsWhereItsTracksBegan) {
    // The plain tracker reports the last position only; the line is told by
    // the first one. The track moves down 30 rows after it began.
    std::vector<FrameResult> results = {
        frame_result(0, {frame_hit(10, 20, 0.9f), frame_hit(150, 20, 0.6f)}),
        frame_result(1, {frame_hit(10, 50, 0.9f), frame_hit(150, 20, 0.6f)}),
    };
    DetectOpts opts;
    opts.fps = 4;
    // Both tracks begin at frame 0 on row 20, so they share a line by firstY although the stronger
    // one now sits at row 50, 30 rows from the other.
    const auto tracked_events = run_plain_tracked(results, opts);
    ASSERT_EQ(tracked_events.size(), 2u);
    EXPECT_EQ(tracked_events[0].firstY, 20.0);
    EXPECT_EQ(tracked_events[0].event.y, 50.0);
    const auto events = one_event_per_line(tracked_events, 11);
    ASSERT_EQ(events.size(), 1u);
    // The 0.9 track at x 10 outranks the 0.6 one at x 150.
    EXPECT_EQ(events[0].x, 10.0);
}

}  // namespace
}  // namespace vls::detect
