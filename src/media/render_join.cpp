#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/args.hpp"
#include "core/json_text.hpp"
#include "core/number_format.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "media/probe.hpp"
#include "media/render.hpp"
#include "media/tools.hpp"

namespace vls {
namespace {

// Writes `text` as the whole content of `path`; answers the system error or 0.
int write_whole_file(const std::string& path, const std::string& text) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return errno ? errno : EIO;
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno ? errno : EIO;
    if (std::fclose(file) != 0 && error == 0) error = errno ? errno : EIO;
    return error;
}

std::string tool_error(std::string_view head, const std::string& err) { return std::string(head) + "\n" + decode_utf8_lenient(err); }

}  // namespace

Result<std::string> concat_list_text(const std::vector<std::string>& segments, bool backslash_separates) {
    std::string list;
    for (const std::string& segment : segments) {
        std::string path = decode_utf8_lenient(segment);
        // The list is read line by line, and no quoting carries a line break.
        if (path.find_first_of("\r\n") != std::string::npos)
            // Quoted whole: the path is the user's own, however long.
            return make_error("segment path " + debug_quoted(path) + " holds a line break");
        if (backslash_separates)
            for (char& c : path)
                if (c == '\\') c = '/';
        // Inside single quotes everything is literal; a quote closes the
        // quoted part, is written escaped, and a new quoted part begins.
        std::string escaped;
        escaped.reserve(path.size() + 8);
        for (char c : path) {
            if (c == '\'') escaped += "'\\''";
            else escaped += c;
        }
        list += "file '" + escaped + "'\n";
    }
    return list;
}

std::vector<std::string> concat_args(std::string_view list_path, std::string_view out, bool audio) {
    std::vector<std::string> args = ffmpeg_args({"-y", "-f", "concat", "-safe", "0", "-i", list_path});
    if (audio) {
        // The picture is copied; the sound cannot be. Each segment's sound
        // begins with the encoder's priming (1024 samples) before its first
        // picture and ends on a whole sound frame after its last one, so
        // copied end to end the sound drifts from the picture at every join.
        // Decoded, each sample is put at the time the list gives it (the
        // priming and any overlap are cut, a gap is filled with silence)
        // and the whole sound is encoded once.
        args.insert(args.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "256k", "-ar", "48000", "-af",
                                 "aresample=async=1:min_hard_comp=0.001"});
    } else {
        args.insert(args.end(), {"-c", "copy"});
    }
    args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(path_argument(out));
    return args;
}

std::vector<std::string> single_segment_copy_args(std::string_view segment, std::string_view out) {
    return ffmpeg_args({"-y", "-i", segment, "-c", "copy", "-movflags", "+faststart", path_argument(out)});
}

double crossfade_length(const std::vector<double>& durations, double transition_dur) {
    double shortest = std::numeric_limits<double>::infinity();
    // fmin passes over a duration that is not a number.
    for (double d : durations) shortest = std::fmin(shortest, d);
    const double max_fade = 0.9 * shortest;
    return std::fmin(max_fade, std::fmax(transition_dur, MIN_TRANSITION));
}

namespace {

// The pictures reach the crossfade through two inputs, each joining every
// other segment end to end (the even ones, the odd ones): a blend needs two
// neighbours at once, and they never share an input. Given an input of its
// own, every segment would keep a decoder, and the frames it holds, until
// the whole montage is written.
constexpr std::size_t kPictureInputs = 2;
constexpr const char* kPictureListNames[kPictureInputs] = {"pictures_even.txt", "pictures_odd.txt"};

// The input numbers of each segment in the crossfade run: the one that
// carries its picture, and its own when it has sound to blend.
struct CrossfadeInputs {
    std::size_t picture = 0;
    std::optional<std::size_t> sound;
};

std::vector<CrossfadeInputs> crossfade_inputs(const std::vector<SegmentReport>& segments, bool audio) {
    std::vector<CrossfadeInputs> inputs;
    inputs.reserve(segments.size());
    std::size_t next = kPictureInputs;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        CrossfadeInputs in{k % kPictureInputs, std::nullopt};
        if (audio && segments[k].sound) in.sound = next++;
        inputs.push_back(in);
    }
    return inputs;
}

// Writes the concat demuxer's list of `segments` as `name` in the work
// folder; answers its path.
Result<std::string> write_segment_list(std::string_view work_folder, const char* name,
                                       const std::vector<std::string>& segments) {
    const std::string list_path = platform::join_path(work_folder, name);
    const bool backslash_separates = std::filesystem::path::preferred_separator == '\\';
    const auto list = concat_list_text(segments, backslash_separates);
    if (!list) return make_error("render_montage: failed to write " + list_path + ": " + list.message());
    if (const int error = write_whole_file(list_path, *list))
        return make_error("render_montage: failed to write " + list_path + ": " + platform::os_error_text(error));
    return list_path;
}

}  // namespace

