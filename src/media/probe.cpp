#include "media/probe.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/number_format.hpp"

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "media/tools.hpp"

namespace vls {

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
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
    return 0;
}

const std::string* string_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool has_codec_type(const Json& stream, std::string_view type) {
    const std::string* value = string_member(stream, "codec_type");
    return value && *value == type;
}

}  // namespace

Result<VideoInfo> parse_probe_report(std::string_view report, std::string_view media_path) {
    const Json doc = Json::parse(report.begin(), report.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return make_error("parse ffprobe json");
    if (!doc.is_object()) return make_error("ffprobe: no streams");
    const auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array()) return make_error("ffprobe: no streams");

    const Json* video = nullptr;
    VideoInfo info;
    for (const Json& stream : *streams) {
        if (!video && has_codec_type(stream, "video")) video = &stream;
        if (has_codec_type(stream, "audio")) info.hasAudio = true;
    }
    if (!video) return make_error("no video stream in " + std::string(media_path));

    const std::string* avg = string_member(*video, "avg_frame_rate");
    const std::string* nominal = string_member(*video, "r_frame_rate");
    const std::string avg_text = avg ? *avg : "0/1";
    const std::string nominal_text = nominal ? *nominal : "0/1";

    if (const auto rate = parse_frame_rate(avg_text); rate && *rate > 0)
        info.fps = *rate;
    else if (const auto fallback = parse_frame_rate(nominal_text))
        info.fps = *fallback;

    info.width = dimension(*video, "width");
    info.height = dimension(*video, "height");

    if (const auto format = doc.find("format"); format != doc.end())
        if (const std::string* duration = string_member(*format, "duration"))
            info.duration = parse_decimal(*duration).value_or(0.0);

    if (const std::string* codec = string_member(*video, "codec_name")) info.vcodec = *codec;
    info.vfr = !avg_text.empty() && !nominal_text.empty() && avg_text != nominal_text;
    return info;
}

namespace {

process::Collected run_media_probe(std::string_view ffprobe, std::string_view media_path) {
    return process::run_collecting(
        ffprobe, {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", path_argument(media_path)});
}

Result<VideoInfo> read_media_probe(const process::Collected& run, std::string_view ffprobe,
                                   std::string_view media_path) {
    if (!run.end.ran()) return make_error("failed to spawn ffprobe (" + std::string(ffprobe) + ")");
    if (!run.end.success()) return make_error("ffprobe failed: " + decode_utf8_lenient(run.err));
    return parse_probe_report(run.out, media_path);
}

}  // namespace

Result<VideoInfo> probe_media(std::string_view ffprobe, std::string_view media_path) {
    if (Status regular = require_regular_file(media_path); !regular) return regular.error();
    return read_media_probe(run_media_probe(ffprobe, media_path), ffprobe, media_path);
}

}  // namespace vls

namespace vls {

namespace {

// Seconds for a message, to the millisecond.
std::string seconds_text(double seconds) { return format_number(std::round(seconds * 1000) / 1000) + "s"; }

}  // namespace

Status check_written_video(std::string_view ffprobe, std::string_view path, std::optional<double> expected,
                           double tolerance) {
    if (Status regular = require_regular_file(path); !regular) return make_error("is not a playable video");
    const process::Collected run = run_media_probe(ffprobe, path);
    // Without ffprobe the file cannot be checked, and a render or proxy does
    // not need ffprobe otherwise: the file is taken as written.
    if (run.end.kind == process::Outcome::Kind::failed_to_start) return {};
    const Result<VideoInfo> info = read_media_probe(run, ffprobe, path);
    if (!info && !run.end.ran()) return make_error("could not be checked: " + info.message());
    if (!info) return make_error("is not a playable video");
    if (!std::isfinite(info->duration) || !(info->duration > 0)) return make_error("is not a playable video");
    if (expected && !(std::fabs(info->duration - *expected) <= tolerance))
        return make_error("lasts " + seconds_text(info->duration) + " instead of " + seconds_text(*expected));
    return {};
}

}  // namespace vls
