// Montages rendered by the real ffmpeg from small generated sources, checked
// by probing the written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/number_format.hpp"
#include "media/commands.hpp"
#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::RecordingSink;
using test::ScratchDir;

// Sources made once: 320x240 at 30 fps, 4 s, with a tone; and one without sound.
struct RenderSources {
    ScratchDir dir{"vls-render-src"};
    std::string with_audio = dir.file("source.mp4");
    std::string silent = dir.file("silent.mp4");

    RenderSources() {
        make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
              "aac", with_audio});
        make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", silent});
    }

private:
    static void make(std::vector<std::string> args) { test::make_media(std::move(args)); }
};

const RenderSources& sources() {
    static const RenderSources made;
    return made;
}

struct Probed {
    double duration = 0;
    int width = 0;
    int height = 0;
    std::string video_codec;
    std::string audio_codec;
    std::string audio_rate;
};

Probed probe(const std::string& path) {
    std::string out;
    const int status = test::run_program(
        {"/usr/bin/ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path}, &out);
    Probed p;
    if (status != 0) {
        ADD_FAILURE() << "ffprobe failed on " << path;
        return p;
    }
    const json doc = json::parse(out);
    p.duration = std::stod(doc["format"]["duration"].get<std::string>());
    for (const auto& s : doc["streams"]) {
        if (s["codec_type"] == "video") {
            p.width = s["width"];
            p.height = s["height"];
            p.video_codec = s["codec_name"];
        } else if (s["codec_type"] == "audio") {
            p.audio_codec = s["codec_name"];
            p.audio_rate = s["sample_rate"];
        }
    }
    return p;
}

struct RealRender {
    ScratchDir dir{"vls-render"};
    EnvOverride ffmpeg{"FFMPEG_PATH", "/usr/bin/ffmpeg"};
    EnvOverride ffprobe{"FFPROBE_PATH", "/usr/bin/ffprobe"};
    RecordingSink sink;
    RenderRequest request;

    RealRender() {
        request.source = sources().with_audio;
        request.out = dir.file("montage.mp4");
        request.preset = "youtube-1080p";
        request.tmp_dir = dir.file("_segs");
        request.transition = "none";
        request.transition_dur = 0.4;
    }
};

TEST(RenderReal, MontagesOfTwoClipsForEachTransition) {
    struct Case {
        const char* transition;
        const char* preset;
        double transition_dur;
        double want_duration;
        int width;
        int height;
    };
    // Clips of 1 s and 1.5 s; a crossfade overlaps them by its length.
    const Case cases[] = {
        {"none", "youtube-1080p", 0.4, 2.5, 1920, 1080},
        {"fade", "shorts-1080x1920", 0.4, 2.5, 1080, 1920},
        {"crossfade", "youtube-1080p", 0.4, 2.1, 1920, 1080},
    };
    for (const Case& c : cases) {
        RealRender render;
        render.request.clips = {{0.5, 1.5}, {2, 3.5}};
        render.request.transition = c.transition;
        render.request.preset = c.preset;
        render.request.transition_dur = c.transition_dur;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << c.transition << ": " << done.message();
        const Probed p = probe(render.request.out);
        EXPECT_NEAR(p.duration, c.want_duration, 0.15) << c.transition;
        EXPECT_EQ(p.width, c.width) << c.transition;
        EXPECT_EQ(p.height, c.height) << c.transition;
        EXPECT_EQ(p.video_codec, "h264") << c.transition;
        EXPECT_EQ(p.audio_codec, "aac") << c.transition;
        EXPECT_EQ(p.audio_rate, "48000") << c.transition;
        EXPECT_EQ(render.sink.events(), (std::vector<std::string>{R"(render-progress {"done":1,"total":2})",
                                                                   R"(render-progress {"done":2,"total":2})"}))
            << c.transition;
        for (const char* seg : {"seg_0000.ts", "seg_0001.ts"})
            EXPECT_TRUE(std::filesystem::exists(render.dir.path() / "_segs" / seg)) << c.transition << " " << seg;
        EXPECT_EQ(std::filesystem::exists(render.dir.path() / "_segs" / "list.txt"),
                  std::string(c.transition) != "crossfade");
    }
}

// The length of each stream of a file, video first.
std::pair<double, double> stream_lengths(const std::string& path) {
    std::string out;
    EXPECT_EQ(test::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration",
                                 "-print_format", "json", path},
                                &out),
              0);
    double video = -1, audio = -1;
    const json doc = json::parse(out);
    for (const auto& s : doc["streams"])
        (s["codec_type"] == "video" ? video : audio) = std::stod(s["duration"].get<std::string>());
    EXPECT_GT(video, 0) << path;
    EXPECT_GT(audio, 0) << path;
    return {video, audio};
}

