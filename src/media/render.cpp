#include "media/render.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/args.hpp"
#include "core/command.hpp"
#include "core/number_format.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "media/commands.hpp"
#include "media/folder_lock.hpp"
#include "media/output_file.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"

namespace vls {

Result<ClipArg> read_clip_arg(const nlohmann::json& value) {
    ClipArg clip;
    if (value.is_object()) {
        bool have_start = false;
        bool have_end = false;
        // Members are visited in ascending order of their names ("end" before
        // "start"), so with two bad values "end" is the one reported.
        for (const auto& [name, member] : value.items()) {
            double* field = nullptr;
            if (name == "start") field = &clip.start, have_start = true;
            else if (name == "end") field = &clip.end, have_end = true;
            else continue;
            const auto read = read_f64(member);
            if (!read) return read.error();
            *field = *read;
        }
        if (!have_start) return make_error(missing_field("start"));
        if (!have_end) return make_error(missing_field("end"));
        return clip;
    }
    if (value.is_array()) {
        double* fields[2] = {&clip.start, &clip.end};
        for (std::size_t i = 0; i < 2; ++i) {
            if (i >= value.size()) return make_error(invalid_length(value.size(), "struct ClipArg with 2 elements"));
            const auto read = read_f64(value[i]);
            if (!read) return read.error();
            *fields[i] = *read;
        }
        if (value.size() > 2) return make_error(invalid_length(value.size(), "fewer elements in array"));
        return clip;
    }
    return make_error(invalid_type(value, "struct ClipArg"));
}

Result<std::vector<ClipArg>> read_clip_args(const nlohmann::json& value) {
    if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
    std::vector<ClipArg> clips;
    clips.reserve(value.size());
    for (const auto& element : value) {
        auto clip = read_clip_arg(element);
        if (!clip) return clip.error();
        clips.push_back(*clip);
    }
    return clips;
}

std::vector<ClipSpan> kept_spans(const std::vector<ClipArg>& clips) {
    std::vector<ClipSpan> spans;
    for (const ClipArg& clip : clips) {
        const double duration = clip.end - clip.start;
        // A difference that is not a number fails this test too.
        if (duration > 0) spans.push_back({clip.start, duration});
    }
    return spans;
}

FrameSize render_frame_size(std::string_view preset) {
    if (preset == "shorts-1080x1920") return {1080, 1920};
    return {1920, 1080};
}

std::vector<std::string> render_encoder_args(std::string_view encoder) {
    if (encoder == "h264_nvenc")
        return {"-c:v", "h264_nvenc", "-preset", "p5",   "-rc",     "vbr", "-cq",      "20",      "-b:v",
                "12M",  "-maxrate",   "24M",     "-bufsize", "24M", "-g", "120", "-pix_fmt", "yuv420p"};
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "120"};
}

double parse_frame_rate_strict(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    const auto slash = trimmed.find('/');
    if (slash == std::string_view::npos || trimmed.find('/', slash + 1) != std::string_view::npos) return 0;
    const auto num = parse_decimal(trim_unicode_white_space(trimmed.substr(0, slash)));
    const auto den = parse_decimal(trim_unicode_white_space(trimmed.substr(slash + 1)));
    if (!num || !den) return 0;
    if (!std::isfinite(*num) || !std::isfinite(*den) || *den == 0) return 0;
    return *num / *den;
}

double probed_frame_rate(std::string_view probe_output) {
    const std::string text = decode_utf8_lenient(probe_output);
    std::string_view rest = text;
    std::string avg;
    std::string nominal;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("avg_frame_rate=")) avg = line.substr(15);
        else if (line.starts_with("r_frame_rate=")) nominal = line.substr(13);
    }
    const double rate = parse_frame_rate_strict(avg);
    if (rate > 0) return rate;
    return parse_frame_rate_strict(nominal);
}

std::uint32_t render_fps(double rate) {
    if (!std::isfinite(rate) || !(rate > 0)) return RENDER_FPS_CAP;
    const double rounded = std::round(rate);
    if (rounded >= RENDER_FPS_CAP) return RENDER_FPS_CAP;
    return static_cast<std::uint32_t>(rounded);
}

std::string scale_filter_text(FrameSize size, std::uint32_t fps) {
    const std::string w = std::to_string(size.width);
    const std::string h = std::to_string(size.height);
    return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
           ":-1:-1:color=black,setsar=1,fps=" + std::to_string(fps);
}

