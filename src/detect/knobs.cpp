/*
 * Reads the detector's tuning knobs from environment variables and converts their text into flags,
 * unsigned integers and floats. Each env_* helper fetches a variable's text through the platform
 * layer and passes it to the matching parse_* function. Both an unset variable and unreadable text
 * come back as an empty optional. The read_* functions then put in their defaults with value_or or
 * a conditional. read_edge_options and read_fingerprint_knobs gather their knobs into one struct,
 * doing one lookup per knob on every call.
 */
#include "detect/knobs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace vls::detect {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // The sign is stripped before the emptiness check, so a lone "+" is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    constexpr T max = std::numeric_limits<T>::max();
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        // Rejects the digit if value * 10 + digit would pass max, without computing that product.
        // For u32 with value 429496729: digit 5 gives (4294967295 - 5) / 10 = 429496729, not
        // exceeded, so the result is 4294967295; digit 6 gives 429496728, so the text is rejected.
        if (value > (max - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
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
std::optional<double> parse_f64(std::string_view text) { return parse_decimal(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_decimal_f32(text); }

std::optional<std::string> env_knob_text(const char* name) { return platform::env_text(name); }

// Only an unset variable yields the fallback; a set but empty variable reads as true.
bool env_flag(const char* name, bool fallback) {
    const auto text = env_knob_text(name);
    return text ? parse_flag(*text) : fallback;
}

// Unset and malformed text both give nullopt, so callers cannot tell them apart.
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
    // Any parsed double passes through unchecked, including nan, infinity and values outside 0 to
    // 1.
    opts.pctl = env_f64("VLS_EDGE_PCTL").value_or(0.99);
    opts.strong = env_flag("VLS_EDGE_STRONG", false);
    return opts;
}

std::optional<std::string> read_mask_knob() { return env_knob_text("VLS_MASK"); }

std::optional<std::uint64_t> read_scan_workers_knob() { return env_u64("VLS_SCAN_WORKERS"); }

std::optional<std::string> read_dump_peaks_path() { return env_knob_text("VLS_DUMP_PEAKS"); }

std::optional<std::string> read_dump_stream_path() { return env_knob_text("VLS_DUMP_STREAM"); }

// Parsed at double precision and only then narrowed, so "0.1" becomes the float nearest the double
// 0.1.
float read_fp_thresh() { return to_single(env_f64("VLS_FP_THRESH").value_or(0.5)); }

double read_end_gap() { return env_f64("VLS_END_GAP").value_or(1.5); }

std::uint32_t read_min_hits() {
    const double value = env_f64("VLS_MIN_HITS").value_or(2.0);
    // nan, zero and negatives all give 0; for example "-3" gives 0.
    if (std::isnan(value) || value <= 0.0) return 0;
    constexpr double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // Both infinity and values like 1e20 clamp to the largest u32, which also avoids an
    // out-of-range conversion.
    if (value >= max) return std::numeric_limits<std::uint32_t>::max();
    // For example "2.9" gives 2.
    return static_cast<std::uint32_t>(value);  // truncates toward zero
}

float read_fp_keep() {
    const auto value = env_f64("VLS_FP_KEEP");
    // The conditional keeps the default as the float literal, not a double narrowed from 0.35.
    return value ? to_single(*value) : 0.35f;
}

float read_fp_relax() {
    const auto value = env_f64("VLS_FP_RELAX");
    return value ? to_single(*value) : 0.1f;
}

double read_slide_pps() { return env_f64("VLS_SLIDE_PPS").value_or(60.0); }

double read_slide_up() { return env_f64("VLS_SLIDE_UP").value_or(6.0); }

// Unlike env_flag, presence alone turns tracing on, so "0" and "false" also enable it.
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