TEST(RenderReal, CrossfadeSoundAndPictureEndTogether) {
    // Clips whose sound, cut from a 44.1 kHz source, does not end where
    // their picture does; blended in pairs, such gaps used to add up.
    const std::vector<std::vector<ClipArg>> montages = {
        {{0.13, 1.01}, {1.7, 2.33}, {2.4, 3.97}, {0, 0.77}},
        {{0.01, 0.99}, {1.02, 1.98}, {2.03, 2.97}, {3.04, 3.96}},
    };
    for (const auto& clips : montages) {
        RealRender render;
        render.request.clips = clips;
        render.request.transition = "crossfade";
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << done.message();
        const auto [video, audio] = stream_lengths(render.request.out);
        // One AAC frame: 1024 samples at 48 kHz.
        EXPECT_NEAR(audio, video, 1024.0 / 48000) << clips.size() << " clips";
    }
}

TEST(RenderReal, SegmentsShareTheMontageRateAndTimeBase) {
    RealRender render;
    render.request.clips = {{0, 1}};
    ASSERT_TRUE(render_montage_job(render.request, render.sink).ok());
    std::string out;
    ASSERT_EQ(test::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=r_frame_rate,time_base,width,height", "-of", "default=noprint_wrappers=1",
                                 (render.dir.path() / "_segs" / "seg_0000.ts").string()},
                                &out),
              0);
    // The transport stream lists the stream under its program too, so the
    // block may come twice; every copy must say the same.
    const std::string block = "width=1920\nheight=1080\nr_frame_rate=30/1\ntime_base=1/90000\n";
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.size() % block.size(), 0u) << out;
    for (std::size_t at = 0; at < out.size(); at += block.size()) EXPECT_EQ(out.substr(at, block.size()), block);
}

TEST(RenderReal, SingleClipWithEveryJoin) {
    for (const char* transition : {"none", "crossfade"}) {
        RealRender render;
        render.request.clips = {{1, 2.5}};
        render.request.transition = transition;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << transition << ": " << done.message();
        const Probed p = probe(render.request.out);
        EXPECT_NEAR(p.duration, 1.5, 0.15) << transition;
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_EQ(p.audio_codec, "aac");
        EXPECT_EQ(render.sink.events().size(), 1u);
    }
}

TEST(RenderReal, WorkFolderWithQuotesAndBackslashesStillJoins) {
    // The concat list quotes each path; an apostrophe or a backslash in the
    // folder must neither break the list nor point it somewhere else.
    RealRender render;
    const std::string work = render.dir.file("it's a \\ 'quoted' dir/_segs");
    render.request.tmp_dir = work;
    render.request.clips = {{0, 1}, {2, 3}};
    const Status done = render_montage_job(render.request, render.sink);
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_NEAR(probe(render.request.out).duration, 2, 0.15);
    EXPECT_TRUE(std::filesystem::exists(work + "/seg_0001.ts"));
}

TEST(RenderReal, SilentSourceGivesPictureOnlyWithEveryTransition) {
    // Two clips of 1 s; the crossfade overlaps them by 0.4 s.
    const std::pair<const char*, double> cases[] = {{"none", 2}, {"fade", 2}, {"crossfade", 1.6}};
    for (const auto& [transition, duration] : cases) {
        RealRender render;
        render.request.source = sources().silent;
        render.request.clips = {{0, 1}, {1.5, 2.5}};
        render.request.transition = transition;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << transition << ": " << done.message();
        const Probed p = probe(render.request.out);
        EXPECT_NEAR(p.duration, duration, 0.15) << transition;
        EXPECT_EQ(p.video_codec, "h264") << transition;
        EXPECT_EQ(p.audio_codec, "") << transition;
    }
}

TEST(RenderReal, ClipsPastTheSourcesEndAreDroppedOrCut) {
    // The source lasts 4 s at 30 fps; its last frame shows from 3.967 s to 4 s.
    for (const char* transition : {"none", "fade", "crossfade"}) {
        RealRender render;
        render.request.clips = {{0.5, 1.5}, {3.98, 5}, {3.5, 10}, {4, 6}};
        render.request.transition = transition;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << transition << ": " << done.message();
        // 1 s, the last frame alone and the last 0.5 s of the source; a
        // crossfade overlaps the one frame twice by nine tenths of it.
        const double overlap = std::string(transition) == "crossfade" ? 2 * 0.9 / 30 : 0;
        EXPECT_NEAR(probe(render.request.out).duration, 1.5 + 1.0 / 30 - overlap, 0.1) << transition;
        EXPECT_EQ(render.sink.events().size(), 3u) << transition;
    }
    RealRender render;
    render.request.clips = {{4, 5}, {7, 8}};
    const Status done = render_montage_job(render.request, render.sink);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "render_montage: every clip starts at or after the end of the source video (4s)");
    EXPECT_TRUE(render.sink.events().empty());
    EXPECT_FALSE(std::filesystem::exists(render.request.out));
}

