#pragma once
// Rendering a montage: every kept clip of the source is cut and re-encoded
// into its own transport-stream segment in a work folder, all with one frame
// size, rate and encoding, and the segments are then joined into the output
// file, either copied one after another or blended by crossfades in a single
// filter graph.
//
// The pure builders (argument lists, filter texts, list file text) are public
// so that the exact texts handed to ffmpeg can be checked without running it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/result.hpp"

namespace vls {

// The highest output frame rate, and the rate used when the source's is unknown.
inline constexpr std::uint32_t RENDER_FPS_CAP = 60;
// The shortest fade or crossfade.
inline constexpr double MIN_TRANSITION = 0.05;

// One clip as the interface sends it: {"start": s, "end": e} or [s, e].
struct ClipArg {
    double start = 0;
    double end = 0;

    bool operator==(const ClipArg&) const = default;
};

// One clip that will be rendered; `duration` is always greater than 0.
struct ClipSpan {
    double start = 0;
    double duration = 0;

    bool operator==(const ClipSpan&) const = default;
};

// Argument readers; the error is the JSON reader's message.
Result<ClipArg> read_clip_arg(const nlohmann::json& value);
Result<std::vector<ClipArg>> read_clip_args(const nlohmann::json& value);

// The clips with a positive end - start, in order; the others are dropped.
std::vector<ClipSpan> kept_spans(const std::vector<ClipArg>& clips);

// The spans that start before the end of the source's last frame, each cut
// at the source's end; a span that starts within the last frame starts at
// that frame instead, so that it holds a picture (a source of one frame
// renders). With a duration that is not a positive number the spans stay as
// given; with a rate that is not, only the duration counts.
std::vector<ClipSpan> spans_inside_source(const std::vector<ClipSpan>& spans, double source_duration,
                                          double frame_rate);

// Refuses an output path that names the source (through any spelling or
// link) or lies inside the work folder (links followed as far as they
// lead; checked again once the work folder exists, when links into it
// resolve).
Status check_montage_output(const std::string& out, const std::string& source, const std::string& work_folder);

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const FrameSize&) const = default;
};

// 1080x1920 for exactly "shorts-1080x1920", 1920x1080 for anything else.
FrameSize render_frame_size(std::string_view preset);

// The video-encoder arguments of every segment run and of the crossfade run:
// the NVENC list for exactly "h264_nvenc", the libx264 list otherwise.
std::vector<std::string> render_encoder_args(std::string_view encoder);

// "num/den" (blanks allowed around the whole and each side) as a rate, or 0
// when the text is not exactly two readable sides, the numerator is not
// finite or the denominator is zero, infinite or not a number.
double parse_frame_rate_strict(std::string_view text);

// The rate from the frame-rate probe's "key=value" lines: the average rate,
// else the nominal one; 0 when neither is usable.
double probed_frame_rate(std::string_view probe_output);

// The output rate for a probed rate: rounded (halves away from zero) and
// capped, or the cap when the rate is not a positive finite number.
std::uint32_t render_fps(double rate);

// The filter that fits every frame into the output size on black, with
// square pixels, at the output rate.
std::string scale_filter_text(FrameSize size, std::uint32_t fps);

// "seg_0000.ts" ... "seg_9999.ts", "seg_10000.ts".
std::string segment_file_name(std::size_t index);

struct SegmentFilters {
    std::string video;
    std::string audio;
};

// The two filter texts of one segment of `duration` seconds; with fades, the
// fade length is `transition_dur` kept between MIN_TRANSITION and half the clip.
SegmentFilters segment_filters(std::string_view scale, bool fades, double transition_dur, double duration);

// ffmpeg's arguments for one segment.
std::vector<std::string> segment_args(std::string_view source, const ClipSpan& span, const SegmentFilters& filters,
                                      const std::vector<std::string>& encoder_args, std::string_view segment_path);

// Renders every span into the work folder, one ffmpeg run after another,
// emitting "render-progress" after each; answers the segment paths in order.
// Each segment is written under a temporary name and takes its own name
// once ffmpeg has finished it. `kept_open` (the work folder's lock) stays
// open in every tool run.
Result<std::vector<std::string>> render_segments(std::string_view ffmpeg, std::string_view source,
                                                 const std::vector<ClipSpan>& spans, std::string_view work_folder,
                                                 std::string_view scale, const std::vector<std::string>& encoder_args,
                                                 bool fades, double transition_dur, EventSink& events,
                                                 std::span<const int> kept_open = {});

// The concat demuxer's list: one quoted "file" line per segment. With
// `backslash_separates` (Windows paths), backslashes become slashes first.
// Fails for a path holding a line break, which the line-based list cannot carry.
Result<std::string> concat_list_text(const std::vector<std::string>& segments, bool backslash_separates);

