// Picture and sound of a rendered montage stay together at every clip: a
// source flashes white with a beep once a second, and in the montage each
// flash's first frame must come within one frame of its beep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_format.hpp"
#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using test::EnvOverride;
using test::ScratchDir;

constexpr int kClips = 6;
constexpr double kFrame = 1.0 / 60;

// 60 frames per second, 48 kHz sound; every second begins with 50 ms of a
// white picture and a 1 kHz tone, the rest is black and silent. With a
// `sound_start`, the sound stream begins that many seconds after the
// picture (as captures often have it) and its tones stay silent until half
// a second later, so that none is cut by the stream's own start.
struct FlashSource {
    ScratchDir dir{"vls-sync-src"};
    std::string path = dir.file("flashes.mp4");

    explicit FlashSource(double sound_start = 0) {
        const std::string length = std::to_string(5 * kClips);
        const std::string s = format_number(sound_start);
        std::vector<std::string> args = {
            "-f", "lavfi", "-i", "color=c=black:s=320x180:r=60:d=" + length};
        if (sound_start > 0) args.insert(args.end(), {"-itsoffset", s});
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     "aevalsrc='if(lt(mod(t+" + s + ",1),0.05)*gte(t," + (sound_start > 0 ? "0.5" : "0") +
                         "),0.5*sin(2*PI*1000*t),0)':s=48000:d=" + length,
                     "-filter_complex",
                     "[0:v]drawbox=x=0:y=0:w=320:h=180:color=white:t=fill:enable='lt(mod(t,1),0.05)',"
                     "format=yuv420p[v]",
                     "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac", path});
        test::make_media(args);
    }
};

const FlashSource& flash_source() {
    static const FlashSource made;
    return made;
}

std::string output_of(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(test::run_program(argv, &out), 0) << argv[0] << " " << argv.back();
    return out;
}

std::vector<double> numbers_in(const std::string& text) {
    std::vector<double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "N/A") values.push_back(std::strtod(line.c_str(), nullptr));
    return values;
}

// When each flash begins: the time of every frame whose mean level is bright
// after one that is not. The fades dim a clip's first and last frames only,
// and every flash lies well inside its clip, so half the range tells them.
std::vector<double> flash_starts(const std::string& montage) {
    const std::vector<double> times =
        numbers_in(output_of({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "frame=pts_time", "-of", "csv=p=0", montage}));
    const std::string pixels = output_of({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", montage, "-map", "0:v:0",
                                          "-vf", "scale=32:18,format=gray", "-fps_mode", "passthrough", "-f",
                                          "rawvideo", "-"});
    constexpr std::size_t kFrameBytes = 32 * 18;
    EXPECT_EQ(pixels.size() / kFrameBytes, times.size()) << "one timestamp per decoded frame";
    std::vector<double> starts;
    bool was_bright = false;
    for (std::size_t i = 0; i < times.size() && (i + 1) * kFrameBytes <= pixels.size(); ++i) {
        double sum = 0;
        for (std::size_t b = 0; b < kFrameBytes; ++b) sum += static_cast<unsigned char>(pixels[i * kFrameBytes + b]);
        const bool bright = sum / kFrameBytes >= 128;
        if (bright && !was_bright) starts.push_back(times[i]);
        was_bright = bright;
    }
    return starts;
}

// When each beep begins: the first loud sample after half a second of quiet,
// counted from the time of the first sound that a player plays.
std::vector<double> beep_starts(const std::string& montage) {
    const std::vector<double> first = numbers_in(output_of({"/usr/bin/ffprobe", "-v", "error", "-select_streams",
                                                             "a:0", "-show_entries", "frame=pts_time",
                                                             "-read_intervals", "%+#8", "-of", "csv=p=0", montage}));
    EXPECT_FALSE(first.empty()) << "the montage has sound";
    if (first.empty()) return {};
    const std::string pcm = output_of({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", montage, "-map", "0:a:0",
                                       "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    std::vector<double> starts;
    double last_loud = -1e9;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, pcm.data() + i, 2);
        if (std::abs(static_cast<int>(sample)) < 3000) continue;
        const double t = first.front() + static_cast<double>(i / 2) / 48000;
        if (t - last_loud > 0.5) starts.push_back(t);
        last_loud = t;
    }
    return starts;
}