TEST(RenderReal, SourceOfOneFrameRenders) {
    ScratchDir dir;
    const std::string still = dir.file("one.mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "1", "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", still});
    for (const char* transition : {"none", "crossfade"}) {
        RealRender render;
        render.request.source = still;
        render.request.clips = {{0, 0.04}};
        render.request.transition = transition;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << transition << ": " << done.message();
        const Probed p = probe(render.request.out);
        EXPECT_EQ(p.video_codec, "h264") << transition;
        EXPECT_NEAR(p.duration, 0.04, 0.03) << transition;
    }
}

TEST(RenderReal, FailuresCarryFfmpegsMessage) {
    {
        RealRender render;
        render.request.source = render.dir.file("missing.mp4");
        render.request.clips = {{0, 1}};
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message().rfind("render_montage: failed to render clip 0 (start=0s, dur=1s):\n", 0), 0u)
            << done.message();
        EXPECT_NE(done.message().find("missing.mp4"), std::string::npos) << done.message();
        EXPECT_TRUE(render.sink.events().empty());
    }
    {
        // A folder that is not there fails before any segment is rendered.
        RealRender render;
        render.request.clips = {{0, 1}};
        render.request.out = render.dir.file("no/such/folder/montage.mp4");
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(),
                  "render_montage: cannot write " + render.request.out + ": No such file or directory (os error 2)");
        EXPECT_TRUE(render.sink.events().empty());
    }
}

TEST(RenderReal, CommandAnswersNull) {
    RealRender render;
    test::TestApp app;
    const json args = {{"source", sources().with_audio},
                       {"clips", json::array({json::array({0, 1}), {{"start", 2}, {"end", 3}}})},
                       {"out", render.request.out},
                       {"preset", "youtube-1080p"},
                       {"encoder", nullptr},
                       {"tmpDir", render.request.tmp_dir},
                       {"transition", "fade"},
                       {"transitionDur", 0.3}};
    const Reply reply = render_montage_command(args, app.handle);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    EXPECT_NEAR(probe(render.request.out).duration, 2, 0.15);
}

// A source of `picture` seconds of picture (320x180, 30 fps) and `sound`
// seconds of a tone, both starting at 0.
std::string source_with_lengths(const ScratchDir& dir, int picture, int sound) {
    const std::string path = dir.file("p" + std::to_string(picture) + "s" + std::to_string(sound) + ".mp4");
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=" + std::to_string(picture), "-f",
                      "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + std::to_string(sound), "-map",
                      "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", path});
    return path;
}

// The loudest sample of `path`'s sound between `from` and `to` seconds.
int loudest(const std::string& path, double from, double to) {
    std::string pcm;
    EXPECT_EQ(test::run_program({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-ac", "1",
                                 "-ar", "48000", "-f", "s16le", "-"},
                                &pcm),
              0);
    int peak = 0;
    for (std::size_t i = static_cast<std::size_t>(from * 48000) * 2;
         i + 1 < pcm.size() && i < static_cast<std::size_t>(to * 48000) * 2; i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, pcm.data() + i, 2);
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

TEST(RenderReal, ClipsWhereTheSourceHasNoSoundGetSilence) {
    // 40 s of picture, 8 s of sound: the second clip lies where there is no
    // sound, the third one where the sound ends.
    ScratchDir dir("vls-short-sound");
    const std::string source = source_with_lengths(dir, 40, 8);
    for (const char* transition : {"none", "fade", "crossfade"}) {
        RealRender render;
        render.request.source = source;
        render.request.clips = {{1, 3}, {12, 14}, {7, 9}};
        render.request.transition = transition;
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << transition << ": " << done.message();
        const auto [video, audio] = stream_lengths(render.request.out);
        const bool crossfade = std::string(transition) == "crossfade";
        const double o = crossfade ? 0.4 : 0;  // each join's overlap
        EXPECT_NEAR(video, 6 - 2 * o, 0.1) << transition;
        // The crossfade holds every clip's sound to its picture; the joins
        // by copy end the sound where the last clip's sound ends.
        if (crossfade) EXPECT_NEAR(audio, video, 0.05) << transition;
        // The tone in the first clip and in the first second of the third,
        // silence in the second clip and after the tone's end.
        EXPECT_GT(loudest(render.request.out, 0.5, 1.5), 2000) << transition;
        EXPECT_LT(loudest(render.request.out, 2.5 - o, 3.9 - 2 * o), 100) << transition;
        EXPECT_GT(loudest(render.request.out, 4.45 - 2 * o, 4.9 - 2 * o), 2000) << transition;
        EXPECT_LT(loudest(render.request.out, 5.1 - 2 * o, 5.9 - 2 * o), 100) << transition;
    }
}

TEST(RenderReal, ClipsAreJudgedByThePicturesLength) {
    // 20 s of picture, 40 s of sound: the container lasts 40 s, the picture 20.
    ScratchDir dir("vls-long-sound");
    const std::string source = source_with_lengths(dir, 20, 40);
    {
        // The clip past the picture's end is dropped, the one across it cut.
        RealRender render;
        render.request.source = source;
        render.request.clips = {{1, 3}, {25, 28}, {18.5, 25}};
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_TRUE(done.ok()) << done.message();
        const auto [video, audio] = stream_lengths(render.request.out);
        EXPECT_NEAR(video, 3.5, 0.05);
        // Each clip's sound ends on a whole sound frame after its picture.
        EXPECT_NEAR(audio, 3.5, 0.1);
        EXPECT_EQ(render.sink.events().size(), 2u);
    }
    {
        RealRender render;
        render.request.source = source;
        render.request.clips = {{25, 28}};
        render.request.transition = "crossfade";
        const Status done = render_montage_job(render.request, render.sink);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.message(), "render_montage: every clip starts at or after the end of the source video (20s)");
        EXPECT_FALSE(std::filesystem::exists(render.request.out));
    }
}

