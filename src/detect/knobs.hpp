#pragma once
// The detector's tuning knobs: VLS_* environment variables that the interface
// never sends. Every reader looks the variable up afresh on each call, so a
// scan sees the environment as it is at the step where it asks, and nothing is
// remembered between scans. No reader ever fails or prints: a variable that is
// unset, not valid Unicode, or unreadable by its kind gives the knob's default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detect/types.hpp"

namespace vls::detect {

// ---- Reading a knob's text by its kind (pure; the readers below use these) ----

// flag: false only for exactly "0" or for "false" in any mix of case; any
// other text, the empty one included, is true.
bool parse_flag(std::string_view text);

// unsigned: an optional "+" and one or more ASCII digits, nothing else.
// A value beyond the type's range is unreadable.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// float: one decimal number (optional sign, digits with an optional point and
// fraction, one side of the point may be empty but not both, optional
// exponent), or after an optional sign one of inf, infinity, nan in any case.
// No blanks, no hexadecimal form. The nearest value of the type; beyond its
// range gives infinity.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// ---- Looking a knob up by its kind ----

// The variable's text when set and valid Unicode; set-but-empty is a value.
std::optional<std::string> env_knob_text(const char* name);
bool env_flag(const char* name, bool fallback);
std::optional<std::uint32_t> env_u32(const char* name);
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<double> env_f64(const char* name);
std::optional<float> env_f32(const char* name);

// ---- The knobs ----

// The seven VLS_EDGE_* knobs, read in this order: BLUR, DENOISE,
// DENOISE_SIGMA, SHARPEN, SHARP_AMT, PCTL, STRONG.
EdgeOptions read_edge_options();

// VLS_MASK: when set, even to an empty text, it is the mask mode.
std::optional<std::string> read_mask_knob();

// VLS_SCAN_WORKERS: an unsigned 64-bit count that replaces the default one.
std::optional<std::uint64_t> read_scan_workers_knob();

// VLS_DUMP_PEAKS and VLS_DUMP_STREAM: the dump file paths, when set.
std::optional<std::string> read_dump_peaks_path();
std::optional<std::string> read_dump_stream_path();

// The fingerprint tracker's knobs, one reader each.
float read_fp_thresh();            // VLS_FP_THRESH, 0.5, read as f64 and rounded to f32
double read_end_gap();             // VLS_END_GAP, 1.5
std::uint32_t read_min_hits();     // VLS_MIN_HITS, 2; clamped to u32 range, truncated, nan -> 0
float read_fp_keep();              // VLS_FP_KEEP, 0.35f, read as f64 and rounded to f32
float read_fp_relax();             // VLS_FP_RELAX, 0.1f, read as f64 and rounded to f32
double read_slide_pps();           // VLS_SLIDE_PPS, 60
double read_slide_up();            // VLS_SLIDE_UP, 6
bool read_fp_trace();              // VLS_FP_TRACE: on when set to any Unicode text

struct FingerprintKnobs {
    float fp_thresh = 0.5f;
    double end_gap = 1.5;
    std::uint32_t min_hits = 2;
    float fp_keep = 0.35f;
    float fp_relax = 0.1f;
    double slide_pps = 60.0;
    double slide_up = 6.0;
    bool trace = false;
};

// All of the above in the order a scan reads them: FP_THRESH, END_GAP,
// MIN_HITS, FP_KEEP, FP_RELAX, SLIDE_PPS, SLIDE_UP, FP_TRACE.
FingerprintKnobs read_fingerprint_knobs();

}  // namespace vls::detect
