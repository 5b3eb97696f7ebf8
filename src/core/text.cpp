/*
 * Validates and repairs UTF-8, decodes and trims code points, and parses decimal numbers without
 * the locale. valid_sequence checks the well-formed byte ranges and reports how far an invalid
 * start reaches; the validator, the lenient decoder and decode_utf8_at build on it, and trimming
 * builds on decode_utf8_at. parse_decimal_as checks the syntax itself, handles inf and nan by
 * hand, and leaves conversion to std::from_chars, turning an out-of-range report into infinity or
 * zero.
 */
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vls {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `*bad_len` set to the
// length of the maximal invalid subpart (at least 1) that one U+FFFD replaces.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* bad_len) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    *bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are refused because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A second byte of at least 0xA0 after 0xE0 excludes overlong three-byte forms, and one of
        // at most 0x9F after 0xED excludes surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // A second byte of at least 0x90 after 0xF0 excludes overlong forms, and one of at most
        // 0x8F after 0xF4 keeps the value at or below U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end is one invalid subpart: for "E2 82" at the end, k reaches
        // 2 and both bytes become one U+FFFD.
        if (i + k >= s.size()) {
            *bad_len = k;
            return 0;
        }
        const std::uint8_t b = byte(i + k);
        // Only the second byte has the narrowed range; later continuation bytes take the full 0x80
        // to 0xBF.
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted in bad_len, so it starts the next sequence: in "E2
        // 41", bad_len is 1 and the "A" is kept.
        if (b < l || b > h) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <class T>
std::optional<T> parse_decimal_as(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off first so that "-inf" works; from_chars alone would not accept a
    // leading '+'.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const T sign = negative ? T(-1) : T(1);
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
        return sign * std::numeric_limits<T>::infinity();
    // copysign sets the sign bit directly, which a product with a NaN is not bound to carry.
    if (equals_ignoring_ascii_case(body, "nan")) return std::copysign(std::numeric_limits<T>::quiet_NaN(), sign);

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
    // Both ".5" and "5." pass, but "." or an exponent alone is refused.
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            // Accumulation stops near a billion so an absurd exponent cannot overflow; it is used
            // only to decide between infinity and zero.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    // Anything left over, a trailing blank included, rejects the text.
    if (i != body.size()) return std::nullopt;

    T value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small gives zero. The magnitude is
        // the power of ten of the first non-zero digit.
        std::string digits;
        digits.reserve(int_digits + frac_digits);
        digits.append(body.substr(0, int_digits));
        if (frac_digits) digits.append(body.substr(int_digits + 1, frac_digits));
        const auto first = digits.find_first_not_of('0');
        if (first == std::string::npos) return sign * T(0);
        // For "12e400": digits "12", first 0, magnitude 2-0-1+400 = 401, so infinity. For
        // "0.00123e-400": digits "000123", first 3, magnitude 1-3-1-400 = -403, so zero.
        const long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(first) - 1 + exponent;
        return magnitude > 0 ? sign * std::numeric_limits<T>::infinity() : sign * T(0);
    }
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    // Multiplying by the sign keeps a negative zero: "-0" gives -0.0.
    return sign * value;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_utf8_lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // The whole maximal invalid subpart is skipped, so a truncated sequence yields a
            // single replacement.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<CodePoint> decode_utf8_at(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    std::size_t bad = 0;
    const std::size_t length = valid_sequence(bytes, pos, &bad);
    if (length == 0) return std::nullopt;
    // Indexed by sequence length, the mask keeps the lead byte's payload bits: for "C3 A9", 0xC3 &
    // 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<std::uint8_t>(bytes[pos]) & lead_mask[length];
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<std::uint8_t>(bytes[pos + k]) & 0x3F);
    return CodePoint{value, length};
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto cp = decode_utf8_at(text, begin);
        if (!cp || !is_unicode_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the lead byte of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto cp = decode_utf8_at(text.substr(0, end), start);
        // Decoding within text.substr(0, end) and requiring the length to reach `end` stops
        // trimming at a stray continuation byte.
        if (!cp || cp->length != end - start || !is_unicode_white_space(cp->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower_word[i]) return false;
    return true;
}

std::optional<double> parse_decimal(std::string_view text) { return parse_decimal_as<double>(text); }

// Parsing directly as float rounds once; narrowing the double result would round twice.
std::optional<float> parse_decimal_f32(std::string_view text) { return parse_decimal_as<float>(text); }

}  // namespace vls
