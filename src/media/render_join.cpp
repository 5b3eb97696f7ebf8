#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/args.hpp"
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

// The text as a quoted string in a message: inside double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted_for_message(const std::string& text) {
    // The JSON reader's description of a string is exactly that, after its
    // "string " prefix.
    return describe_found(nlohmann::json(text)).substr(7);
}

// The first line of `text` that reads as a number, white space around it
// removed; else fails with the first line so trimmed.
Result<double> first_number_line(const std::string& text) {
    std::string_view rest = text;
    std::optional<std::string> first;
    while (!rest.empty() || !first) {
        const auto lf = rest.find('\n');
        const std::string_view line = trim_unicode_white_space(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!first) first = std::string(line);
        if (const auto number = parse_decimal(line)) return *number;
    }
    return make_error(*first);
}

std::string tool_error(std::string_view head, const std::string& err) { return std::string(head) + "\n" + decode_utf8_lenient(err); }

}  // namespace

Result<std::string> concat_list_text(const std::vector<std::string>& segments, bool backslash_separates) {
    std::string list;
    for (const std::string& segment : segments) {
        std::string path = decode_utf8_lenient(segment);
        // The list is read line by line, and no quoting carries a line break.
        if (path.find_first_of("\r\n") != std::string::npos)
            return make_error("segment path " + quoted_for_message(path) + " holds a line break");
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

std::string crossfade_graph(const std::vector<double>& durations, double fade, bool audio,
                            const std::vector<double>& sound_leads) {
    const std::size_t n = durations.size();
    std::string graph;
    for (std::size_t k = 0; k < n; ++k) {
        const std::string i = std::to_string(k);
        graph += "[" + i + ":v]setpts=PTS-STARTPTS[xv" + i + "];";
        if (!audio) continue;
        // The sound starts with its picture: what comes before it is the
        // encoder's priming, not sound of the clip.
        const double lead = k < sound_leads.size() ? sound_leads[k] : 0.0;
        const std::string cut = lead > 0 ? "atrim=start=" + format_number(lead) + "," : "";
        // A segment's sound may end a little before or after its picture;
        // held to the picture's length, each blend of sound starts where
        // the blend of pictures does, and the montage's two streams end
        // together.
        graph += "[" + i + ":a]" + cut + "asetpts=PTS-STARTPTS,apad,atrim=duration=" + format_number(durations[k]) +
                 "[xa" + i + "];";
    }
    const std::string d = format_number(fade);
    double elapsed = 0;
    for (std::size_t j = 1; j < n; ++j) {
        elapsed += durations[j - 1];
        const double offset = elapsed - static_cast<double>(j) * fade;
        const std::string pv = j == 1 ? "[xv0]" : "[v" + std::to_string(j - 1) + "]";
        const std::string pa = j == 1 ? "[xa0]" : "[a" + std::to_string(j - 1) + "]";
        const std::string i = std::to_string(j);
        // xfade may stamp a frame of its output one frame late, by the order
        // in which its inputs' frames arrive (the sound's filters change
        // that order): the gap would become a repeated frame and put every
        // later picture behind its sound. Its frames follow each other at
        // the montage's rate, so they are numbered afresh.
        graph += pv + "[xv" + i + "]xfade=transition=fade:duration=" + d + ":offset=" + format_number(offset) +
                 ",setpts=N/FRAME_RATE/TB[v" + i + "];";
        if (audio) graph += pa + "[xa" + i + "]acrossfade=d=" + d + "[a" + i + "];";
    }
    while (!graph.empty() && graph.back() == ';') graph.pop_back();
    return graph;
}

std::vector<std::string> crossfade_args(const std::vector<std::string>& segments, std::string_view graph,
                                        const std::vector<std::string>& encoder_args, std::string_view out,
                                        bool audio) {
    std::vector<std::string> args = ffmpeg_args({"-y"});
    for (const std::string& segment : segments) {
        args.emplace_back("-i");
        args.push_back(segment);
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
    const std::string list_path = platform::join_path(work_folder, "list.txt");
    const bool backslash_separates = std::filesystem::path::preferred_separator == '\\';
    const auto list = concat_list_text(segments, backslash_separates);
    if (!list) return make_error("render_montage: failed to write " + list_path + ": " + list.message());
    if (const int error = write_whole_file(list_path, *list))
        return make_error("render_montage: failed to write " + list_path + ": " + platform::os_error_text(error));

    const auto run = run_tool(ffmpeg, concat_args(list_path, out, audio), kept_open);
    if (!run) return run.error();
    if (!run->success()) return make_error(tool_error("render_montage: failed to concat segments:", run->err));
    return {};
}

Result<std::vector<double>> probe_segment_durations(std::string_view ffprobe, const std::vector<std::string>& segments,
                                                    std::span<const int> kept_open) {
    std::vector<double> durations;
    durations.reserve(segments.size());
    for (const std::string& segment : segments) {
        const std::string segment_arg = path_argument(segment);
        // The picture's length: the container's also counts the sound,
        // which starts earlier by the encoder's priming and ends elsewhere.
        // The container's comes last, for a picture whose length is unknown.
        const auto run = run_tool(ffprobe,
                                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=duration:format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                                   segment_arg},
                                  kept_open);
        if (!run) return run.error();
        if (!run->success())
            return make_error(tool_error("render_montage: failed to probe duration of " + segment + ":", run->err));
        const auto duration = first_number_line(decode_utf8_lenient(run->out));
        if (!duration)
            return make_error("render_montage: unparseable duration " + quoted_for_message(duration.message()) +
                              " for " + segment);
        durations.push_back(*duration);
    }
    return durations;
}

Result<std::vector<double>> probe_sound_leads(std::string_view ffprobe, const std::vector<std::string>& segments,
                                              std::span<const int> kept_open) {
    std::vector<double> leads;
    leads.reserve(segments.size());
    for (const std::string& segment : segments) {
        const auto run = run_tool(ffprobe,
                                  {"-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "csv=p=0",
                                   path_argument(segment)},
                                  kept_open);
        if (!run) return run.error();
        leads.push_back(run->success() ? sound_lead(decode_utf8_lenient(run->out)) : 0.0);
    }
    return leads;
}

double sound_lead(std::string_view report) {
    std::optional<double> video;
    std::optional<double> sound;
    while (!report.empty()) {
        const auto lf = report.find('\n');
        const std::string_view line = trim_unicode_white_space(report.substr(0, lf));
        report = lf == std::string_view::npos ? std::string_view{} : report.substr(lf + 1);
        const auto comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        const std::string_view type = line.substr(0, comma);
        // A transport stream lists its streams twice, under its program and
        // on their own; the first of each kind counts.
        std::optional<double>& start = type == "video" ? video : sound;
        if ((type != "video" && type != "audio") || start) continue;
        start = parse_decimal(trim_unicode_white_space(line.substr(comma + 1)));
    }
    if (!video || !sound || !std::isfinite(*video - *sound) || !(*video > *sound)) return 0;
    return *video - *sound;
}

double joined_length(const std::vector<double>& durations, bool crossfade, double transition_dur) {
    double total = 0;
    for (double d : durations) total += d;
    if (!crossfade || durations.size() < 2) return total;
    return total - static_cast<double>(durations.size() - 1) * crossfade_length(durations, transition_dur);
}

Status crossfade_segments(std::string_view ffmpeg, std::string_view ffprobe, const std::vector<std::string>& segments,
                          const std::vector<double>& durations, const std::vector<std::string>& encoder_args,
                          std::string_view out, double transition_dur, bool audio, std::span<const int> kept_open) {
    if (segments.size() == 1) {
        const auto run = run_tool(ffmpeg, single_segment_copy_args(segments.front(), out), kept_open);
        if (!run) return run.error();
        if (!run->success())
            return make_error(tool_error("render_montage: failed to finalize single crossfade segment:", run->err));
        return {};
    }
    std::vector<double> leads;
    if (audio) {
        auto probed = probe_sound_leads(ffprobe, segments, kept_open);
        if (!probed) return probed.error();
        leads = std::move(*probed);
    }
    const double fade = crossfade_length(durations, transition_dur);
    const std::string graph = crossfade_graph(durations, fade, audio, leads);
    const auto run = run_tool(ffmpeg, crossfade_args(segments, graph, encoder_args, out, audio), kept_open);
    if (!run) return run.error();
    if (!run->success()) return make_error(tool_error("render_montage: failed to render crossfade montage:", run->err));
    return {};
}

Status crossfade_segments(std::string_view ffmpeg, std::string_view ffprobe, const std::vector<std::string>& segments,
                          const std::vector<std::string>& encoder_args, std::string_view out, double transition_dur,
                          bool audio) {
    // One segment is only copied; its length is not needed.
    std::vector<double> durations(segments.size(), 0.0);
    if (segments.size() > 1) {
        auto probed = probe_segment_durations(ffprobe, segments);
        if (!probed) return probed.error();
        durations = std::move(*probed);
    }
    return crossfade_segments(ffmpeg, ffprobe, segments, durations, encoder_args, out, transition_dur, audio);
}

}  // namespace vls
