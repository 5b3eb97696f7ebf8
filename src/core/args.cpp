/*
 * Turns JSON argument values into typed fields and builds the texts shown when a value is missing,
 * of the wrong kind or out of range. Each reader checks the JSON kind first and answers
 * invalid_type on a mismatch; the integer readers share read_unsigned, which adds a bound check
 * answering invalid_value. Both messages describe the offending value through describe_found,
 * which escapes string bytes with show_debug_byte and cuts long strings through bounded_quote.
 * CallArgs looks keys up through find, which treats a non-object argument root as having no keys.
 */
#include "core/args.hpp"

#include <cmath>
#include <limits>

#include "core/bounded_quote.hpp"
#include "core/number_format.hpp"

namespace vls {
namespace {

// Debug-style form of one byte of a text quoted inside a message.
void show_debug_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                static const char* hex = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 15];
                out += "}";
            } else {
                out += static_cast<char>(c);
            }
    }
}

// Keeps a float recognisable in a message: a finite value that format_number writes without a
// point, such as 3, is shown as 3.0, while non-finite values keep format_number's form.
std::string float_found(double v) {
    std::string text = format_number(v);
    if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Reads a JSON integer into an unsigned field of at most `max`.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    // Unsigned storage only needs the upper bound.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > max) return make_error(invalid_value(value, expected));
        return v;
    }
    if (value.is_number_integer()) {
        // Signed storage: nlohmann keeps non-negative literals unsigned, so this is negative.
        if (value.get<std::int64_t>() < 0) return make_error(invalid_value(value, expected));
        // The cast is exact, since negatives were refused just above.
        const auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
        if (v > max) return make_error(invalid_value(value, expected));
        return v;
    }
    // Floating-point values, even whole ones such as 5.0, are refused as a wrong type rather than
    // converted.
    return make_error(invalid_type(value, expected));
}

}  // namespace

// Arrays and objects are named by kind only, without their contents; null and any other kind fall
// to the default.
std::string describe_found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_found(value.get<double>()) + "`";
        // A found string may be as long as the page's message: its quote is bounded.
        case Json::value_t::string:
            return "string \"" + bounded_quote(value.get_ref<const std::string&>(), show_debug_byte) + "\"";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

// Unlike describe_found, the whole text is quoted, with no cut.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) show_debug_byte(out, static_cast<unsigned char>(c));
    return out + "\"";
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Result<double> read_f64(const Json& value) {
    // Accepts integer and floating-point numbers alike.
    if (!value.is_number()) return make_error(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<float> read_f32(const Json& value) {
    if (!value.is_number()) return make_error(invalid_type(value, "f32"));
    // Integers convert straight to the nearest float; going through double
    // first could round twice.
    if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
    return static_cast<float>(value.get<double>());
}

Result<std::uint32_t> read_u32(const Json& value) {
    // A value of 4294967296 is refused with "invalid value: integer `4294967296`, expected u32".
    auto v = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return v.error();
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> read_usize(const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<std::uint8_t> read_u8(const Json& value) {
    // A value of 256 becomes "invalid value: integer `256`, expected u8".
    auto v = read_unsigned(value, 255, "u8");
    if (!v) return v.error();
    return static_cast<std::uint8_t>(*v);
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return make_error(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return make_error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// With a non-object root every key reads as missing, so required refuses and optional gives its
// fallback.
const Json* CallArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

}  // namespace vls
