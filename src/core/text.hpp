#pragma once
// Decoding bytes that a tool or a file gave us into UTF-8 text, reading code
// points out of it, and reading the decimal numbers that tools and settings
// write.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vls {

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (maximal-subpart replacement).
std::string decode_utf8_lenient(std::string_view bytes);

// The text unchanged when it is valid UTF-8, otherwise nothing.
std::optional<std::string> decode_utf8_strict(std::string_view bytes);

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes of its sequence, 1 to 4
};

// The code point whose well-formed sequence starts at `bytes[pos]`, or nothing
// when the bytes there are not one (overlong, surrogate, truncated, ...).
std::optional<CodePoint> decode_utf8_at(std::string_view bytes, std::size_t pos);

// Code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without the Unicode white space at both ends; trimming stops at the
// first bytes that are not a well-formed sequence.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` equals `lower_word` (written in lower case) ignoring ASCII case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word);

// A decimal number filling the whole text, untrimmed: optional sign, digits
// with at most one point, optional exponent; or inf, infinity, nan in any
// case. Out-of-range values become infinity or zero. The reading does not
// depend on the process's locale.
std::optional<double> parse_decimal(std::string_view text);

// The same syntax, rounded once to the nearest single-precision value.
std::optional<float> parse_decimal_f32(std::string_view text);

}  // namespace vls
