#include "detect/options.hpp"

#include <string_view>

#include "core/args.hpp"
#include "core/json_writer.hpp"

namespace vls::detect {
namespace {

using Json = nlohmann::json;

// Each reader stores into its field or answers the message that refuses it.
Status read_into(double& field, const Json& value) {
    auto read = read_f64(value);
    if (!read) return read.error();
    field = *read;
    return {};
}

Status read_into(float& field, const Json& value) {
    auto read = read_f32(value);
    if (!read) return read.error();
    field = *read;
    return {};
}

Status read_into(bool& field, const Json& value) {
    auto read = read_bool(value);
    if (!read) return read.error();
    field = *read;
    return {};
}

Status read_into(std::string& field, const Json& value) {
    auto read = read_string(value);
    if (!read) return read.error();
    field = std::move(*read);
    return {};
}

// The search grid advances by `step` pixels; 0 would never move, so it is
// refused here rather than left for the matcher to meet.
Status read_step(std::uint64_t& field, const Json& value) {
    auto read = read_usize(value);
    if (!read) return read.error();
    if (*read == 0) return make_error(invalid_value(value, "a step of at least 1"));
    field = *read;
    return {};
}

Status read_fps(double& field, const Json& value) {
    auto read = read_f64(value);
    if (!read) return read.error();
    if (!(*read <= MAX_SCAN_FPS)) return make_error(invalid_value(value, "a frame rate of at most 1000"));
    field = *read;
    return {};
}

// null, or exactly three bytes R, G, B. Like the options array, the first
// three elements are read in order and only then is the length checked.
Status read_tan_color(std::optional<Rgb>& field, const Json& value) {
    if (value.is_null()) {
        field.reset();
        return {};
    }
    if (!value.is_array()) return make_error(invalid_type(value, "an array of length 3"));
    std::uint8_t channel[3] = {0, 0, 0};
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < 3 && i < length; ++i) {
        auto read = read_u8(value[i]);
        if (!read) return read.error();
        channel[i] = *read;
    }
    if (length < 3) return make_error(invalid_length(length, "an array of length 3"));
    if (length > 3) return make_error(invalid_length(length, "fewer elements in array"));
    field = Rgb{channel[0], channel[1], channel[2]};
    return {};
}

// Field `index` (0-based, in declared order) read from `value` into `opts`.
Status read_field(DetectOpts& opts, std::size_t index, const Json& value) {
    switch (index) {
        case 0: return read_fps(opts.fps, value);
        case 1: return read_into(opts.threshold, value);
        case 2: return read_step(opts.step, value);
        case 3: return read_into(opts.maskMode, value);
        case 4: return read_into(opts.color, value);
        case 5: return read_into(opts.colorTol, value);
        case 6: return read_tan_color(opts.tanColor, value);
        case 7: return read_into(opts.track, value);
        case 8: return read_into(opts.endGap, value);
        case 9: return read_into(opts.assocDx, value);
        case 10: return read_into(opts.slideDown, value);
        case 11: return read_into(opts.binarize, value);
        case 12: return read_into(opts.edge, value);
        case 13: return read_into(opts.fingerprint, value);
    }
    return {};
}

constexpr std::string_view FIELD_KEYS[DETECT_OPTS_FIELDS] = {
    "fps",    "threshold", "step",    "maskMode",  "color",    "colorTol", "tanColor",
    "track",  "endGap",    "assocDx", "slideDown", "binarize", "edge",     "fingerprint",
};

}  // namespace

Result<DetectOpts> read_detect_opts(const Json& value) {
    DetectOpts opts;
    if (value.is_object()) {
        // Members are visited in the object's own order (ascending key
        // order), as the JSON reader does, so the first refused member is the
        // one whose key sorts first.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < DETECT_OPTS_FIELDS; ++i) {
                if (key != FIELD_KEYS[i]) continue;
                if (auto read = read_field(opts, i, member); !read) return read.error();
                break;
            }
        }
        return opts;
    }
    if (value.is_array()) {
        const std::size_t length = value.size();
        for (std::size_t i = 0; i < DETECT_OPTS_FIELDS && i < length; ++i) {
            if (auto read = read_field(opts, i, value[i]); !read) return read.error();
        }
        if (length > DETECT_OPTS_FIELDS) return make_error(invalid_length(length, "fewer elements in array"));
        return opts;
    }
    return make_error(invalid_type(value, "struct DetectOpts"));
}

std::string write_kill_events(const std::vector<KillEvent>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const KillEvent& e = events[i];
        if (i > 0) out += ',';
        out += JsonObjectWriter()
                   .f64("t", e.t)
                   .f64("tEnd", e.tEnd)
                   .f32("confidence", e.confidence)
                   .u64("frameHits", e.frameHits)
                   .f64("x", e.x)
                   .f64("y", e.y)
                   .f64("x0", e.x0)
                   .f64("y0", e.y0)
                   .finish();
    }
    return out + "]";
}

}  // namespace vls::detect
