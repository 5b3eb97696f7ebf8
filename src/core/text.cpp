#include "core/text.hpp"

#include <cstdint>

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
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            *bad_len = k;
            return 0;
        }
        const std::uint8_t b = byte(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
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
        if (!cp || cp->length != end - start || !is_unicode_white_space(cp->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vls
