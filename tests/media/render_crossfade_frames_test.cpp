// A crossfade montage checked picture by picture: every frame of the source
// shows its own number, so each picture of the montage can be compared with
// the segment picture (or the blend of two) that its place calls for.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using test::EnvOverride;
using test::ScratchDir;

constexpr int kBits = 10;  // numbers 0 to 1023
// The source: each bit a column of 16 pixels, in two rows of 45.
constexpr int kSourceWidth = 16 * kBits;
constexpr int kSourceHeight = 90;
// Pictures are read shrunk to four pixels a row and a bit each way, whose
// middle two stay clear of the blocks' blurred edges.
constexpr int kReadWidth = 4 * kBits;
constexpr int kReadHeight = 8;

// `seconds` of picture at `fps` with a tone. Frame N shows N in binary: a
// bright block in the top row for each 1 (least significant bit on the
// left), the bottom row their complements, so that each bit is read by
// which of its two blocks is brighter and two blended numbers show where
// they differ.
std::string numbered_source(const ScratchDir& dir, int fps, int seconds) {
    const std::string path = dir.file("numbered" + std::to_string(fps) + ".mp4");
    const std::string bit = "mod(floor(N/pow(2,floor(X/16))),2)";
    const std::string size = std::to_string(kSourceWidth) + "x" + std::to_string(kSourceHeight);
    test::make_media({"-f", "lavfi", "-i",
                      "color=c=black:s=" + size + ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds),
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + std::to_string(seconds), "-vf",
                      "geq=lum='16+219*if(lt(Y," + std::to_string(kSourceHeight / 2) + ")," + bit + ",1-" + bit +
                          ")':cb=128:cr=128,format=yuv420p",
                      "-c:v", "libx264", "-crf", "18", "-c:a", "aac", path});
    return path;
}

// For each bit of a picture, its top block's level less its bottom one's:
// about +S for a 1 and -S for a 0 (S being the levels' span), and in
// between where two blended numbers differ.
using Contrasts = std::array<double, kBits>;

std::vector<Contrasts> bit_contrasts(const std::string& path) {
    const std::string pixels = test::decoded_frames(
        path, "scale=" + std::to_string(kReadWidth) + ":" + std::to_string(kReadHeight) + ":flags=area,format=gray",
        "gray", {"-nostdin"});
    constexpr std::size_t kFrame = kReadWidth * kReadHeight;
    const auto level = [&](std::size_t frame, int bit, int top_row) {
        double sum = 0;
        for (int y = top_row + 1; y <= top_row + 2; ++y)
            for (int x = 4 * bit + 1; x <= 4 * bit + 2; ++x)
                sum += static_cast<unsigned char>(pixels[frame + static_cast<std::size_t>(y * kReadWidth + x)]);
        return sum / 4;
    };
    std::vector<Contrasts> pictures;
    for (std::size_t at = 0; at + kFrame <= pixels.size(); at += kFrame) {
        Contrasts c{};
        for (int k = 0; k < kBits; ++k) c[static_cast<std::size_t>(k)] = level(at, k, 0) - level(at, k, 4);
        pictures.push_back(c);
    }
    return pictures;
}

// The number a picture shows, when every bit is clear.
std::optional<int> number_shown(const Contrasts& c, double span) {
    int number = 0;
    for (int k = 0; k < kBits; ++k) {
        const double contrast = c[static_cast<std::size_t>(k)];
        if (std::fabs(contrast) < span / 2) return std::nullopt;
        if (contrast > 0) number |= 1 << k;
    }
    return number;
}

// One picture of the montage as it must be: the picture `first` alone, or
// blended with `second`, which has the weight `weight`.
struct Expected {
    int first = 0;
    std::optional<int> second;
    double weight = 0;
};

// The montage of `segments` (each the numbers of its pictures) with
// crossfades of `fade` seconds at `fps`: blend j begins at the time
// (F_0 + ... + F_{j-1}) / fps - j * fade, at the first picture at or after
// it, and runs to the end of the montage so far, the second segment's
// weight rising from 0 at that time to 1 after `fade`; the rest of the
// second segment follows. Every segment must last longer than two
// crossfades, so that no picture takes part in two blends.
std::vector<Expected> expected_montage(const std::vector<std::vector<int>>& segments, int fps, double fade) {
    std::vector<Expected> montage;
    for (int n : segments.front()) montage.push_back({n, std::nullopt, 0});
    const double blend_frames = fade * fps;
    double before = 0;
    for (std::size_t j = 1; j < segments.size(); ++j) {
        before += static_cast<double>(segments[j - 1].size());
        const double start = before - static_cast<double>(j) * blend_frames;
        const auto first = static_cast<std::size_t>(std::ceil(start - 1e-6));
        const std::size_t blended = montage.size() - first;
        for (std::size_t i = 0; i < blended; ++i) {
            montage[first + i].second = segments[j][i];
            montage[first + i].weight = (static_cast<double>(first + i) - start) / blend_frames;
        }
        for (std::size_t i = blended; i < segments[j].size(); ++i) montage.push_back({segments[j][i], std::nullopt, 0});
    }
    return montage;
}

