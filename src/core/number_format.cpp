#include "core/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vls {
namespace {

// Shortest round-trip text of `value` in the given notation.
template <class F>
std::string shortest(F value, std::chars_format fmt) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, fmt);
    if (ec != std::errc{}) return {};
    return std::string(buf, end);
}

// JSON form of a finite value: plain notation within the usual range, else
// scientific as "1e21" / "1.5e-7" (no plus sign, no leading exponent zeros).
template <class F>
std::string json_finite(F value) {
    const F magnitude = std::fabs(value);
    if (magnitude == 0 || (magnitude >= F(1e-5) && magnitude < F(1e16))) {
        std::string text = shortest(value, std::chars_format::fixed);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    std::string text = shortest(value, std::chars_format::scientific);
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// The shortest digits that read back as `value`, written without an
// exponent. The digits come from the scientific form: the fixed form writes
// the exact value of a large whole number (1e23 as 99999999999999991611392),
// not its shortest digits.
std::string plain_shortest(double value) {
    std::string text = shortest(value, std::chars_format::scientific);
    std::string sign;
    if (!text.empty() && text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const auto e = text.find('e');
    if (e == std::string::npos) return {};
    std::string digits = text.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // The decimal point sits this many digits from the left.
    const long point = 1 + std::stol(text.substr(e + 1));
    const long count = static_cast<long>(digits.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

}  // namespace

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    return plain_shortest(value);
}

std::string json_f64(double value) {
    if (!std::isfinite(value)) return "null";
    return json_finite(value);
}

std::string json_f32(float value) {
    if (!std::isfinite(value)) return "null";
    return json_finite(value);
}

}  // namespace vls