std::vector<std::vector<std::string>> picture_input_segments(const std::vector<std::string>& segments) {
    std::vector<std::vector<std::string>> lists(kPictureInputs);
    for (std::size_t k = 0; k < segments.size(); ++k) lists[k % kPictureInputs].push_back(segments[k]);
    return lists;
}

std::vector<double> segment_durations(const std::vector<SegmentReport>& segments) {
    std::vector<double> durations;
    durations.reserve(segments.size());
    for (const SegmentReport& segment : segments) durations.push_back(segment.duration);
    return durations;
}

namespace {

// Each picture input is turned once into the blends' 4:4:4 and handed to
// every segment it carries, which takes its own frames by count. Converted
// per segment instead, each segment's converter would keep its frames until
// the end, as its own input's decoder would.
std::string split_picture_inputs(std::size_t segment_count) {
    std::string graph;
    for (std::size_t p = 0; p < kPictureInputs && p < segment_count; ++p) {
        std::string outputs;
        std::size_t carried = 0;
        for (std::size_t k = p; k < segment_count; k += kPictureInputs, ++carried)
            outputs += "[pv" + std::to_string(k) + "]";
        graph += "[" + std::to_string(p) + ":v]format=yuv444p,split=" + std::to_string(carried) + outputs + ";";
    }
    return graph;
}

// Segment k's pictures: `frames` of them from `first` on its picture input,
// stamped from 0.
std::string trimmed_pictures(std::size_t k, std::uint64_t first, std::uint64_t frames) {
    const std::string i = std::to_string(k);
    return "[pv" + i + "]trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(first + frames) +
           ",setpts=PTS-STARTPTS[xv" + i + "];";
}

// Segment k's sound, from input `sound` when it has one.
std::string placed_sound(std::size_t k, const SegmentReport& segment, std::optional<std::size_t> sound) {
    const std::string i = std::to_string(k);
    const std::string length = format_number(segment.duration);
    if (!sound) {
        // A clip cut where the source has no sound has a sound stream
        // without a single sample, which cannot enter a graph: its sound
        // is silence as long as its picture, as a cut montage has it.
        return "anullsrc=r=48000:cl=stereo,atrim=duration=" + length + "[xa" + i + "];";
    }
    // Each sample keeps its place against the picture: sound before the
    // first picture (the encoder's priming) is cut, and a sound that
    // starts after it (a recording whose sound begins late) is preceded
    // by silence.
    std::string place;
    if (segment.sound_lead > 0) {
        place = "atrim=start=" + format_number(segment.sound_lead) + ",";
    } else if (segment.sound_lead < 0) {
        const double rate = segment.sample_rate > 0 ? segment.sample_rate : 48000.0;
        const long long samples = std::llround(-segment.sound_lead * rate);
        if (samples > 0) place = "adelay=delays=" + std::to_string(samples) + "S:all=1,";
    }
    // A segment's sound may end a little before or after its picture;
    // held to the picture's length, each blend of sound starts where
    // the blend of pictures does, and the montage's two streams end
    // together.
    return "[" + std::to_string(*sound) + ":a]" + place + "asetpts=PTS-STARTPTS,apad,atrim=duration=" + length +
           "[xa" + i + "];";
}

// The blends of each segment with the montage so far, picture and sound.
std::string blend_chain(const std::vector<SegmentReport>& segments, double fade, bool audio) {
    std::string graph;
    const std::string d = format_number(fade);
    double elapsed = 0;
    for (std::size_t j = 1; j < segments.size(); ++j) {
        elapsed += segments[j - 1].duration;
        const double offset = elapsed - static_cast<double>(j) * fade;
        const std::string pv = j == 1 ? "[xv0]" : "[v" + std::to_string(j - 1) + "]";
        const std::string pa = j == 1 ? "[xa0]" : "[a" + std::to_string(j - 1) + "]";
        const std::string i = std::to_string(j);
        // xfade may stamp a frame of its output one frame late, by the order
        // in which its inputs' frames arrive (the sound's filters change
        // that order): the gap would become a repeated frame and put every
        // later picture behind its sound. Its frames follow each other at
        // the montage's rate, so they are numbered afresh, each rounded to
        // its nearest tick: setpts cuts the fraction off, and a quotient
        // just short of a whole tick (frame 502 at 50 fps comes to
        // 903599.99... in 1/90000) would put the frame a tick before the
        // next blend's offset, which then passes it unblended and starts a
        // frame late.
        graph += pv + "[xv" + i + "]xfade=transition=fade:duration=" + d + ":offset=" + format_number(offset) +
                 ",setpts=round(N/FRAME_RATE/TB)[v" + i + "];";
        if (audio) graph += pa + "[xa" + i + "]acrossfade=d=" + d + "[a" + i + "];";
    }
    return graph;
}

}  // namespace