namespace {

// The source's rate as the frame-rate probe reports it, 0 when it fails or
// says nothing usable; nothing when ffprobe cannot run at all.
std::optional<double> probe_source_rate(std::string_view ffprobe, std::string_view source) {
    const std::string source_arg = path_argument(source);
    const auto run = run_tool(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=avg_frame_rate,r_frame_rate", "-of", "default=noprint_wrappers=1",
                                        source_arg});
    if (!run) return std::nullopt;
    if (!run->success()) return 0.0;
    return probed_frame_rate(run->out);
}

// The work folder's path: `tmp_dir` when absolute, else below the current folder.
Result<std::string> work_folder_path(const std::string& tmp_dir) {
    if (std::filesystem::path(tmp_dir).is_absolute()) return tmp_dir;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return make_error("render_montage: cannot resolve current dir: " + platform::os_error_text(ec.value()));
    return platform::join_path(cwd.string(), tmp_dir);
}

Status create_work_folder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories reports no error for an existing non-folder at the
    // end of the path on some libraries; a segment cannot be written there.
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return make_error("render_montage: failed to create " + folder + ": " + platform::os_error_text(ec.value()));
    return {};
}

// The path with every link and "." or ".." resolved as far as it exists.
std::filesystem::path resolved(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? std::filesystem::path(path).lexically_normal() : full;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last part of "dir/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

Status check_montage_output(const std::string& out, const std::string& source, const std::string& work_folder) {
    // ffmpeg opens its output for writing before it reads its inputs: a
    // montage written over its own source destroys it, and one written into
    // the work folder may overwrite the segments it is made of. Any
    // spelling, link or hard link of the same file counts.
    std::error_code ec;
    if (std::filesystem::equivalent(out, source, ec) && !ec)
        return make_error("render_montage: the output " + out + " is the source video; choose another file");
    if (lies_within(resolved(output_target(out)), resolved(work_folder)))
        return make_error("render_montage: the output " + out + " lies inside the work folder " + work_folder +
                          "; choose another place");
    return {};
}

std::vector<ClipSpan> spans_inside_source(const std::vector<ClipSpan>& spans, double source_duration,
                                          double frame_rate) {
    if (!std::isfinite(source_duration) || !(source_duration > 0)) return spans;
    // A segment needs a picture, so it must take in the last frame or an
    // earlier one; ffmpeg drops a frame that starts before the seek point.
    // A start within the last frame therefore moves back to just before it
    // (the margin keeps ffmpeg's own rounding from passing it).
    const double frame = std::isfinite(frame_rate) && frame_rate > 0 ? 1 / frame_rate : 0;
    const double last_frame_start = std::fmax(0.0, source_duration - frame - 0.001);
    std::vector<ClipSpan> inside;
    for (const ClipSpan& span : spans) {
        if (!(span.start < source_duration)) continue;
        const double end = std::fmin(span.start + span.duration, source_duration);
        const double start = std::fmin(span.start, last_frame_start);
        inside.push_back({start, end - start});
    }
    return inside;
}

double montage_length_tolerance(std::size_t segments, std::uint32_t fps) {
    const double frame = fps > 0 ? 1.0 / fps : 1.0 / RENDER_FPS_CAP;
    // An AAC frame at 48 kHz lasts 1024 samples, about 21 ms.
    return 0.1 + static_cast<double>(segments) * (frame + 0.025);
}

Status render_montage_job(const RenderRequest& request, EventSink& events) {
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    const std::string ffprobe = resolve_tool("ffprobe", "FFPROBE_PATH");
    const FrameSize size = render_frame_size(request.preset);
    const std::vector<ClipSpan> spans = kept_spans(request.clips);
    if (spans.empty()) return make_error("render_montage: no clips with positive duration to render");

    // Everything that refuses the render comes before the first tool runs.
    if (Status regular = require_regular_file(request.source); !regular)
        return make_error("render_montage: " + regular.message());
    const auto folder = work_folder_path(request.tmp_dir);
    if (!folder) return folder.error();
    if (Status fits = check_montage_output(request.out, request.source, *folder); !fits) return fits;
    if (Status made = create_work_folder(*folder); !made) return made;
    // A link in `out` that led into the work folder only resolves now.
    if (Status fits = check_montage_output(request.out, request.source, *folder); !fits) return fits;
    // The segment files and the list have fixed names in the work folder.
    // Every tool of this render holds the lock too, so that the folder is
    // not free while one of them could still write there.
    const auto lock = FolderLock::try_take(*folder);
    if (!lock) return make_error("render_montage: cannot lock " + *folder + ": " + lock.message());
    if (!lock->has_value())
        return make_error("render_montage: another render is running in the work folder " + *folder +
                          "; wait until it has finished");
    const int held[] = {(*lock)->fd()};
    // The montage is written beside `out` and replaces it only once checked,
    // so a failed export leaves an earlier montage as it was.
    auto montage = OutputFile::beside(request.out);
    if (!montage) return make_error("render_montage: cannot write " + request.out + ": " + montage.message());

    const std::optional<double> probed_rate = probe_source_rate(ffprobe, request.source);
    // Whether ffprobe can run at all is settled here, once for the whole
    // render: without it the source is taken as it is, cuts and fades are
    // joined unmeasured and the montage goes unchecked; only the crossfades
    // cannot do without the segments' lengths.
    const bool ffprobe_runs = probed_rate.has_value();
    const double rate = probed_rate.value_or(0.0);
    const std::uint32_t fps = render_fps(rate);
    // The source's picture length and sound; when they cannot be probed,
    // every clip is rendered as asked and sound is expected, as the segment
    // runs will tell. A segment needs a picture: a container's length also
    // counts sound that may go on after the last picture.
    std::optional<MediaReport> source_report;
    if (ffprobe_runs)
        if (auto probed = probe_media_report(ffprobe, request.source)) source_report = std::move(*probed);
    const std::vector<ClipSpan> inside =
        source_report ? spans_inside_source(spans, source_report->picture_duration, rate) : spans;
    if (inside.empty())
        return make_error("render_montage: every clip starts at or after the end of the source video (" +
                          format_number(source_report->picture_duration) + "s)");
    const bool audio = !source_report || source_report->info.hasAudio;

    const std::string scale = scale_filter_text(size, fps);
    const std::vector<std::string> encoder_args = render_encoder_args(request.encoder);
    const bool fades = request.transition == "fade";
    const bool crossfade = request.transition == "crossfade";

    const auto segments = render_segments(ffmpeg, request.source, inside, *folder, scale, encoder_args, fades,
                                          request.transition_dur, events, held);
    if (!segments) return segments.error();
    // One probe of each segment: the lengths tell the crossfades where to
    // start and the check below how long the montage must be; the sound's
    // place and presence tell the crossfades how to hold it to its picture.
    const bool measured = ffprobe_runs || crossfade;
    std::vector<SegmentReport> reports;
    if (measured) {
        auto probed = probe_segments(ffprobe, *segments, held);
        if (!probed) return probed.error();
        reports = std::move(*probed);
    }
    const std::vector<int> held_writing = montage->tool_descriptors(held);
    const Status joined =
        crossfade ? crossfade_segments(ffmpeg, *folder, *segments, reports, encoder_args, montage->tool_path(),
                                       request.transition_dur, audio, held_writing)
                  : concat_segments(ffmpeg, *folder, *segments, montage->tool_path(), audio, held_writing);
    if (!joined) return joined;

    if (measured) {
        const double expected = joined_length(segment_durations(reports), crossfade, request.transition_dur);
        if (Status whole = check_written_picture(ffprobe, montage->path(), expected,
                                                 montage_length_tolerance(segments->size(), fps));
            !whole)
            return make_error("render_montage: the written montage " + whole.message() + "; " + request.out +
                              " was left as it was");
    }
    if (Status placed = montage->commit(); !placed)
        return make_error("render_montage: cannot write " + request.out + ": " + placed.message());
    return {};
}

Reply render_montage_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("render_montage", args);
    RenderRequest request;
    auto source = call.string("source");
    if (!source) return Reply::failure(source.message());
    request.source = std::move(*source);
    auto clips = call.required("clips", read_clip_args);
    if (!clips) return Reply::failure(clips.message());
    request.clips = std::move(*clips);
    auto out = call.string("out");
    if (!out) return Reply::failure(out.message());
    request.out = std::move(*out);
    auto preset = call.string("preset");
    if (!preset) return Reply::failure(preset.message());
    request.preset = std::move(*preset);
    auto encoder = call.optional("encoder", read_string, std::string("libx264"));
    if (!encoder) return Reply::failure(encoder.message());
    request.encoder = std::move(*encoder);
    auto tmp_dir = call.string("tmpDir");
    if (!tmp_dir) return Reply::failure(tmp_dir.message());
    request.tmp_dir = std::move(*tmp_dir);
    auto transition = call.string("transition");
    if (!transition) return Reply::failure(transition.message());
    request.transition = std::move(*transition);
    const auto transition_dur = call.number("transitionDur");
    if (!transition_dur) return Reply::failure(transition_dur.message());
    request.transition_dur = *transition_dur;

    EventSink& events = app.events;
    const Status done = app.runtime.run_blocking(
        [request = std::move(request), &events]() { return render_montage_job(request, events); });
    return to_reply(done);
}

}  // namespace vls
