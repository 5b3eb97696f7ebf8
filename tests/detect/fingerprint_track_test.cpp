// The fingerprint tracker: primary and rescue joins, the learned mask, idle
// closing, event order, and the trace lines.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "detect/fingerprint.hpp"
#include "detect/fingerprint_track.hpp"
#include "detect/knobs.hpp"
#include "frame_hits.hpp"
#include "support/test_support.hpp"

namespace vls::detect {
namespace {

using test_hits::frame_hit;
// A kill-feed line's fingerprint: pseudo-random bytes, a different line per seed.
Bytes line_fp(std::uint32_t seed) {
    Bytes fp(FINGERPRINT_LEN);
    // The seed is scattered by a multiply before the generator starts, so neighbouring seeds give
    // unrelated byte sequences; the added 1 keeps seed 0 from starting at state 0, and unsigned
    // wrap-around in this arithmetic is well defined.
    std::uint32_t state = seed * 2654435761u + 1u;
    for (auto& b : fp) {
        // A linear congruential step; each line's bytes depend only on its seed, so two calls with
        // one seed give identical fingerprints and a primary join with similarity 1.
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 of the state become the byte, because the lowest bits of a
        // power-of-two-modulus generator repeat with short periods.
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return fp;
}

// A fingerprint at level `hi` on bytes [from, to) and `lo` elsewhere.
Bytes range_fp(std::size_t from, std::size_t to, std::uint8_t hi = 200, std::uint8_t lo = 10) {
    Bytes fp(FINGERPRINT_LEN, lo);
    // The bound on FINGERPRINT_LEN clips a range that runs past the end instead of writing out of
    // bounds; an empty or reversed range leaves every byte at `lo`.
    for (std::size_t i = from; i < to && i < FINGERPRINT_LEN; ++i) fp[i] = hi;
    return fp;
}

// A fingerprint at level `hi` on the columns [c0, c1) of every strip.
Bytes column_fp(std::size_t c0, std::size_t c1, std::uint8_t hi, std::uint8_t lo) {
    Bytes fp(FINGERPRINT_LEN, lo);
    for (std::size_t r = 0; r < FINGERPRINT_ROWS; ++r)
        for (std::size_t j = c0; j < c1; ++j) fp[r * FINGERPRINT_COLS + j] = hi;
    return fp;
}

// A tracker with the given knob values that traces into `out`.
struct Traced {
    FpTracker tracker;
    std::ostringstream out;

    explicit Traced(const FingerprintKnobs& knobs, double assocDx = 24.0, std::uint64_t w = 640,
                    std::uint64_t tw = 50)
        : tracker(make_fp_tracker(knobs, assocDx, w, tw)) {
        // Tracing is forced on whatever the knobs say, and pointed at this object's own stream so
        // each test reads only its own lines.
        tracker.trace = true;
        tracker.traceOut = &out;
    }
    // One call stands for one video frame at time t; tests must pass non-decreasing times for the
    // idle-gap closing to mean anything.
    void frame(double t, std::vector<FrameHit> hits) { update_fp_tracks(tracker, t, hits); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        // getline drops the newline each trace line ends with, so the strings compare against the
        // bare line format.
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    // The text after "-> " of the last trace line.
    std::string last_decision() const {
        const auto all = lines();
        // Empty when nothing was traced yet, so tests can call this before any hit.
        if (all.empty()) return "";
        const auto& line = all.back();
        // Every trace line has the form "... ms=X -> DECISION", so the text after the arrow is the
        // join decision and its similarity bounds.
        return line.substr(line.find("-> ") + 3);
    }
};

// Every environment variable the fingerprint tracker reads; KnobEnv clears them all so the
// caller's environment cannot change the defaults a test expects.
const char* const TRACKER_KNOBS[] = {"VLS_FP_THRESH", "VLS_END_GAP",   "VLS_MIN_HITS", "VLS_FP_KEEP",
                                     "VLS_FP_RELAX",  "VLS_SLIDE_PPS", "VLS_SLIDE_UP", "VLS_FP_TRACE"};

// Unsets every tracker knob for the scope, then sets the given ones.
struct KnobEnv {
    // Each override is held by pointer so it keeps a fixed address and restores its variable when
    // KnobEnv goes out of scope.
    std::vector<std::unique_ptr<test::EnvOverride>> overrides;
    explicit KnobEnv(const std::vector<std::pair<const char*, std::string>>& values = {}) {
        // Clearing comes first, so a name also given in `values` is set on top of the cleared
        // state.
        for (const char* name : TRACKER_KNOBS)
            overrides.push_back(std::make_unique<test::EnvOverride>(name, std::nullopt));
        for (const auto& [name, value] : values)
            overrides.push_back(std::make_unique<test::EnvOverride>(name, value));
    }
};

TEST(FpTracker, MakesTrackerFromKnobsAndOptions) {
    DetectOpts opts;
    opts.assocDx = 13.0;
    // The tracker takes endGap from VLS_END_GAP (default 1.5), not from this option, as the
    // expectation below shows.
    opts.endGap = 99.0;     // belongs to the plain tracker
    opts.slideDown = 1.0;   // likewise
    {
        KnobEnv env;
        const FpTracker t = make_fp_tracker(opts, 400, 80);
        EXPECT_EQ(t.endGap, 1.5);
        EXPECT_EQ(t.slidePps, 60.0);
        EXPECT_EQ(t.slideUp, 6.0);
        EXPECT_EQ(t.assocDx, 13.0);
        EXPECT_EQ(t.frameWidth, 400u);
        EXPECT_EQ(t.templateWidth, 80u);
        EXPECT_EQ(t.fpThresh, 0.5f);
        EXPECT_EQ(t.minHits, 2u);
        EXPECT_EQ(t.fpKeep, 0.35f);
        EXPECT_EQ(t.fpRelax, 0.1f);
        EXPECT_FALSE(t.trace);
        EXPECT_TRUE(t.open.empty());
        EXPECT_TRUE(t.closed.empty());
    }
    {
        // With every knob set, each one must override its default, while assocDx still comes from
        // the options.
        KnobEnv env({{"VLS_FP_THRESH", "0.7"},
                     {"VLS_END_GAP", "2.25"},
                     {"VLS_MIN_HITS", "3.9"},
                     {"VLS_FP_KEEP", "0.2"},
                     {"VLS_FP_RELAX", "0.05"},
                     {"VLS_SLIDE_PPS", "90"},
                     {"VLS_SLIDE_UP", "4"},
                     {"VLS_FP_TRACE", ""}});
        const FpTracker t = make_fp_tracker(opts, 400, 80);
        EXPECT_EQ(t.fpThresh, 0.7f);
        EXPECT_EQ(t.endGap, 2.25);
        // "3.9" becomes 3: the hit count knob is truncated, not rounded.
        EXPECT_EQ(t.minHits, 3u);
        EXPECT_EQ(t.fpKeep, 0.2f);
        EXPECT_EQ(t.fpRelax, 0.05f);
        EXPECT_EQ(t.slidePps, 90.0);
        EXPECT_EQ(t.slideUp, 4.0);
        // VLS_FP_TRACE set to an empty string still turns tracing on; being set at all counts, as
        // "0" does in RunTracesEveryHitWhenTheKnobIsSet.
        EXPECT_TRUE(t.trace);
        EXPECT_EQ(t.assocDx, 13.0);
    }
}

// The same line seen again joins its track by resemblance alone, wherever it is.
TEST(FpTracker, SameLineJoinsWhereverItMoved) {
    struct Case {
        std::string name;
        std::uint64_t x, y;
        std::string br;  // raised only when the hit could also have slid there
    };
    // Defaults: slide up 6 px, slide down 8 px plus 60 px/s, assocDx 24. After 0.5 s, y 44 is 6 up
    // and y 88 is 8 + 30 = 38 down, both within reach, so br is raised to 1.000; y 0, y 89 and
    // (500, 300) are out of reach, so br stays 0.5 - 0.1 = 0.400, yet the identical line still
    // joins on resemblance.
    const std::vector<Case> cases = {
        {"in place", 100, 50, "1.000"},
        {"scrolled up", 100, 44, "1.000"},
        {"scrolled far up", 100, 0, "0.400"},
        {"scrolled down within slide reach", 100, 88, "1.000"},
        {"scrolled down beyond slide reach", 100, 89, "0.400"},
        {"far away", 500, 300, "0.400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Traced tr(FingerprintKnobs{});
        tr.frame(0.0, {frame_hit(100, 50, 0.8f, line_fp(1))});
        tr.frame(0.5, {frame_hit(c.x, c.y, 0.7f, line_fp(1))});
        ASSERT_EQ(tr.tracker.open.size(), 1u);
        const FpTrack& track = tr.tracker.open[0];
        EXPECT_EQ(track.hits, 2u);
        // The track's position follows the latest hit while x0 and y0 keep where it was first
        // seen.
        EXPECT_EQ(track.x, static_cast<double>(c.x));
        EXPECT_EQ(track.y, static_cast<double>(c.y));
        EXPECT_EQ(track.x0, 100.0);
        EXPECT_EQ(track.y0, 50.0);
        EXPECT_EQ(track.firstT, 0.0);
        EXPECT_EQ(track.lastT, 0.5);
        // best keeps the highest score, 0.8 from the first frame, not the later 0.7.
        EXPECT_EQ(track.best, 0.8f);
        EXPECT_EQ(track.updates, 2u);
        EXPECT_EQ(tr.last_decision(), "track#0 sim=1.000 bp=1.000 br=" + c.br);
    }
}

TEST(FpTracker, DifferentLineAtTheSamePlaceOpensATrack) {
    Traced tr(FingerprintKnobs{});
    tr.frame(0.0, {frame_hit(100, 50, 0.8f, line_fp(1))});
    tr.frame(0.5, {frame_hit(100, 50, 0.8f, line_fp(2))});
    ASSERT_EQ(tr.tracker.open.size(), 2u);
    EXPECT_EQ(tr.tracker.open[0].hits, 1u);
    EXPECT_EQ(tr.tracker.open[1].hits, 1u);
    EXPECT_EQ(tr.tracker.open[1].firstT, 0.5);
    // A new track reports the relaxed bound as its similarity.
    EXPECT_EQ(tr.last_decision(), "NEW sim=0.400 bp=0.500 br=0.400");

    // And each line keeps finding its own track afterwards.
    tr.frame(1.0, {frame_hit(100, 60, 0.9f, line_fp(2)), frame_hit(100, 40, 0.85f, line_fp(1))});
    ASSERT_EQ(tr.tracker.open.size(), 2u);
    EXPECT_EQ(tr.tracker.open[0].y, 40.0);
    EXPECT_EQ(tr.tracker.open[1].y, 60.0);
    const auto lines = tr.lines();
    // One line per hit: one each in the first two frames and two in the third.
    ASSERT_EQ(lines.size(), 4u);
    // The 0.9 hit is traced first although given first here too; lines[3] being the 0.85 hit
    // confirms hits are taken in score order.
    EXPECT_NE(lines[2].find("y=  60 ms=0.900 -> track#1 sim=1.000"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("y=  40 ms=0.850 -> track#0 sim=1.000"), std::string::npos) << lines[3];
}

// With VLS_FP_THRESH at 1 the identical line is exactly at the threshold: no
// primary join (strict), but a rescue join when it passes the slide test.
// Track at (100, 50) last seen 0.5 s before the hit.
struct RescueCase {
    std::string name;
    std::int64_t dx, dy;
    bool rescued;
    // Defaults match the knob defaults the tracker uses when nothing is set.
    double slideUp = 6, slidePps = 60, assocDx = 24;
    float relax = 0.1f;
};

TEST(FpTracker, RescueJoinNeedsAPlausibleSlide) {
    // Reach downward is 8 px plus slidePps times the 0.5 s gap: 8 + 60 * 0.5 = 38 passes and 39
    // fails; with slidePps 0 only 8 passes; at 200 px/s 8 + 100 = 108 passes. Upward reach is
    // slideUp, and sideways reach is assocDx, both inclusive.
    const std::vector<RescueCase> cases = {
        {"in place", 0, 0, true},
        {"6 px higher", 0, -6, true},
        {"7 px higher", 0, -7, false},
        {"assocDx right", 24, 0, true},
        {"assocDx left", -24, 0, true},
        {"beyond assocDx", 25, 0, false},
        {"beyond assocDx left", -25, 0, false},
        {"38 px lower after 0.5 s", 0, 38, true},
        {"39 px lower after 0.5 s", 0, 39, false},
        {"higher slideUp knob", 0, -10, true, 10},
        {"beyond higher slideUp knob", 0, -11, false, 10},
        {"no slide speed: 8 px", 0, 8, true, 6, 0},
        {"no slide speed: 9 px", 0, 9, false, 6, 0},
        {"fast slide", 3, 108, true, 6, 200},
        {"narrow assocDx", -5, 0, true, 6, 60, 5},
        {"beyond narrow assocDx", 6, 0, false, 6, 60, 5},
        {"no relaxation", 0, 0, false, 6, 60, 24, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FingerprintKnobs knobs;
        // A threshold of 1 makes the identical line's similarity of exactly 1.0 fail the strict
        // primary test, so only the rescue path can join it.
        knobs.fp_thresh = 1.0f;
        knobs.slide_up = c.slideUp;
        knobs.slide_pps = c.slidePps;
        knobs.fp_relax = c.relax;
        Traced tr(knobs, c.assocDx);
        tr.frame(0.0, {frame_hit(100, 50, 0.8f, line_fp(3))});
        tr.frame(0.5, {frame_hit(static_cast<std::uint64_t>(100 + c.dx), static_cast<std::uint64_t>(50 + c.dy), 0.9f,
                              line_fp(3))});
        // Without rescue the relaxed bound is thresh - relax, 1.0 - 0.1 = 0.900, or the threshold
        // itself when relax is 0.
        const std::string br = c.relax == 0.0f ? "1.000" : "0.900";
        if (c.rescued) {
            ASSERT_EQ(tr.tracker.open.size(), 1u);
            EXPECT_EQ(tr.tracker.open[0].hits, 2u);
            EXPECT_EQ(tr.tracker.open[0].best, 0.9f);
            // A rescued join reports br raised to 1.000, as in primary joins whose slide is
            // plausible.
            EXPECT_EQ(tr.last_decision(), "track#0 (rescue) sim=1.000 bp=1.000 br=1.000");
        } else {
            ASSERT_EQ(tr.tracker.open.size(), 2u);
            EXPECT_EQ(tr.last_decision(), "NEW sim=" + br + " bp=1.000 br=" + br);
        }
    }
}

TEST(FpTracker, PrimaryJoinWinsOverRescueAndEarlierTrackOnTies) {
    // Two tracks of the same line, made in one frame: A (higher score) far
    // left, B near the next hit.
    Traced tr(FingerprintKnobs{});
    // Opened in score order, so the 0.9 hit at x 10 becomes track 0 and the 0.8 hit at x 300 track
    // 1.
    tr.frame(0.0, {frame_hit(300, 50, 0.8f, line_fp(4)), frame_hit(10, 50, 0.9f, line_fp(4))});
    ASSERT_EQ(tr.tracker.open.size(), 2u);
    EXPECT_EQ(tr.tracker.open[0].x, 10.0);
    // Equal resemblance: the earlier track takes it although the later one
    // would also pass the slide test.
    tr.frame(0.5, {frame_hit(300, 52, 0.7f, line_fp(4))});
    EXPECT_EQ(tr.tracker.open[0].hits, 2u);
    EXPECT_EQ(tr.tracker.open[0].x, 300.0);
    EXPECT_EQ(tr.tracker.open[1].hits, 1u);
    EXPECT_EQ(tr.last_decision(), "track#0 sim=1.000 bp=1.000 br=1.000");
    // In one frame, the better hit goes first; the second finds the first
    // track taken and joins the other.
    tr.frame(1.0, {frame_hit(300, 54, 0.6f, line_fp(4)), frame_hit(300, 56, 0.75f, line_fp(4))});
    EXPECT_EQ(tr.tracker.open[0].y, 56.0);
    EXPECT_EQ(tr.tracker.open[1].y, 54.0);
    EXPECT_EQ(tr.tracker.open[1].hits, 2u);
    const auto lines = tr.lines();
    // Two lines from the first frame, one from the second, two from the third.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[3].find("y=  56 ms=0.750 -> track#0 "), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("y=  54 ms=0.600 -> track#1 "), std::string::npos) << lines[4];
}

TEST(FpTracker, TrackOpenedInAFrameTakesNoOtherHitOfIt) {
    Traced tr(FingerprintKnobs{});
    // Three hits of one line in one frame: none may join a track opened earlier in the same frame,
    // so each opens its own.
    tr.frame(0.0, {frame_hit(10, 50, 0.7f, line_fp(5)), frame_hit(10, 52, 0.7f, line_fp(5)),
                   frame_hit(12, 50, 0.9f, line_fp(5))});
    ASSERT_EQ(tr.tracker.open.size(), 3u);
    // Opened in score order, equal scores in the given order.
    EXPECT_EQ(tr.tracker.open[0].x, 12.0);
    // The two 0.7 hits keep their list order (y 50 before y 52), so the ordering by score is
    // stable.
    EXPECT_EQ(tr.tracker.open[1].y, 50.0);
    EXPECT_EQ(tr.tracker.open[2].y, 52.0);
    for (const auto& line : tr.lines()) EXPECT_NE(line.find("-> NEW"), std::string::npos) << line;
}

TEST(FpTracker, EqualScoresKeepTheirGivenOrderAcrossManyHits) {
    // Forty different lines in one frame at three score levels.
    const float levels[3] = {0.6f, 0.9f, 0.75f};
    std::vector<FrameHit> hits;
    // (i * 5) % 3 runs 0, 2, 1, 0, ... so the three levels interleave: x 0 at 0.6, x 1 at 0.75, x
    // 2 at 0.9, and so on.
    for (std::uint64_t i = 0; i < 40; ++i) hits.push_back(frame_hit(i, 5, levels[(i * 5) % 3], line_fp(100 + i)));
    std::vector<double> expected_x;
    for (float level : {0.9f, 0.75f, 0.6f})
        for (const auto& h : hits)
            if (h.score == level) expected_x.push_back(static_cast<double>(h.x));
    FingerprintKnobs knobs;
    // With min_hits 1 every single-hit track becomes an event, so all 40 show up.
    knobs.min_hits = 1;
    Traced tr(knobs);
    tr.frame(0.0, hits);
    ASSERT_EQ(tr.tracker.open.size(), 40u);
    std::vector<double> got_x;
    // All tracks start at time 0, so event order equals open order and exposes the stable score
    // sort across many equal keys.
    for (const auto& e : finish_fp_tracks(std::move(tr.tracker))) got_x.push_back(e.x);
    EXPECT_EQ(got_x, expected_x);
}

// Fingerprint i is bright on bytes [50 i, 50 i + 500); with keep 0.05 those
// are exactly its marked bytes. Every hit joins the one track.
TEST(FpTracker, MaskIsTheMajorityOfVotes) {
    FingerprintKnobs knobs;
    // Similarities lie in [-1, 1], so a threshold of -2 makes every hit join the existing track.
    knobs.fp_thresh = -2.0f;
    knobs.fp_keep = 0.05f;
    // A template width of 0 gives no template band, so nothing is cleared from the mask.
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 0);  // no template band
    // ceil(0.7 n) for n fingerprints counted.
    const std::uint32_t quota[11] = {0, 0, 0, 3, 3, 4, 5, 5, 6, 7, 7};
    for (std::size_t n = 1; n <= 10; ++n) {
        SCOPED_TRACE("fingerprints " + std::to_string(n));
        // keep 0.05 of 1024 bytes gives 51; all 500 bright bytes tie at level 200, so keep_bits
        // marks exactly those 500.
        const std::vector<FrameHit> hits = {frame_hit(100, 50, 0.8f, range_fp(50 * (n - 1), 50 * (n - 1) + 500))};
        update_fp_tracks(tracker, 0.1 * static_cast<double>(n), hits);
        ASSERT_EQ(tracker.open.size(), 1u);
        const FpTrack& track = tracker.open[0];
        EXPECT_EQ(track.updates, n);
        EXPECT_EQ(track.hits, n);
        std::size_t wrong_votes = 0, wrong_mask = 0;
        for (std::size_t b = 0; b < FINGERPRINT_LEN; ++b) {
            std::uint32_t votes = 0;
            // A byte's vote count is the number of fingerprints so far whose bright range covers
            // it.
            for (std::size_t i = 0; i < n; ++i) votes += (b >= 50 * i && b < 50 * i + 500) ? 1 : 0;
            if (track.votes[b] != votes) ++wrong_votes;
            const bool latest = b >= 50 * (n - 1) && b < 50 * (n - 1) + 500;
            const bool expected = n <= 2 ? latest : votes >= quota[n];
            if ((track.mask[b] == 1) != expected) ++wrong_mask;
        }
        EXPECT_EQ(wrong_votes, 0u);
        EXPECT_EQ(wrong_mask, 0u);
    }
}

TEST(FpTracker, MaskFallsBackToLatestBitsWhenNoByteHasAMajority) {
    FingerprintKnobs knobs;
    knobs.fp_thresh = -2.0f;
    knobs.fp_keep = 0.05f;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 0);
    for (std::size_t n = 0; n < 3; ++n) {
        // Three disjoint 100-byte ranges: no byte gets more than 1 vote, below the quota of 3 for
        // three fingerprints, so the mask falls back to the latest fingerprint's kept bits.
        const std::vector<FrameHit> hits = {frame_hit(100, 50, 0.8f, range_fp(100 * n, 100 * n + 100))};
        update_fp_tracks(tracker, 0.1 * static_cast<double>(n), hits);
    }
    ASSERT_EQ(tracker.open.size(), 1u);
    EXPECT_EQ(tracker.open[0].mask, keep_bits(range_fp(200, 300), 0.05f));
}

TEST(FpTracker, TemplateBandIsLeftOutOfTheMaskButCounted) {
    FingerprintKnobs knobs;
    knobs.fp_keep = 0.05f;
    knobs.fp_thresh = -2.0f;  // the mask leaves only flat bytes to compare; join anyway
    // W 640, tw 50: a hit at x 100 covers columns [10, 15), one at 200 [20, 25).
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    // 16 strips times 12 columns is 192 bright bytes, more than the 51 that keep 0.05 asks for, so
    // all of them are marked.
    const Bytes fp = column_fp(8, 20, 250, 30);  // marked: columns 8 ... 19
    update_fp_tracks(tracker, 0.0, std::vector<FrameHit>{frame_hit(100, 50, 0.8f, fp)});
    ASSERT_EQ(tracker.open.size(), 1u);
    auto column_of = [](std::size_t i) { return i % FINGERPRINT_COLS; };
    {
        const FpTrack& track = tracker.open[0];
        for (std::size_t i = 0; i < FINGERPRINT_LEN; ++i) {
            const std::size_t j = column_of(i);
            const bool marked = j >= 8 && j < 20;
            const bool in_band = j >= 10 && j < 15;
            ASSERT_EQ(track.votes[i], marked ? 1 : 0) << i;
            // Marks exist outside columns [10, 15), so clear_template_band removes the band's
            // columns from the mask though they keep their vote.
            ASSERT_EQ(track.mask[i], marked && !in_band ? 1 : 0) << i;
        }
        // The first hit's fingerprint is the best so far.
        EXPECT_EQ(track.bestPatch, fp);
    }
    // The next hit's band follows its own position: at x 150 it covers
    // columns [15, 20), cleared from the mask again although voted for.
    update_fp_tracks(tracker, 0.5, std::vector<FrameHit>{frame_hit(150, 50, 0.7f, fp)});
    ASSERT_EQ(tracker.open.size(), 1u);
    {
        const FpTrack& track = tracker.open[0];
        EXPECT_EQ(track.hits, 2u);
        for (std::size_t i = 0; i < FINGERPRINT_LEN; ++i) {
            const std::size_t j = column_of(i);
            const bool marked = j >= 8 && j < 20;
            const bool in_band = j >= 15 && j < 20;
            ASSERT_EQ(track.votes[i], marked ? 2 : 0) << i;
            // With two fingerprints the mask is the latest kept bits, columns 8 to 19, less this
            // hit's band [15, 20); columns 10 to 14 are back in.
            ASSERT_EQ(track.mask[i], marked && !in_band ? 1 : 0) << i;
        }
    }
}

TEST(FpTracker, MaskMarkedOnlyInsideTheBandIsKept) {
    FingerprintKnobs knobs;
    knobs.fp_keep = 0.05f;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    // Only the band's own columns are bright: 16 strips times 5 columns = 80 bytes, all inside the
    // band.
    const Bytes fp = column_fp(10, 15, 255, 0);
    update_fp_tracks(tracker, 0.0, std::vector<FrameHit>{frame_hit(100, 50, 0.8f, fp)});
    ASSERT_EQ(tracker.open.size(), 1u);
    // Every mark lies inside the band, and clear_template_band leaves such a mask unchanged, so
    // nothing would be left to compare otherwise.
    EXPECT_EQ(tracker.open[0].mask, keep_bits(fp, 0.05f));
    std::size_t marked = 0;
    for (auto b : tracker.open[0].mask) marked += b;
    EXPECT_EQ(marked, 80u);
}

TEST(FpTracker, VotesAndUpdatesStopAt65535) {
    FingerprintKnobs knobs;
    knobs.fp_thresh = -2.0f;
    knobs.fp_keep = 0.05f;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 0);
    update_fp_tracks(tracker, 0.0, std::vector<FrameHit>{frame_hit(100, 50, 0.8f, range_fp(0, 100))});
    ASSERT_EQ(tracker.open.size(), 1u);
    FpTrack& track = tracker.open[0];
    // Counters are set by hand through a reference into the open track before the next update.
    track.updates = 65535;
    for (std::size_t i = 0; i < 100; ++i) track.votes[i] = 65535;
    for (std::size_t i = 100; i < 200; ++i) track.votes[i] = 65534;
    // ceil(0.7 * 65535) = ceil(45874.5) = 45875, so 45874 is one short.
    for (std::size_t i = 200; i < 300; ++i) track.votes[i] = 45874;  // one short of the quota
    for (std::size_t i = 300; i < 400; ++i) track.votes[i] = 45875;
    // Marks bytes 50 ... 249.
    update_fp_tracks(tracker, 0.5, std::vector<FrameHit>{frame_hit(100, 50, 0.8f, range_fp(50, 250))});
    ASSERT_EQ(tracker.open.size(), 1u);
    const FpTrack& after = tracker.open[0];
    // updates stays at 65535, so the quota is still 45875 for this mask.
    EXPECT_EQ(after.updates, 65535u);
    EXPECT_EQ(after.votes[0], 65535u);
    EXPECT_EQ(after.votes[60], 65535u);
    EXPECT_EQ(after.votes[150], 65535u);
    EXPECT_EQ(after.votes[220], 45875u);
    EXPECT_EQ(after.votes[260], 45874u);
    EXPECT_EQ(after.votes[399], 45875u);
    EXPECT_EQ(after.votes[400], 0u);
    // Quota for 65535 fingerprints: 45875.
    std::vector<std::uint8_t> expected(FINGERPRINT_LEN, 0);
    for (std::size_t i = 0; i < 250; ++i) expected[i] = 1;
    for (std::size_t i = 300; i < 400; ++i) expected[i] = 1;
    EXPECT_EQ(after.mask, expected);
}

TEST(FpTracker, BestFingerprintFollowsTheBestScore) {
    FingerprintKnobs knobs;
    knobs.fp_thresh = -2.0f;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    const Bytes a = line_fp(7), b = line_fp(8), c = line_fp(9);
    update_fp_tracks(tracker, 0.0, std::vector<FrameHit>{frame_hit(1, 1, 0.7f, a)});
    // An equal score does not replace the best fingerprint; only a strictly higher one does.
    update_fp_tracks(tracker, 0.1, std::vector<FrameHit>{frame_hit(1, 1, 0.7f, b)});  // not higher
    EXPECT_EQ(tracker.open[0].bestPatch, a);
    update_fp_tracks(tracker, 0.2, std::vector<FrameHit>{frame_hit(1, 1, 0.75f, c)});
    EXPECT_EQ(tracker.open[0].bestPatch, c);
    EXPECT_EQ(tracker.open[0].best, 0.75f);
    // A lower score leaves best and bestPatch alone but still counts as a hit.
    update_fp_tracks(tracker, 0.3, std::vector<FrameHit>{frame_hit(1, 1, 0.5f, a)});
    EXPECT_EQ(tracker.open[0].bestPatch, c);
    EXPECT_EQ(tracker.open[0].best, 0.75f);
    EXPECT_EQ(tracker.open[0].hits, 4u);
}

TEST(FpTracker, IdleTracksCloseAfterEndGapAlsoOnEmptyFrames) {
    // Tracks close only once the time since their last hit is more than endGap; exactly 1.5 s
    // keeps them open.
    FingerprintKnobs knobs;  // endGap 1.5
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    update_fp_tracks(tracker, 0.0,
                     std::vector<FrameHit>{frame_hit(10, 5, 0.9f, line_fp(1)), frame_hit(200, 5, 0.8f, line_fp(2)),
                                           frame_hit(400, 5, 0.7f, line_fp(3))});
    update_fp_tracks(tracker, 0.5, std::vector<FrameHit>{frame_hit(200, 9, 0.85f, line_fp(2))});
    // An empty frame still advances time and runs the idle check.
    update_fp_tracks(tracker, 1.5, {});
    EXPECT_EQ(tracker.open.size(), 3u);
    EXPECT_TRUE(tracker.closed.empty());
    // Tracks at x 10 and x 400 were last seen at 0, 1.75 s ago; the x 200 track was seen at 0.5,
    // only 1.25 s ago.
    update_fp_tracks(tracker, 1.75, {});
    ASSERT_EQ(tracker.open.size(), 1u);
    EXPECT_EQ(tracker.open[0].x0, 200.0);
    ASSERT_EQ(tracker.closed.size(), 2u);
    // Closed together: reverse of their open order.
    EXPECT_EQ(tracker.closed[0].x, 400.0);
    EXPECT_EQ(tracker.closed[1].x, 10.0);
    EXPECT_EQ(tracker.closed[1].best, 0.9f);
    EXPECT_EQ(tracker.closed[1].hits, 1u);
    // A closed line never reopens.
    update_fp_tracks(tracker, 1.8, std::vector<FrameHit>{frame_hit(10, 5, 0.9f, line_fp(1))});
    ASSERT_EQ(tracker.open.size(), 2u);
    EXPECT_EQ(tracker.open[1].firstT, 1.8);
    // 2.0 - 0.5 = 1.5, not more than endGap; at 2.01 the gap is 1.51 and the track closes.
    update_fp_tracks(tracker, 2.0, {});  // 1.5 s after the middle track's last hit: still open
    EXPECT_EQ(tracker.open.size(), 2u);
    update_fp_tracks(tracker, 2.01, {});
    EXPECT_EQ(tracker.open.size(), 1u);
    EXPECT_EQ(tracker.closed.back().x0, 200.0);
    EXPECT_EQ(tracker.closed.back().y, 9.0);
    EXPECT_EQ(tracker.closed.back().y0, 5.0);
}

TEST(FpTracker, MinHitsDropsShortTracks) {
    struct Case {
        std::uint32_t minHits;
        std::size_t events;  // of tracks with 1, 2 and 3 hits
    };
    // The three tracks have 1, 2 and 3 hits, so minHits 0 and 1 keep all three and 4 keeps none.
    const std::vector<Case> cases = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minHits);
        FingerprintKnobs knobs;
        knobs.min_hits = c.minHits;
        FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
        update_fp_tracks(tracker, 0.0,
                         std::vector<FrameHit>{frame_hit(10, 5, 0.9f, line_fp(1)), frame_hit(200, 5, 0.8f, line_fp(2)),
                                               frame_hit(400, 5, 0.7f, line_fp(3))});
        update_fp_tracks(tracker, 0.5,
                         std::vector<FrameHit>{frame_hit(200, 5, 0.8f, line_fp(2)), frame_hit(400, 5, 0.7f, line_fp(3))});
        update_fp_tracks(tracker, 1.0, std::vector<FrameHit>{frame_hit(400, 5, 0.7f, line_fp(3))});
        // finish_fp_tracks consumes the tracker and turns both closed and still-open tracks with
        // enough hits into events.
        const auto events = finish_fp_tracks(std::move(tracker));
        ASSERT_EQ(events.size(), c.events);
        for (const auto& e : events) EXPECT_GE(e.frameHits, c.minHits);
    }
}

TEST(FpTracker, EventsOrderedByTimeClosedFirstOnTies) {
    FingerprintKnobs knobs;
    knobs.min_hits = 1;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    // Three lines start together; A and C close together, B stays open.
    update_fp_tracks(tracker, 0.0,
                     std::vector<FrameHit>{frame_hit(10, 5, 0.9f, line_fp(1)), frame_hit(200, 5, 0.8f, line_fp(2)),
                                           frame_hit(400, 5, 0.7f, line_fp(3))});
    // Tracks at x 10 and x 400 get no more hits; at t 2.0 their gap of 2 s is over endGap and they
    // close together, x 400 first.
    update_fp_tracks(tracker, 1.0, std::vector<FrameHit>{frame_hit(200, 30, 0.8f, line_fp(2))});
    update_fp_tracks(tracker, 2.0, std::vector<FrameHit>{frame_hit(200, 55, 0.8f, line_fp(2))});
    // A later line that closes before B does not overtake B's earlier start.
    update_fp_tracks(tracker, 2.5, std::vector<FrameHit>{frame_hit(50, 60, 0.66f, line_fp(4))});
    // The x 50 line, last seen at 2.5, closes at 4.5 after a 2 s gap, while B keeps getting hits.
    update_fp_tracks(tracker, 3.5, std::vector<FrameHit>{frame_hit(200, 62, 0.8f, line_fp(2))});
    update_fp_tracks(tracker, 4.5, std::vector<FrameHit>{frame_hit(200, 70, 0.8f, line_fp(2))});
    // The later line closed at 4.5, before the open one.
    ASSERT_EQ(tracker.closed.size(), 3u);
    EXPECT_EQ(tracker.closed[2].x, 50.0);
    const auto events = finish_fp_tracks(std::move(tracker));
    // Events are ordered by start time: C and A start at 0 with B, but closed tracks go before the
    // open one on ties; D starts at 2.5 and comes last.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].x, 400.0);
    EXPECT_EQ(events[1].x, 10.0);
    EXPECT_EQ(events[2].x0, 200.0);
    EXPECT_EQ(events[2].y0, 5.0);
    EXPECT_EQ(events[2].y, 70.0);
    EXPECT_EQ(events[2].tEnd, 4.5);
    EXPECT_EQ(events[2].frameHits, 5u);
    EXPECT_EQ(events[3].t, 2.5);
    // An event's confidence is the track's best score.
    EXPECT_EQ(events[3].confidence, 0.66f);
}

TEST(FpTracker, RunUsesFrameTimesAndItsOwnKnobs) {
    // fps 16: frame 1 is at 0.0625 s, reported as 0.063; the plain tracker's
    // endGap option plays no part, VLS_END_GAP does.
    KnobEnv env({{"VLS_END_GAP", "0.5"}, {"VLS_MIN_HITS", "1"}});
    DetectOpts opts;
    opts.fps = 16.0;
    opts.endGap = 100.0;
    std::vector<FrameResult> results;
    for (std::uint64_t k = 0; k < 40; ++k) results.push_back({k, {}});
    results[1].hits = {frame_hit(30, 40, 0.87654f, line_fp(1))};
    results[9].hits = {frame_hit(33, 44, 0.5f, line_fp(1))};     // 0.5 s later: joins
    results[18].hits = {frame_hit(30, 48, 0.95f, line_fp(1))};   // 0.5625 s later: a new track
    std::ostringstream trace;
    const auto events = run_fp_tracker(results, opts, 640, 50, &trace);
    ASSERT_EQ(events.size(), 2u);
    // Event times are rounded to three decimals with the exact half going up, 0.0625 -> 0.063,
    // unlike the trace line's rounding to the even digit.
    EXPECT_EQ(events[0].t, 0.063);
    EXPECT_EQ(events[0].tEnd, 0.563);  // 0.5625
    // Confidence is rounded to four decimals: 0.87654 -> 0.8765.
    EXPECT_EQ(events[0].confidence, 0.8765f);
    EXPECT_EQ(events[0].frameHits, 2u);
    EXPECT_EQ(events[0].x0, 30.0);
    EXPECT_EQ(events[0].y0, 40.0);
    EXPECT_EQ(events[0].x, 33.0);
    EXPECT_EQ(events[0].y, 44.0);
    EXPECT_EQ(events[1].t, 1.125);
    EXPECT_EQ(events[1].frameHits, 1u);
    EXPECT_EQ(trace.str(), "");  // VLS_FP_TRACE is unset
}

TEST(FpTracker, RunTracesEveryHitWhenTheKnobIsSet) {
    // The value "0" still turns tracing on; only an unset variable leaves it off.
    KnobEnv env({{"VLS_FP_TRACE", std::string("0")}});
    DetectOpts opts;
    // At fps 4, frame 10 is 2.5 s, frame 11 is 2.75 s and frame 13 is 3.25 s.
    opts.fps = 4.0;
    std::vector<FrameResult> results = {
        {10, {frame_hit(12, 4, 0.812f, line_fp(1))}},
        {11, {frame_hit(12, 30, 0.7f, line_fp(2)), frame_hit(14, 9, 0.9f, line_fp(1))}},
        {12, {}},
        {13, {frame_hit(1234, 10, 0.6f, line_fp(3))}},
    };
    std::ostringstream trace;
    const auto events = run_fp_tracker(results, opts, 640, 50, &trace);
    const std::string expected_head =
        "[fp-trace] t=  2.500 x=  12 y=   4 ms=0.812 -> NEW sim=0.400 bp=0.500 br=0.400\n"
        "[fp-trace] t=  2.750 x=  14 y=   9 ms=0.900 -> track#0 sim=1.000 bp=1.000 br=1.000\n";
    const std::string out = trace.str();
    ASSERT_EQ(out.substr(0, expected_head.size()), expected_head);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    // In frame 11 the 0.9 hit was traced first; the 0.7 hit of a different line comes second and
    // opens a track.
    EXPECT_EQ(lines[2].substr(0, 52), "[fp-trace] t=  2.750 x=  12 y=  30 ms=0.700 -> NEW s");
    EXPECT_EQ(lines[3].substr(0, 52), "[fp-trace] t=  3.250 x=1234 y=  10 ms=0.600 -> NEW s");
    ASSERT_EQ(events.size(), 1u);  // the default minHits 2 keeps only the first line
    EXPECT_EQ(events[0].frameHits, 2u);
}

TEST(FpTrace, LineFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        FpTraceLine line;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{2.5, 12, 4, 0.812f, FpJoin::New, 0, 0.5f - 0.1f, 0.5f, 0.5f - 0.1f},
         "[fp-trace] t=  2.500 x=  12 y=   4 ms=0.812 -> NEW sim=0.400 bp=0.500 br=0.400"},
        {{0.25, 0, 0, 1.0f, FpJoin::Rescue, 0, 0.45f, 0.5f, 0.45f},
         "[fp-trace] t=  0.250 x=   0 y=   0 ms=1.000 -> track#0 (rescue) sim=0.450 bp=0.500 br=0.450"},
        {{61.0 / 3.0, 640, 1080, 0.55f, FpJoin::Primary, 12, 0.98765f, 0.98765f, 0.7f},
         "[fp-trace] t= 20.333 x= 640 y=1080 ms=0.550 -> track#12 sim=0.988 bp=0.988 br=0.700"},
        // Wider values are not cut.
        {{1234.5678, 12345, 7, 0.6f, FpJoin::New, 0, 0.4f, 0.5f, 0.4f},
         "[fp-trace] t=1234.568 x=12345 y=   7 ms=0.600 -> NEW sim=0.400 bp=0.500 br=0.400"},
        // Exact halves go to the even digit.
        {{2.0625, 1, 2, 0.0625f, FpJoin::New, 0, -0.0625f, 0.5f, 0.4f},
         "[fp-trace] t=  2.062 x=   1 y=   2 ms=0.062 -> NEW sim=-0.062 bp=0.500 br=0.400"},
        {{0.0, 1, 2, 0.99951f, FpJoin::Primary, 3, -0.25f, 0.9995f, 0.4f},
         "[fp-trace] t=  0.000 x=   1 y=   2 ms=1.000 -> track#3 sim=-0.250 bp=0.999 br=0.400"},
        // Knob values can bring a negative zero, NaN and infinities in.
        {{-0.0, 1, 2, 0.7f, FpJoin::New, 0, -0.0f, -0.0f, 0.0f},
         "[fp-trace] t= -0.000 x=   1 y=   2 ms=0.700 -> NEW sim=-0.000 bp=-0.000 br=0.000"},
        {{std::nan(""), 1, 2, 0.7f, FpJoin::New, 0, nan, -nan, nan},
         "[fp-trace] t=    NaN x=   1 y=   2 ms=0.700 -> NEW sim=NaN bp=NaN br=NaN"},
        {{std::numeric_limits<double>::infinity(), 1, 2, 0.7f, FpJoin::New, 0, -inf, inf, -inf},
         "[fp-trace] t=    inf x=   1 y=   2 ms=0.700 -> NEW sim=-inf bp=inf br=-inf"},
        {{-std::numeric_limits<double>::infinity(), 1, 2, 0.7f, FpJoin::New, 0, 0.4f, 0.5f, 0.4f},
         "[fp-trace] t=   -inf x=   1 y=   2 ms=0.700 -> NEW sim=0.400 bp=0.500 br=0.400"},
        {{-1.5, 1, 2, -0.25f, FpJoin::New, 0, 0.4f, 0.5f, 0.4f},
         "[fp-trace] t= -1.500 x=   1 y=   2 ms=-0.250 -> NEW sim=0.400 bp=0.500 br=0.400"},
    };
    for (const auto& c : cases) {
        // format_fp_trace_line gives the line without a newline; write_fp_trace_line writes the
        // same text and then a newline.
        EXPECT_EQ(format_fp_trace_line(c.line), c.text);
        std::ostringstream out;
        write_fp_trace_line(out, c.line);
        EXPECT_EQ(out.str(), c.text + "\n");
    }
}

}  // namespace
}  // namespace vls::detect

