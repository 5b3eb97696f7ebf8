#pragma once
// A small kill-feed video made with ffmpeg for scan tests, with its name
// template cut from it by the application's own template extraction, and the
// events a scan of it must find.
//
// The video is 160x90 at 10 frames per second, 52 s long, on a dark
// background. A feed line shows a "name" (a white 20x8 box with two gray
// holes) between a dull box on its left and another on its right. The line
// shows at:
//   t 2.0 to 2.9    name at (50, 30)
//   t 10.0 to 10.9  name at (70, 50), then one feed row lower, at (70, 56),
//                   from 11.0 to 11.9 (the feed scrolls)
//   t 30.0 only     name at (50, 30) for a single frame
//   t 40.0 to 41.4  name at (50, 30)
// The kill-feed Roi is (20, 10, 120, 70); the template is the name with a
// 4-pixel margin, so a match's corner is 4 pixels up and left of the name's.
#include <stdexcept>
#include <string>
#include <vector>

#include "media/frame.hpp"
#include "support/test_support.hpp"

namespace vls::test {

struct NameFeedVideo {
    ScratchDir dir{"vls-scan-media"};
    std::string video = dir.file("feed.mp4");
    std::string name_template = dir.file("name.png");
    Roi roi{20, 10, 120, 70};
    static constexpr std::uint32_t width = 160;
    static constexpr std::uint32_t height = 90;
    static constexpr int frames = 520;

    // Options for which the events below hold: one decoded frame per video
    // frame, and a threshold that only the name itself reaches.
    static constexpr double fps = 10.0;
    static constexpr float threshold = 0.9f;

    // With the fingerprint tracker: the scrolled line stays one event whose
    // first match differs from its last; the single-frame sighting is too
    // short to count.
    static constexpr const char* fingerprint_events =
        R"([{"t":2.0,"tEnd":2.9,"confidence":1.0,"frameHits":10,"x":26.0,"y":16.0,"x0":26.0,"y0":16.0},)"
        R"({"t":10.0,"tEnd":11.9,"confidence":1.0,"frameHits":20,"x":46.0,"y":42.0,"x0":46.0,"y0":36.0},)"
        R"({"t":40.0,"tEnd":41.4,"confidence":1.0,"frameHits":15,"x":26.0,"y":16.0,"x0":26.0,"y0":16.0}])";
    // With the plain tracker: first and last positions coincide, and every
    // sighting is an event.
    static constexpr const char* plain_events =
        R"([{"t":2.0,"tEnd":2.9,"confidence":1.0,"frameHits":10,"x":26.0,"y":16.0,"x0":26.0,"y0":16.0},)"
        R"({"t":10.0,"tEnd":11.9,"confidence":1.0,"frameHits":20,"x":46.0,"y":42.0,"x0":46.0,"y0":42.0},)"
        R"({"t":30.0,"tEnd":30.0,"confidence":1.0,"frameHits":1,"x":26.0,"y":16.0,"x0":26.0,"y0":16.0},)"
        R"({"t":40.0,"tEnd":41.4,"confidence":1.0,"frameHits":15,"x":26.0,"y":16.0,"x0":26.0,"y0":16.0}])";