// The concatenation's arguments; with `audio` the sound is laid out anew
// by its times and encoded once, the picture is copied.
std::vector<std::string> concat_args(std::string_view list_path, std::string_view out, bool audio = true);
std::vector<std::string> single_segment_copy_args(std::string_view segment, std::string_view out);

// The crossfade length: the requested one, at least MIN_TRANSITION, but at
// most nine tenths of the shortest segment.
double crossfade_length(const std::vector<double>& durations, double transition_dur);

// What one ffprobe run tells of a segment file.
struct SegmentReport {
    // Seconds of picture (the container's length when the picture's is unknown).
    double duration = 0;
    // Whether it has sound: a clip cut where the source has none keeps a
    // sound stream without a sample.
    bool sound = false;
    std::uint32_t sample_rate = 0;
    // Seconds by which its sound starts before its picture (the audio
    // encoder's priming); negative when the sound starts after it.
    double sound_lead = 0;
    // Its pictures, as its packets count them (0: not counted).
    std::uint64_t frames = 0;

    bool operator==(const SegmentReport&) const = default;
};

std::vector<std::string> segment_probe_args(std::string_view segment);
// Reads ffprobe's JSON report of `segment`; fails with the text of a
// length that does not read as a number.
Result<SegmentReport> read_segment_report(std::string_view report, std::string_view segment);
// Every segment probed, one ffprobe run each, in order.
Result<std::vector<SegmentReport>> probe_segments(std::string_view ffprobe, const std::vector<std::string>& segments,
                                                  std::span<const int> kept_open = {});
std::vector<double> segment_durations(const std::vector<SegmentReport>& segments);

// The segments each picture input of the crossfade joins end to end, in
// order: the even ones, then the odd ones.
std::vector<std::vector<std::string>> picture_input_segments(const std::vector<std::string>& segments);

// The filter graph that blends each pair of neighbouring segments by `fade`
// seconds, each one's sound held to its picture's place and length; its
// last labels are [v{n-1}] and, with `audio`, [a{n-1}]. Without `audio`
// only the picture is blended. Needs two segments or more, each with its
// pictures counted. Inputs are numbered as crossfade_args gives them: the
// two picture inputs, then each segment's sound when it has any.
std::string crossfade_graph(const std::vector<SegmentReport>& segments, double fade, bool audio = true);

// `picture_lists`: the concat lists of picture_input_segments().
std::vector<std::string> crossfade_args(const std::vector<std::string>& picture_lists,
                                        const std::vector<std::string>& segments,
                                        const std::vector<SegmentReport>& reports, std::string_view graph,
                                        const std::vector<std::string>& encoder_args, std::string_view out,
                                        bool audio = true);

// Joins through "list.txt" in the work folder: the picture by stream copy,
// the sound (with `audio`) decoded and encoded once.
Status concat_segments(std::string_view ffmpeg, std::string_view work_folder, const std::vector<std::string>& segments,
                       std::string_view out, bool audio = true, std::span<const int> kept_open = {});

// The length of the montage joined from segments of these lengths.
double joined_length(const std::vector<double>& durations, bool crossfade, double transition_dur);

// Joins with crossfades of the segments so probed (one segment is only
// copied); `audio` tells whether the montage has sound to blend. The lists
// of the picture inputs are written in the work folder.
Status crossfade_segments(std::string_view ffmpeg, std::string_view work_folder,
                          const std::vector<std::string>& segments, const std::vector<SegmentReport>& reports,
                          const std::vector<std::string>& encoder_args, std::string_view out, double transition_dur,
                          bool audio, std::span<const int> kept_open = {});
// The same, probing the segments first.
Status crossfade_segments(std::string_view ffmpeg, std::string_view ffprobe, std::string_view work_folder,
                          const std::vector<std::string>& segments, const std::vector<std::string>& encoder_args,
                          std::string_view out, double transition_dur, bool audio = true);

// How far a joined montage may be from joined_length() and still count as
// whole: each segment's picture and sound may end up to one frame and one
// sound frame apart.
double montage_length_tolerance(std::size_t segments, std::uint32_t fps);

// The decoded arguments of one render.
struct RenderRequest {
    std::string source;
    std::vector<ClipArg> clips;
    std::string out;
    std::string preset;
    std::string encoder = "libx264";
    std::string tmp_dir;
    std::string transition;
    double transition_dur = 0;
};

// The whole render on the calling thread: tools, frame size, kept clips, the
// output and work folder checks, the work folder and its lock, the source's
// rate, length and sound, segments, join.
Status render_montage_job(const RenderRequest& request, EventSink& events);

}  // namespace vls