// Mean level of every frame of `path`'s picture, in order.
std::vector<double> frame_levels(const std::string& path) {
    const std::string pixels =
        test::decoded_frames(path, "scale=16:9,format=gray", "gray", {"-nostdin"});
    constexpr std::size_t kBytes = 16 * 9;
    std::vector<double> levels;
    for (std::size_t at = 0; at + kBytes <= pixels.size(); at += kBytes) {
        double sum = 0;
        for (std::size_t b = 0; b < kBytes; ++b) sum += static_cast<unsigned char>(pixels[at + b]);
        levels.push_back(sum / kBytes);
    }
    return levels;
}

TEST(RenderReal, EveryBlendOfALongCrossfadeRunsItsWholeLength) {
    // 24 frames per second with sound; the picture is a flat grey that
    // alternates between two levels every three seconds, so that in a blend
    // of neighbouring clips the level tells the weight of the second.
    constexpr int kClips = 20;
    ScratchDir dir("vls-blend-src");
    const std::string source = dir.file("levels.mp4");
    test::make_media({"-f", "lavfi", "-i", "color=c=black:s=64x36:r=24:d=" + std::to_string(3 * kClips), "-f",
                      "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + std::to_string(3 * kClips), "-vf",
                      "geq=lum='if(mod(floor(T/3),2),200,50)':cb=128:cr=128,format=yuv420p", "-c:v", "libx264",
                      "-c:a", "aac", source});
    RealRender render;
    render.request.source = source;
    render.request.transition = "crossfade";
    render.request.transition_dur = 0.5;
    // Clips of two seconds from the middle of each three-second stretch.
    for (int k = 0; k < kClips; ++k) render.request.clips.push_back({3.0 * k + 0.5, 3.0 * k + 2.5});
    const Status done = render_montage_job(render.request, render.sink);
    ASSERT_TRUE(done.ok()) << done.message();

    const std::vector<double> levels = frame_levels(render.request.out);
    // Each clip lasts 48 frames and overlaps the next by 12: blend j begins
    // at frame 36j with the first clip whole, and the second clip's weight
    // rises by 1/12 a frame until it is whole at frame 36j + 12.
    constexpr int kFrames = 48;
    constexpr int kStep = 12;
    constexpr int kEvery = kFrames - kStep;
    ASSERT_EQ(levels.size(), static_cast<std::size_t>(kClips * kFrames - (kClips - 1) * kStep));
    for (int j = 1; j < kClips; ++j) {
        const double from = levels[static_cast<std::size_t>(kEvery * j - 2)];
        const double to = levels[static_cast<std::size_t>(kEvery * j + kStep + 2)];
        ASSERT_GT(std::fabs(to - from), 100) << "blend " << j << " joins clips of unlike levels";
        std::string weights;
        for (int i = 0; i <= kStep; ++i) {
            const double weight = (levels[static_cast<std::size_t>(kEvery * j + i)] - from) / (to - from);
            weights += format_number(std::round(weight * 100) / 100) + " ";
            EXPECT_NEAR(weight, static_cast<double>(i) / kStep, 0.04)
                << "blend " << j << " of " << kClips - 1 << ", frame " << i << "; weights " << weights;
        }
    }
}

}  // namespace
}  // namespace vls