std::string crossfade_graph(const std::vector<SegmentReport>& segments, double fade, bool audio) {
    const std::vector<CrossfadeInputs> inputs = crossfade_inputs(segments, audio);
    std::string graph = split_picture_inputs(segments.size());
    std::vector<std::uint64_t> first_frame(kPictureInputs, 0);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        std::uint64_t& first = first_frame[inputs[k].picture];
        graph += trimmed_pictures(k, first, segments[k].frames);
        first += segments[k].frames;
        if (audio) graph += placed_sound(k, segments[k], inputs[k].sound);
    }
    graph += blend_chain(segments, fade, audio);
    while (!graph.empty() && graph.back() == ';') graph.pop_back();
    return graph;
}

std::vector<std::string> crossfade_args(const std::vector<std::string>& picture_lists,
                                        const std::vector<std::string>& segments,
                                        const std::vector<SegmentReport>& reports, std::string_view graph,
                                        const std::vector<std::string>& encoder_args, std::string_view out,
                                        bool audio) {
    std::vector<std::string> args = ffmpeg_args({"-y"});
    for (const std::string& list : picture_lists)
        args.insert(args.end(), {"-an", "-f", "concat", "-safe", "0", "-i", list});
    const std::vector<CrossfadeInputs> inputs = crossfade_inputs(reports, audio);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        // Each sound is read on its own: read together with the pictures,
        // it is wanted far ahead of them, and every packet read for it
        // would decode pictures that then wait in the graph.
        if (k < inputs.size() && inputs[k].sound) args.insert(args.end(), {"-vn", "-i", segments[k]});
    }
    const std::string last = std::to_string(segments.empty() ? 0 : segments.size() - 1);
    args.insert(args.end(), {"-filter_complex", std::string(graph), "-map", "[v" + last + "]"});
    if (audio) args.insert(args.end(), {"-map", "[a" + last + "]"});
    args.insert(args.end(), encoder_args.begin(), encoder_args.end());
    if (audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "256k", "-ar", "48000"});
    args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(path_argument(out));
    return args;
}

Status concat_segments(std::string_view ffmpeg, std::string_view work_folder, const std::vector<std::string>& segments,
                       std::string_view out, bool audio, std::span<const int> kept_open) {
    const auto list_path = write_segment_list(work_folder, "list.txt", segments);
    if (!list_path) return list_path.error();
    const auto run = run_tool(ffmpeg, concat_args(*list_path, out, audio), kept_open);
    if (!run) return run.error();
    if (!run->success()) return make_error(tool_error("render_montage: failed to concat segments:", run->err));
    return {};
}

std::vector<std::string> segment_probe_args(std::string_view segment) {
    // Counting the packets reads the whole file without decoding it: one
    // picture each, which is how the crossfade finds a segment's pictures
    // among those joined before it.
    return {"-v", "error", "-show_entries",
            "stream=codec_type,start_time,duration,sample_rate,nb_read_packets:format=duration", "-count_packets",
            "-of", "json", path_argument(segment)};
}

