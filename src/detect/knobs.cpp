#include "detect/knobs.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <type_traits>

#include "core/platform.hpp"

namespace vls::detect {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != word[i]) return false;
    }
    return true;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    constexpr T max = std::numeric_limits<T>::max();
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// How a float knob's text reads, before any conversion.
enum class FloatForm { invalid, number, infinity, nan };

struct FloatSyntax {
    FloatForm form = FloatForm::invalid;
    bool negative = false;
};

FloatSyntax classify_float(std::string_view text) {
    FloatSyntax syntax;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        syntax.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
        syntax.form = FloatForm::infinity;
        return syntax;
    }
    if (equals_ignoring_ascii_case(text, "nan")) {
        syntax.form = FloatForm::nan;
        return syntax;
    }
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return syntax;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return syntax;
    }
    if (i != text.size()) return syntax;
    syntax.form = FloatForm::number;
    return syntax;
}

// The conversion must not depend on the process's locale (a decimal comma
// would change what "0.5" means), so it runs in the "C" locale.
locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

template <class T>
std::optional<T> parse_float(std::string_view text) {
    const FloatSyntax syntax = classify_float(text);
    switch (syntax.form) {
        case FloatForm::invalid:
            return std::nullopt;
        case FloatForm::infinity: {
            const T inf = std::numeric_limits<T>::infinity();
            return syntax.negative ? -inf : inf;
        }
        case FloatForm::nan: {
            const T nan = std::numeric_limits<T>::quiet_NaN();
            return syntax.negative ? std::copysign(nan, T(-1)) : nan;
        }
        case FloatForm::number:
            break;
    }
    // The syntax is checked above; the C library converts with correct
    // rounding, giving infinity on overflow and the nearest tiny value (or 0)
    // on underflow. Its ERANGE report is deliberately ignored.
    const std::string copy(text);
    char* end = nullptr;
    const locale_t locale = c_locale();
    T value;
    if constexpr (std::is_same_v<T, float>) {
        value = locale ? strtof_l(copy.c_str(), &end, locale) : std::strtof(copy.c_str(), &end);
    } else {
        value = locale ? strtod_l(copy.c_str(), &end, locale) : std::strtod(copy.c_str(), &end);
    }
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// A 64-bit knob that the tracker uses in single precision.
float to_single(double value) { return static_cast<float>(value); }

}  // namespace

bool parse_flag(std::string_view text) {
    if (text == "0") return false;
    if (equals_ignoring_ascii_case(text, "false")) return false;
    return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

std::optional<std::string> env_knob_text(const char* name) { return platform::env_text(name); }

bool env_flag(const char* name, bool fallback) {
    const auto text = env_knob_text(name);
    return text ? parse_flag(*text) : fallback;
}

std::optional<std::uint32_t> env_u32(const char* name) {
    const auto text = env_knob_text(name);
    return text ? parse_u32(*text) : std::nullopt;
}

std::optional<std::uint64_t> env_u64(const char* name) {
    const auto text = env_knob_text(name);
    return text ? parse_u64(*text) : std::nullopt;
}

std::optional<double> env_f64(const char* name) {
    const auto text = env_knob_text(name);
    return text ? parse_f64(*text) : std::nullopt;
}

std::optional<float> env_f32(const char* name) {
    const auto text = env_knob_text(name);
    return text ? parse_f32(*text) : std::nullopt;
}

EdgeOptions read_edge_options() {
    EdgeOptions opts;
    opts.blur = env_flag("VLS_EDGE_BLUR", false);
    opts.denoise = env_flag("VLS_EDGE_DENOISE", true);
    // The denoiser needs a sigma of at least 1, so 0 reads as 1.
    opts.denoise_sigma = std::max<std::uint32_t>(env_u32("VLS_EDGE_DENOISE_SIGMA").value_or(40), 1);
    opts.sharpen = env_flag("VLS_EDGE_SHARPEN", true);
    const float amount = env_f32("VLS_EDGE_SHARP_AMT").value_or(0.65f);
    // Only a positive amount sharpens; negative, -0 and nan all mean none.
    opts.sharp_amt = amount > 0.0f ? amount : 0.0f;
    opts.pctl = env_f64("VLS_EDGE_PCTL").value_or(0.99);
    opts.strong = env_flag("VLS_EDGE_STRONG", false);
    return opts;
}

std::optional<std::string> read_mask_knob() { return env_knob_text("VLS_MASK"); }

std::optional<std::uint64_t> read_scan_workers_knob() { return env_u64("VLS_SCAN_WORKERS"); }

std::optional<std::string> read_dump_peaks_path() { return env_knob_text("VLS_DUMP_PEAKS"); }

std::optional<std::string> read_dump_stream_path() { return env_knob_text("VLS_DUMP_STREAM"); }

float read_fp_thresh() { return to_single(env_f64("VLS_FP_THRESH").value_or(0.5)); }

double read_end_gap() { return env_f64("VLS_END_GAP").value_or(1.5); }

std::uint32_t read_min_hits() {
    const double value = env_f64("VLS_MIN_HITS").value_or(2.0);
    if (std::isnan(value) || value <= 0.0) return 0;
    constexpr double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    if (value >= max) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);  // truncates toward zero
}

float read_fp_keep() {
    const auto value = env_f64("VLS_FP_KEEP");
    return value ? to_single(*value) : 0.35f;
}

float read_fp_relax() {
    const auto value = env_f64("VLS_FP_RELAX");
    return value ? to_single(*value) : 0.1f;
}

double read_slide_pps() { return env_f64("VLS_SLIDE_PPS").value_or(60.0); }

double read_slide_up() { return env_f64("VLS_SLIDE_UP").value_or(6.0); }

bool read_fp_trace() { return env_knob_text("VLS_FP_TRACE").has_value(); }

FingerprintKnobs read_fingerprint_knobs() {
    FingerprintKnobs knobs;
    knobs.fp_thresh = read_fp_thresh();
    knobs.end_gap = read_end_gap();
    knobs.min_hits = read_min_hits();
    knobs.fp_keep = read_fp_keep();
    knobs.fp_relax = read_fp_relax();
    knobs.slide_pps = read_slide_pps();
    knobs.slide_up = read_slide_up();
    knobs.trace = read_fp_trace();
    return knobs;
}

}  // namespace vls::detect
