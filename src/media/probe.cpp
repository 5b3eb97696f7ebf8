/*
 * Turns ffprobe's JSON report into a VideoInfo plus the picture's own length, and uses the same
 * probe to check a file that a tool has just written. probe_media_report refuses a path that is
 * not a regular file, then runs ffprobe with both outputs collected. read_media_probe turns a
 * failed start or a failed run into an error and passes standard output on to parse_media_report.
 * probe_media and parse_probe_report keep only the VideoInfo. check_written runs that same probe
 * on an output and compares the container's or the picture's length with the expected one.
 */
#include "media/probe.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/number_format.hpp"

#include "core/json_text.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "media/tools.hpp"

namespace vls {

// Worked case: "30000/1001" reads 30000 over 1001 and answers about 29.97; "30/1/2" cuts the
// denominator at its second slash and answers 30.
std::optional<double> parse_frame_rate(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view numerator = text.substr(0, slash);
    std::string_view denominator = text.substr(slash + 1);
    if (const auto second = denominator.find('/'); second != std::string_view::npos)
        denominator = denominator.substr(0, second);
    const auto num = parse_decimal(trim_unicode_white_space(numerator));
    const auto den = parse_decimal(trim_unicode_white_space(denominator));
    if (!num || !den) return std::nullopt;
    // "0/1" still answers 0, and the caller then moves on from an average rate of 0 to the nominal
    // one.
    if (*den == 0.0) return std::nullopt;
    return *num / *den;
}

std::string video_info_json(const VideoInfo& info) {
    return JsonObjectWriter()
        .u64("width", info.width)
        .u64("height", info.height)
        .f64("duration", info.duration)
        .f64("fps", info.fps)
        .string("vcodec", info.vcodec)
        .boolean("hasAudio", info.hasAudio)
        .boolean("vfr", info.vfr)
        .finish();
}

namespace {

using Json = nlohmann::json;

// A non-negative JSON integer as its low 32 bits; anything else is 0.
std::uint32_t dimension(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end()) return 0;
    // A non-negative number may be held as unsigned or as signed integer, so both are accepted. A
    // value of 4294967296 + 1920 keeps its low 32 bits and gives 1920; a negative or fractional
    // value gives 0.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
    return 0;
}

bool has_codec_type(const Json& stream, std::string_view type) {
    const std::string* value = json_string_member(stream, "codec_type");
    return value && *value == type;
}

}  // namespace

namespace {

// A stream's length in seconds: its "duration", else the "DURATION" tag that
// Matroska writes as hours:minutes:seconds; nothing when neither reads.
std::optional<double> stream_length(const Json& stream) {
    // A "duration" of "0", or one that does not read, falls through to the tag. Worked case: the
    // tag "01:02:03.5" gives 1*3600 + 2*60 + 3.5 = 3723.5.
    if (const std::string* duration = json_string_member(stream, "duration"))
        if (const auto seconds = parse_decimal(*duration); seconds && std::isfinite(*seconds) && *seconds > 0)
            return seconds;
    const auto tags = stream.find("tags");
    if (tags == stream.end()) return std::nullopt;
    const std::string* clock = json_string_member(*tags, "DURATION");
    if (!clock) return std::nullopt;
    const auto first = clock->find(':');
    const auto second = first == std::string::npos ? first : clock->find(':', first + 1);
    // The value needs at least two colons: "02:03" gives nothing. Text after a third colon ends up
    // in the seconds part, and parse_decimal then decides whether it reads.
    if (second == std::string::npos) return std::nullopt;
    const auto hours = parse_decimal(std::string_view(*clock).substr(0, first));
    const auto minutes = parse_decimal(std::string_view(*clock).substr(first + 1, second - first - 1));
    const auto seconds = parse_decimal(std::string_view(*clock).substr(second + 1));
    if (!hours || !minutes || !seconds) return std::nullopt;
    const double total = *hours * 3600 + *minutes * 60 + *seconds;
    if (!std::isfinite(total) || !(total > 0)) return std::nullopt;
    return total;
}

}  // namespace

Result<MediaReport> parse_media_report(std::string_view report, std::string_view media_path) {
    // Parsing does not throw: malformed text yields a discarded value, which is reported as "parse
    // ffprobe json".
    const Json doc = Json::parse(report.begin(), report.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return make_error("parse ffprobe json");
    if (!doc.is_object()) return make_error("ffprobe: no streams");
    const auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array()) return make_error("ffprobe: no streams");

    const Json* video = nullptr;
    MediaReport report_of;
    VideoInfo& info = report_of.info;
    // The first video stream is the one that gets reported. An audio stream anywhere in the list,
    // even before the video, sets hasAudio.
    for (const Json& stream : *streams) {
        if (!video && has_codec_type(stream, "video")) video = &stream;
        if (has_codec_type(stream, "audio")) info.hasAudio = true;
    }
    if (!video) return make_error("no video stream in " + std::string(media_path));

    const std::string* avg = json_string_member(*video, "avg_frame_rate");
    const std::string* nominal = json_string_member(*video, "r_frame_rate");
    // A missing rate text is read as "0/1", which parses to 0.
    const std::string avg_text = avg ? *avg : "0/1";
    const std::string nominal_text = nominal ? *nominal : "0/1";

    // The nominal rate is taken whenever it parses, even when it is 0 or negative, so fps can stay
    // 0 when both rates are absent.
    if (const auto rate = parse_frame_rate(avg_text); rate && *rate > 0)
        info.fps = *rate;
    else if (const auto fallback = parse_frame_rate(nominal_text))
        info.fps = *fallback;

    info.width = dimension(*video, "width");
    info.height = dimension(*video, "height");

    // An unreadable container duration leaves 0. The checks below treat 0 as not a playable video.
    if (const auto format = doc.find("format"); format != doc.end())
        if (const std::string* duration = json_string_member(*format, "duration"))
            info.duration = parse_decimal(*duration).value_or(0.0);

    if (const std::string* codec = json_string_member(*video, "codec_name")) info.vcodec = *codec;
    // The rate texts are compared, not their values: "30/1" against "60/2" counts as vfr. A
    // missing average rate ("0/1") against a nominal "25/1" also counts as vfr; two missing rates
    // do not.
    info.vfr = !avg_text.empty() && !nominal_text.empty() && avg_text != nominal_text;
    // When the stream gives no length of its own, the container's is used, and that length may
    // include sound that goes on after the last picture.
    report_of.picture_duration = stream_length(*video).value_or(info.duration);
    return report_of;
}

