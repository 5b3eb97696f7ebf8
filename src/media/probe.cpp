#include "media/probe.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "media/tools.hpp"

namespace vls {
namespace {

using Json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower_word[i]) return false;
    return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    // The syntax is checked here; the conversion itself is left to from_chars,
    // which alone would also take forms such as "nan(1)" or a leading blank.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != body.size()) return std::nullopt;

    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small gives zero. The magnitude is
        // the power of ten of the first non-zero digit.
        std::string digits;
        digits.reserve(int_digits + frac_digits);
        digits.append(body.substr(0, int_digits));
        if (frac_digits) digits.append(body.substr(int_digits + 1, frac_digits));
        const auto first = digits.find_first_not_of('0');
        if (first == std::string::npos) return sign * 0.0;
        const long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(first) - 1 + exponent;
        return magnitude > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
    }
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return sign * value;
}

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

Result<VideoInfo> probe_media(std::string_view ffprobe, std::string_view media_path) {
    const process::Collected run = process::run_collecting(
        ffprobe, {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", path_argument(media_path)});
    if (!run.end.ran()) return make_error("failed to spawn ffprobe (" + std::string(ffprobe) + ")");
    if (!run.end.success()) return make_error("ffprobe failed: " + decode_utf8_lenient(run.err));
    return parse_probe_report(run.out, media_path);
}

}  // namespace vls