    NameFeedVideo() {
        std::string filter;
        auto line = [&](int x, int y, const char* from, const char* to) {
            const std::string on = std::string(":enable='gte(t,") + from + ")*lt(t," + to + ")'";
            auto box = [&](int bx, int by, int w, int h, const char* color) {
                if (!filter.empty()) filter += ",";
                filter += "drawbox=x=" + std::to_string(bx) + ":y=" + std::to_string(by) + ":w=" + std::to_string(w) +
                          ":h=" + std::to_string(h) + ":color=" + color + ":t=fill" + on;
            };
            box(x, y, 20, 8, "white");
            box(x + 3, y + 2, 6, 4, "0x909090");
            box(x + 12, y + 2, 4, 4, "0x909090");
            box(x - 28, y + 1, 18, 6, "0x505050");
            box(x + 30, y, 26, 8, "0x686868");
        };
        line(50, 30, "1.95", "2.95");
        line(70, 50, "9.95", "10.95");
        line(70, 56, "10.95", "11.95");
        line(50, 30, "29.95", "30.05");
        line(50, 30, "39.95", "41.45");
        // Lossless, so the template matches its own frames exactly.
        make_media({"-f", "lavfi", "-i", "color=c=0x202020:s=160x90:r=10:d=52", "-vf", filter, "-c:v", "libx264", "-qp",
                    "0", "-pix_fmt", "yuv420p", video});
        const Status cut = extract_template_job(video, 2.5, Roi{46, 26, 28, 16}, name_template);
        if (!cut) throw std::runtime_error("could not cut the name template: " + cut.message());
    }
};

// A kill feed of text lines that stay in place for the whole video, for the
// name box at either parity of offset and for lines that hold two names.
// 320x120 at 10 frames per second, 3 s, lossless. Three lines, drawn in
// DejaVu Sans Bold 16 from x 40 (the name) and x 140 (the rest):
//   row 0 (top 20): "NightOwl"  "> NightOwls"   the victim's name nearly the player's
//   row 1 (top 52): "Raptor99"  "> Sable"
//   row 2 (top 84): "NightOwl"  "> Vexa"        the player's second kill, on screen at once
// The player's name's ink spans x 41..120 and y 20..34 in row 0 (64 rows
// lower in row 2). The feed area is `roi`; name boxes are cut by name_box.
struct StaticFeedVideo {
    ScratchDir dir{"vls-static-feed"};
    std::string video = dir.file("feed.mp4");
    Roi roi{10, 4, 301, 110};
    static constexpr std::uint64_t row_gap = 32;  // between the rows' tops
    static constexpr const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

    // The player's name in row 0 with 3 pixels around its ink, moved by
    // (dx, dy); 86x21 in all.
    static Roi name_box(std::uint32_t dx, std::uint32_t dy) { return {38 + dx, 17 + dy, 86, 21}; }

    StaticFeedVideo() {
        std::string filter;
        auto text = [&](int x, int y, const char* words, const char* colour) {
            if (!filter.empty()) filter += ",";
            filter += std::string("drawtext=fontfile=") + font + ":fontsize=16:x=" + std::to_string(x) +
                      ":y=" + std::to_string(y) + ":text='" + words + "':fontcolor=" + colour;
        };
        text(40, 20, "NightOwl", "0xffd23f");
        text(140, 20, "> NightOwls", "white");
        text(40, 52, "Raptor99", "white");
        text(140, 52, "> Sable", "white");
        text(40, 84, "NightOwl", "0xffd23f");
        text(140, 84, "> Vexa", "white");
        make_media({"-f", "lavfi", "-i", "color=c=0x181818:s=320x120:r=10:d=3", "-vf", filter, "-c:v", "libx264",
                    "-qp", "0", "-pix_fmt", "yuv420p", video});
    }

    // Cuts the name box at (dx, dy) from the video into `out`.
    void cut_name(std::uint32_t dx, std::uint32_t dy, const std::string& out) const {
        const Status cut = extract_template_job(video, 1.0, name_box(dx, dy), out);
        if (!cut) throw std::runtime_error("could not cut the name template: " + cut.message());
    }
};

inline const StaticFeedVideo& static_feed_video() {
    static const StaticFeedVideo media;
    return media;
}

// Made on first use and kept until the test program ends. Call it before
// overriding FFMPEG_PATH: the template is cut with the tool found then.
inline const NameFeedVideo& name_feed_video() {
    static const NameFeedVideo media;
    return media;
}

// An ffmpeg whose Roi decoder never ends (it writes black frames for ever)
// while every other run goes to the real ffmpeg: a scan with it runs until
// it is cancelled.
inline void write_endless_decoder(const std::string& path) {
    write_script(path,
                 "#!/bin/sh\n"
                 "case \" $* \" in *\" -vf fps=\"*crop=*) exec cat /dev/zero ;; esac\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
}

// An ffmpeg whose Roi decoder writes nothing for two minutes and then ends
// without a frame, while every other run goes to the real ffmpeg: only a
// cancel that does not wait for the decoder's output ends a scan early.
inline void write_silent_decoder(const std::string& path) {
    write_script(path,
                 "#!/bin/sh\n"
                 "case \" $* \" in *\" -vf fps=\"*crop=*) exec sleep 120 ;; esac\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
}

}  // namespace vls::test