Result<VideoInfo> parse_probe_report(std::string_view report, std::string_view media_path) {
    auto full = parse_media_report(report, media_path);
    if (!full) return full.error();
    return std::move(full->info);
}

namespace {

// "-v quiet" silences ffprobe's log, so the stderr text of a failed run may be empty.
process::Collected run_media_probe(std::string_view ffprobe, std::string_view media_path) {
    return process::run_collecting(
        ffprobe, {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", path_argument(media_path)});
}

Result<MediaReport> read_media_probe(const process::Collected& run, std::string_view ffprobe,
                                     std::string_view media_path) {
    // ran() is false both for a child that never started and for one whose output or wait was
    // lost.
    if (!run.end.ran()) return make_error("failed to spawn ffprobe (" + std::string(ffprobe) + ")");
    if (!run.end.success()) return make_error("ffprobe failed: " + decode_utf8_lenient(run.err));
    return parse_media_report(run.out, media_path);
}

}  // namespace

Result<MediaReport> probe_media_report(std::string_view ffprobe, std::string_view media_path) {
    if (Status regular = require_regular_file(media_path); !regular) return regular.error();
    return read_media_probe(run_media_probe(ffprobe, media_path), ffprobe, media_path);
}

Result<VideoInfo> probe_media(std::string_view ffprobe, std::string_view media_path) {
    auto full = probe_media_report(ffprobe, media_path);
    if (!full) return full.error();
    return std::move(full->info);
}

}  // namespace vls

namespace vls {

namespace {

// Seconds for a message, to the millisecond.
std::string seconds_text(double seconds) { return format_number(std::round(seconds * 1000) / 1000) + "s"; }

// Whether the file at `path` is a whole video of the expected length, by
// the container's length or the picture's. `unchecked_without_ffprobe`: a
// probe that cannot start passes the check instead of failing it.
Status check_written(std::string_view ffprobe, std::string_view path, std::optional<double> expected,
                     double tolerance, bool by_picture, bool unchecked_without_ffprobe) {
    // A path that is missing or not a regular file gets the same text as an unreadable video.
    if (Status regular = require_regular_file(path); !regular) return make_error("is not a playable video");
    const process::Collected run = run_media_probe(ffprobe, path);
    // Only a probe that could not start passes unchecked. A lost probe still falls through to the
    // error below.
    if (unchecked_without_ffprobe && run.end.kind == process::Outcome::Kind::failed_to_start) return {};
    const Result<MediaReport> report = read_media_probe(run, ffprobe, path);
    // Any failure where the probe did not run to an end (lost, or not started when that is not
    // excused) is reported as "could not be checked". A probe that ran but failed or wrote bad
    // JSON counts as an unplayable file.
    if (!report && !run.end.ran()) return make_error("could not be checked: " + report.message());
    if (!report) return make_error("is not a playable video");
    const double length = by_picture ? report->picture_duration : report->info.duration;
    if (!std::isfinite(length) || !(length > 0)) return make_error("is not a playable video");
    // The condition is written as !(... <= tolerance), so a NaN difference also fails. Worked
    // case: a length of 3.2 against an expected 14 with a tolerance of 0.5 gives a difference of
    // 10.8, and the text "lasts 3.2s instead of 14s".
    if (expected && !(std::fabs(length - *expected) <= tolerance))
        return make_error("lasts " + seconds_text(length) + " instead of " + seconds_text(*expected));
    return {};
}

}  // namespace

Status check_written_video(std::string_view ffprobe, std::string_view path, std::optional<double> expected,
                           double tolerance) {
    // Without ffprobe the file cannot be checked, and a proxy does not need
    // ffprobe otherwise: the file is taken as written.
    return check_written(ffprobe, path, expected, tolerance, /*by_picture=*/false, /*unchecked_without_ffprobe=*/true);
}

// A probe that cannot start here becomes "could not be checked: failed to spawn ffprobe
// ({ffprobe})".
Status check_written_picture(std::string_view ffprobe, std::string_view path, double expected, double tolerance) {
    return check_written(ffprobe, path, expected, tolerance, /*by_picture=*/true, /*unchecked_without_ffprobe=*/false);
}

}  // namespace vls
