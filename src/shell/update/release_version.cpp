/*
 * Parses semantic-version text into a ReleaseVersion and orders two of them. parse_release_version
 * splits off build metadata at the first '+', then the pre-release at the first '-' of what
 * remains, then requires exactly three numeric core parts. The metadata is checked but kept
 * nowhere. compare_versions compares the core numbers, then the pre-release identifiers through
 * compare_identifier.
 */
#include "shell/update/release_version.hpp"

#include <limits>

namespace vls::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    // An empty part is not all digits, so empty core parts fail in number.
    return !s.empty();
}

// Every dot splits, so "1..2" gives three parts with an empty middle one, and "" gives one empty
// part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// A numeric part: digits only, no leading zero unless it is "0", and within
// 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying. 18446744073709551615 is accepted, but 18446744073709551616
        // fails at its last digit, because 1844674407370955161 exceeds (max - 6) / 10.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_without_leading_zero) {
    for (auto id : ids) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_identifier_char(c)) return false;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

// Numeric identifiers order numerically and before alphanumeric ones, which
// order by their bytes.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers carry no leading zeros once parsed, so the shorter one is smaller: 9
        // orders before 10.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) return a_num ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        // The '+' is found first, so metadata may hold dashes: in 1.2.3-rc+b-7 the metadata is b-7
        // and the pre-release is rc.
        if (!valid_identifiers(split_dots(text.substr(plus + 1)), false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::vector<std::string_view> pre;
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        pre = split_dots(text.substr(dash + 1));
        if (!valid_identifiers(pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]);
    const auto minor = number(core[1]);
    const auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    ReleaseVersion v{*major, *minor, *patch, {}};
    for (auto id : pre) v.pre_release.emplace_back(id);
    return v;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    for (const int c : {compare_numbers(a.major, b.major), compare_numbers(a.minor, b.minor),
                        compare_numbers(a.patch, b.patch)})
        if (c != 0) return c;
    // A release orders after every pre-release of the same version.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
    // When the shared identifiers are equal, the longer list orders later: beta orders before
    // beta.1.
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
        if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    return compare_numbers(a.pre_release.size(), b.pre_release.size());
}

}  // namespace vls::update