Result<SegmentReport> read_segment_report(std::string_view report, std::string_view segment) {
    const std::string text = decode_utf8_lenient(report);
    const auto unparseable = [&](const std::string& shown) {
        return make_error("render_montage: unparseable duration " + debug_quoted(shown) + " for " +
                          std::string(segment));
    };
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return unparseable(std::string(trim_unicode_white_space(text)));
    const nlohmann::json* video = nullptr;
    const nlohmann::json* sound = nullptr;
    if (const auto streams = doc.find("streams"); streams != doc.end() && streams->is_array())
        for (const nlohmann::json& stream : *streams) {
            const std::string* type = json_string_member(stream, "codec_type");
            if (!type) continue;
            if (*type == "video" && !video) video = &stream;
            if (*type == "audio" && !sound) sound = &stream;
        }

    SegmentReport out;
    // The picture's length: the container's also counts the sound, which
    // starts earlier by the encoder's priming and ends elsewhere. The
    // container's serves for a picture whose length is unknown.
    const std::string* picture_length = video ? json_string_member(*video, "duration") : nullptr;
    const auto format = doc.find("format");
    const std::string* container_length = format != doc.end() ? json_string_member(*format, "duration") : nullptr;
    std::optional<double> duration;
    for (const std::string* length : {picture_length, container_length})
        if (!duration && length) duration = parse_decimal(trim_unicode_white_space(*length));
    if (!duration) {
        const std::string* shown = picture_length ? picture_length : container_length;
        return unparseable(shown ? std::string(trim_unicode_white_space(*shown)) : std::string());
    }
    out.duration = *duration;
    if (const std::string* packets = video ? json_string_member(*video, "nb_read_packets") : nullptr) {
        std::uint64_t count = 0;
        const char* end = packets->data() + packets->size();
        if (const auto read = std::from_chars(packets->data(), end, count); read.ec == std::errc() && read.ptr == end)
            out.frames = count;
    }

    // A clip cut where the source has no sound keeps a sound stream that
    // holds no sample, and ffprobe gives it no sample rate.
    const std::string* rate = sound ? json_string_member(*sound, "sample_rate") : nullptr;
    const std::optional<double> sample_rate = rate ? parse_decimal(*rate) : std::nullopt;
    if (!sample_rate || !(*sample_rate > 0) || !(*sample_rate < 1e9)) return out;
    out.sound = true;
    out.sample_rate = static_cast<std::uint32_t>(*sample_rate);
    const std::string* picture_start = video ? json_string_member(*video, "start_time") : nullptr;
    const std::string* sound_start = json_string_member(*sound, "start_time");
    const auto v = picture_start ? parse_decimal(*picture_start) : std::nullopt;
    const auto a = sound_start ? parse_decimal(*sound_start) : std::nullopt;
    if (v && a && std::isfinite(*v - *a)) out.sound_lead = *v - *a;
    return out;
}

Result<std::vector<SegmentReport>> probe_segments(std::string_view ffprobe, const std::vector<std::string>& segments,
                                                  std::span<const int> kept_open) {
    std::vector<SegmentReport> reports;
    reports.reserve(segments.size());
    for (const std::string& segment : segments) {
        const auto run = run_tool(ffprobe, segment_probe_args(segment), kept_open);
        if (!run) return run.error();
        if (!run->success())
            return make_error(tool_error("render_montage: failed to probe duration of " + segment + ":", run->err));
        auto report = read_segment_report(run->out, segment);
        if (!report) return report.error();
        reports.push_back(*report);
    }
    return reports;
}

double joined_length(const std::vector<double>& durations, bool crossfade, double transition_dur) {
    double total = 0;
    for (double d : durations) total += d;
    if (!crossfade || durations.size() < 2) return total;
    return total - static_cast<double>(durations.size() - 1) * crossfade_length(durations, transition_dur);
}

Status crossfade_segments(std::string_view ffmpeg, std::string_view work_folder,
                          const std::vector<std::string>& segments, const std::vector<SegmentReport>& reports,
                          const std::vector<std::string>& encoder_args, std::string_view out, double transition_dur,
                          bool audio, std::span<const int> kept_open) {
    if (segments.size() == 1) {
        const auto run = run_tool(ffmpeg, single_segment_copy_args(segments.front(), out), kept_open);
        if (!run) return run.error();
        if (!run->success())
            return make_error(tool_error("render_montage: failed to finalize single crossfade segment:", run->err));
        return {};
    }
    for (std::size_t k = 0; k < segments.size() && k < reports.size(); ++k)
        if (reports[k].frames == 0) return make_error("render_montage: no picture counted in " + segments[k]);
    std::vector<std::string> picture_lists;
    for (const auto& carried : picture_input_segments(segments)) {
        auto list = write_segment_list(work_folder, kPictureListNames[picture_lists.size()], carried);
        if (!list) return list.error();
        picture_lists.push_back(std::move(*list));
    }
    const double fade = crossfade_length(segment_durations(reports), transition_dur);
    const std::string graph = crossfade_graph(reports, fade, audio);
    const auto run =
        run_tool(ffmpeg, crossfade_args(picture_lists, segments, reports, graph, encoder_args, out, audio), kept_open);
    if (!run) return run.error();
    if (!run->success()) return make_error(tool_error("render_montage: failed to render crossfade montage:", run->err));
    return {};
}

Status crossfade_segments(std::string_view ffmpeg, std::string_view ffprobe, std::string_view work_folder,
                          const std::vector<std::string>& segments, const std::vector<std::string>& encoder_args,
                          std::string_view out, double transition_dur, bool audio) {
    // One segment is only copied; it is not measured.
    std::vector<SegmentReport> reports(segments.size());
    if (segments.size() > 1) {
        auto probed = probe_segments(ffprobe, segments);
        if (!probed) return probed.error();
        reports = std::move(*probed);
    }
    return crossfade_segments(ffmpeg, work_folder, segments, reports, encoder_args, out, transition_dur, audio);
}

}  // namespace vls