namespace vls::detect {
namespace {

TEST(FpTracker, TraceGoesToStandardErrorByDefault) {
    FingerprintKnobs knobs;
    knobs.trace = true;
    FpTracker tracker = make_fp_tracker(knobs, 24.0, 640, 50);
    // A null traceOut means trace lines go to std::cerr.
    ASSERT_EQ(tracker.traceOut, nullptr);
    std::ostringstream captured;
    // cerr's buffer is swapped for the capture stream's and put back straight after the update, so
    // a failing assertion below prints to the real stream.
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    update_fp_tracks(tracker, 2.5, std::vector<FrameHit>{frame_hit(12, 4, 0.812f, line_fp(1))});
    std::cerr.rdbuf(saved);
    EXPECT_EQ(captured.str(), "[fp-trace] t=  2.500 x=  12 y=   4 ms=0.812 -> NEW sim=0.400 bp=0.500 br=0.400\n");

    // Switched off, nothing is written.
    tracker.trace = false;
    saved = std::cerr.rdbuf(captured.rdbuf());
    // With tracing off the hit is still handled and joins the existing track, but nothing is
    // written, so the capture is unchanged.
    update_fp_tracks(tracker, 2.75, std::vector<FrameHit>{frame_hit(12, 4, 0.812f, line_fp(1))});
    std::cerr.rdbuf(saved);
    EXPECT_EQ(captured.str(), "[fp-trace] t=  2.500 x=  12 y=   4 ms=0.812 -> NEW sim=0.400 bp=0.500 br=0.400\n");
    EXPECT_EQ(tracker.open.size(), 1u);
}

}  // namespace
}  // namespace vls::detect