// Renders `clips` of `source` with `transition`; fails the test on an error.
std::string render(const std::string& source, const std::vector<ClipArg>& clips, const std::string& transition,
                   const ScratchDir& dir) {
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    test::RecordingSink sink;
    RenderRequest request;
    request.source = source;
    request.clips = clips;
    request.out = dir.file("montage.mp4");
    request.preset = "youtube-1080p";
    request.tmp_dir = dir.file("_segs");
    request.transition = transition;
    request.transition_dur = 0.4;
    const Status done = render_montage_job(request, sink);
    EXPECT_TRUE(done.ok()) << transition << ": " << done.message();
    return request.out;
}

// Every beep within a frame of the flash it belongs to (the nearest one),
// and `beeps` of them.
void expect_beeps_on_flashes(const std::string& montage, std::size_t flash_count, std::size_t beeps,
                             const std::string& what) {
    const std::vector<double> flashes = flash_starts(montage);
    const std::vector<double> heard = beep_starts(montage);
    ASSERT_EQ(flashes.size(), flash_count) << what;
    ASSERT_EQ(heard.size(), beeps) << what;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        double nearest = 1e9;
        for (double flash : flashes)
            if (std::fabs(heard[i] - flash) < std::fabs(heard[i] - nearest)) nearest = flash;
        EXPECT_LE(std::fabs(heard[i] - nearest), kFrame)
            << what << ": beep " << i << " at " << heard[i] << " s, nearest flash at " << nearest << " s";
    }
}

TEST(RenderSync, EveryFlashMeetsItsBeepWithEveryTransition) {
    const std::string transitions[] = {"none", "fade", "crossfade"};
    for (const std::string& transition : transitions) {
        ScratchDir dir("vls-sync");
        // Clips of unlike lengths, so that each one's sound ends at another
        // place in its last sound frame; each holds the flashes of 5k+1 and
        // 5k+2 away from its fades.
        std::vector<ClipArg> clips;
        for (int k = 0; k < kClips; ++k) clips.push_back({5.0 * k + 0.3, 5.0 * k + 2.45 + 0.1 * (k % 3)});
        const std::string montage = render(flash_source().path, clips, transition, dir);
        const std::vector<double> flashes = flash_starts(montage);
        const std::vector<double> beeps = beep_starts(montage);
        ASSERT_EQ(flashes.size(), 2u * kClips) << transition;
        ASSERT_EQ(beeps.size(), flashes.size()) << transition;
        for (std::size_t i = 0; i < flashes.size(); ++i)
            EXPECT_LE(std::fabs(beeps[i] - flashes[i]), kFrame)
                << transition << ", clip " << i / 2 << ": flash at " << flashes[i] << " s, beep at " << beeps[i]
                << " s";
    }
}

TEST(RenderSync, SoundThatStartsAfterThePictureKeepsItsPlace) {
    // The first clip begins before the sound does: its sound must begin as
    // late in the clip as in the source, not at the clip's start.
    const std::vector<ClipArg> clips = {{0.3, 3.45}, {5.3, 8.45}, {10.3, 13.45}};
    for (const double sound_start : {0.478, 2.0}) {
        const FlashSource source(sound_start);
        // Flashes at whole seconds inside each clip; those from half a
        // second after the sound's start have their beep.
        std::size_t beeps = 0;
        for (const ClipArg& clip : clips)
            for (int t = 1; t < 14; ++t)
                if (t > clip.start && t < clip.end && t >= sound_start + 0.5) ++beeps;
        for (const std::string transition : {"none", "fade", "crossfade"}) {
            ScratchDir dir("vls-sync-late");
            const std::string what = transition + ", sound from " + format_number(sound_start) + " s";
            expect_beeps_on_flashes(render(source.path, clips, transition, dir), 9, beeps, what);
        }
    }
}

}  // namespace
}  // namespace vls