std::string describe(const Expected& e) {
    if (!e.second) return std::to_string(e.first);
    return std::to_string(e.first) + "+" + std::to_string(*e.second) + "@" + std::to_string(e.weight);
}

TEST(RenderCrossfadeFrames, EveryPictureIsTheOneItsPlaceCallsFor) {
    struct Case {
        int fps;
        std::size_t pictures;  // in the montage
    };
    // Clips of 0.88 s but the third of 0.84 s, with crossfades of 0.4 s,
    // so that no two blends overlap. A montage holds its segments' pictures
    // less those that each blend overlaps. At 50 fps blends 2 and 3 begin
    // at pictures 48 and 72, at 60 fps blend 3 at picture 84: times that a
    // stamp cut to a whole tick puts a tick early.
    const Case cases[] = {
        {24, 21 + 21 + 20 + 21 - (9 + 10 + 9)}, {25, 21 + 21 + 20 + 21 - 3 * 10},
        {30, 26 + 26 + 25 + 26 - 3 * 12},       {50, 44 + 44 + 42 + 44 - 3 * 20},
        {60, 53 + 53 + 50 + 53 - 3 * 24},
    };
    constexpr double kFade = 0.4;
    const std::vector<ClipArg> clips = {{0.5, 1.38}, {2.5, 3.38}, {4.5, 5.34}, {6.5, 7.38}};
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.fps) + " fps";
        ScratchDir dir("vls-xfade-frames");
        test::RecordingSink sink;
        RenderRequest request;
        request.source = numbered_source(dir, c.fps, 8);
        request.clips = clips;
        request.out = dir.file("montage.mp4");
        request.preset = "youtube-1080p";
        request.tmp_dir = dir.file("_segs");
        request.transition = "crossfade";
        request.transition_dur = kFade;
        const Status done = render_montage_job(request, sink);
        ASSERT_TRUE(done.ok()) << what << ": " << done.message();

        // The segments are plain cuts: every picture reads clearly, and
        // their contrasts give the span of the levels.
        std::vector<std::vector<Contrasts>> segment_pictures;
        double span_sum = 0;
        std::size_t span_count = 0;
        for (std::size_t k = 0; k < clips.size(); ++k) {
            segment_pictures.push_back(bit_contrasts(dir.file("_segs/seg_000" + std::to_string(k) + ".ts")));
            ASSERT_FALSE(segment_pictures.back().empty()) << what << ", segment " << k;
            for (const Contrasts& p : segment_pictures.back())
                for (double contrast : p) {
                    span_sum += std::fabs(contrast);
                    ++span_count;
                }
        }
        const double span = span_sum / static_cast<double>(span_count);
        ASSERT_GT(span, 150) << what;
        std::vector<std::vector<int>> segments(clips.size());
        for (std::size_t k = 0; k < clips.size(); ++k)
            for (const Contrasts& p : segment_pictures[k]) {
                const std::optional<int> number = number_shown(p, span);
                ASSERT_TRUE(number) << what << ", segment " << k << ", picture " << segments[k].size();
                segments[k].push_back(*number);
            }

        const std::vector<Expected> want = expected_montage(segments, c.fps, kFade);
        const std::vector<Contrasts> got = bit_contrasts(request.out);
        EXPECT_EQ(want.size(), c.pictures) << what;
        EXPECT_EQ(got.size(), want.size()) << what;
        std::size_t out_of_place = 0;
        std::string first_ones;
        for (std::size_t o = 0; o < got.size() && o < want.size(); ++o) {
            const Expected& e = want[o];
            bool right = true;
            if (!e.second) {
                right = number_shown(got[o], span) == e.first;
            } else {
                // Where the two numbers agree the bit reads whole; where they
                // differ its contrast moves from the first's to the second's
                // with the weight.
                for (int k = 0; k < kBits; ++k) {
                    const double a = (e.first >> k) & 1 ? span : -span;
                    const double b = (*e.second >> k) & 1 ? span : -span;
                    const double blend = (1 - e.weight) * a + e.weight * b;
                    if (std::fabs(got[o][static_cast<std::size_t>(k)] - blend) > 0.15 * span) right = false;
                }
            }
            if (right) continue;
            if (++out_of_place <= 5) {
                const std::optional<int> shown = number_shown(got[o], span);
                first_ones += " picture " + std::to_string(o) + " should be " + describe(e) + ", shows " +
                              (shown ? std::to_string(*shown) : std::string("a blend")) + ";";
            }
        }
        EXPECT_EQ(out_of_place, 0u) << what << ":" << first_ones;
    }
}

}  // namespace
}  // namespace vls
