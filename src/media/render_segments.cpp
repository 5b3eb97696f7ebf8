#include <cmath>

#include "core/json_writer.hpp"
#include "core/number_format.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "media/output_file.hpp"
#include "media/render.hpp"
#include "media/tools.hpp"

namespace vls {

std::string segment_file_name(std::size_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "seg_" + digits + ".ts";
}

SegmentFilters segment_filters(std::string_view scale, bool fades, double transition_dur, double duration) {
    if (!fades) return {std::string(scale) + ",format=yuv420p", "aresample=async=1"};
    // fmin and fmax pass over an operand that is not a number, so a length
    // that is not a number falls back to half the clip.
    const double fade = std::fmax(MIN_TRANSITION, std::fmin(transition_dur, duration * 0.5));
    const double fade_out = std::fmax(duration - fade, 0.0);
    const std::string c = format_number(fade);
    const std::string o = format_number(fade_out);
    return {std::string(scale) + ",fade=t=in:st=0:d=" + c + ",fade=t=out:st=" + o + ":d=" + c + ",format=yuv420p",
            "aresample=async=1,afade=t=in:st=0:d=" + c + ",afade=t=out:st=" + o + ":d=" + c};
}

std::vector<std::string> segment_args(std::string_view source, const ClipSpan& span, const SegmentFilters& filters,
                                      const std::vector<std::string>& encoder_args, std::string_view segment_path) {
    std::vector<std::string> args = ffmpeg_args({"-y", "-ss", format_number(span.start), "-i", source, "-t",
                                                 format_number(span.duration), "-vf", filters.video});
    args.insert(args.end(), encoder_args.begin(), encoder_args.end());
    const std::string tail[] = {"-c:a", "aac", "-b:a",   "256k",   "-ar",
                                "48000", "-af", filters.audio, "-video_track_timescale", "90000",
                                "-f",   "mpegts"};
    args.insert(args.end(), std::begin(tail), std::end(tail));
    args.push_back(path_argument(decode_utf8_lenient(segment_path)));
    return args;
}

Result<std::vector<std::string>> render_segments(std::string_view ffmpeg, std::string_view source,
                                                 const std::vector<ClipSpan>& spans, std::string_view work_folder,
                                                 std::string_view scale, const std::vector<std::string>& encoder_args,
                                                 bool fades, double transition_dur, EventSink& events,
                                                 std::span<const int> kept_open) {
    std::vector<std::string> paths;
    paths.reserve(spans.size());
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const ClipSpan& span = spans[k];
        // Every later use (the list, the join's inputs) takes this one text,
        // so they all name the same file.
        const std::string path = decode_utf8_lenient(platform::join_path(work_folder, segment_file_name(k)));
        // ffmpeg writes a temporary that takes the segment's name once it is
        // whole: a segment file is never half written, nor written by a tool
        // that outlived an earlier render.
        auto segment = OutputFile::beside(path, ".ts");
        if (!segment) return make_error("render_montage: failed to write " + path + ": " + segment.message());
        const SegmentFilters filters = segment_filters(scale, fades, transition_dur, span.duration);
        const auto run = run_tool(ffmpeg, segment_args(source, span, filters, encoder_args, segment->tool_path()),
                                  segment->tool_descriptors(kept_open));
        if (!run) return run.error();
        if (!run->success())
            return make_error("render_montage: failed to render clip " + std::to_string(k) +
                              " (start=" + format_number(span.start) + "s, dur=" + format_number(span.duration) +
                              "s):\n" + decode_utf8_lenient(run->err));
        if (Status placed = segment->commit(); !placed)
            return make_error("render_montage: failed to write " + path + ": " + placed.message());
        paths.push_back(path);
        const std::string payload = JsonObjectWriter().u64("done", k + 1).u64("total", spans.size()).finish();
        try {
            events.emit("render-progress", payload);
        } catch (...) {
            // Progress is advisory; a listener that cannot take it does not stop the render.
        }
    }
    return paths;
}

}  // namespace vls
