/*
 * Checks how the detector's environment knobs are parsed and read: the flag, unsigned and
 * floating-point text parsers, and the readers that fill EdgeOptions and FingerprintKnobs with
 * their defaults, clamps and fallbacks. Tests that touch the environment use the KnobsTest
 * fixture. Its SetUp first clears every name in ALL_KNOBS, and its set helper then stacks further
 * overrides, so each reader sees only what the test has set. Table-driven cases pair a text, or
 * unset, with the expected result. The loops reuse one variable and override it again for each
 * case, so every case sees only its own text.
 */
#include "detect/knobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vls::detect {
namespace {

using vls::test::EnvOverride;

// Every variable that a reader in this file consults. A knob left out here would keep whatever
// value the shell exported, and tests such as EdgeOptionsDefaultsWhenNothingIsSet would then see
// it.
const char* const ALL_KNOBS[] = {
    "VLS_EDGE_BLUR",  "VLS_EDGE_DENOISE", "VLS_EDGE_DENOISE_SIGMA", "VLS_EDGE_SHARPEN", "VLS_EDGE_SHARP_AMT",
    "VLS_EDGE_PCTL",  "VLS_EDGE_STRONG",  "VLS_MASK",               "VLS_SCAN_WORKERS", "VLS_DUMP_PEAKS",
    "VLS_DUMP_STREAM", "VLS_FP_THRESH",   "VLS_END_GAP",            "VLS_MIN_HITS",     "VLS_FP_KEEP",
    "VLS_FP_RELAX",   "VLS_SLIDE_PPS",    "VLS_SLIDE_UP",           "VLS_FP_TRACE",
};

// Starts every test from an environment without any knob, whatever the
// shell that runs the tests has exported.
class KnobsTest : public ::testing::Test {
protected:
    // Installs one override with no value for each knob and keeps them all alive in cleared_ until
    // the fixture is destroyed.
    void SetUp() override {
        for (const char* name : ALL_KNOBS) cleared_.push_back(std::make_unique<EnvOverride>(name, std::nullopt));
    }
    // Each call adds a new override on top of the earlier ones rather than replacing them, so a
    // loop can set the same variable once per case; passing std::nullopt clears it.
    void set(const char* name, std::optional<std::string> value) {
        overrides_.push_back(std::make_unique<EnvOverride>(name, std::move(value)));
    }

private:
    // Holding the overrides through unique_ptr means that growing either vector never moves or
    // copies an EnvOverride object itself.
    std::vector<std::unique_ptr<EnvOverride>> cleared_;
    std::vector<std::unique_ptr<EnvOverride>> overrides_;
};

// Bytes that are not UTF-8; such a variable counts as unset.
const std::string NOT_UNICODE = "\xff\xfe";

// One env_flag case: the variable's text (std::nullopt for unset), the fallback passed in, and the
// result expected.
struct FlagCase {
    std::optional<std::string> text;
    bool fallback;
    bool expected;
};

// Only an exact "0" or a case-insensitive "false" reads as false. Any other readable text,
// including empty, padded or "falsey", reads as true. The fallback is returned only when the
// variable is unset or not UTF-8. For example, " 0" carries a leading space and reads as true,
// while "fAlSe" reads as false.
TEST_F(KnobsTest, EnvFlagReadsOnlyZeroAndFalseAsFalse) {
    const FlagCase cases[] = {
        {std::nullopt, true, true},  {std::nullopt, false, false}, {NOT_UNICODE, true, true},
        {NOT_UNICODE, false, false}, {"0", true, false},           {"false", true, false},
        {"FALSE", true, false},      {"False", true, false},       {"fAlSe", true, false},
        {"", true, true},            {"", false, true},            {"00", true, true},
        {"no", true, true},          {"off", true, true},          {" 0", true, true},
        {"0 ", true, true},          {"false ", true, true},       {" false", true, true},
        {"falsey", true, true},      {"1", false, true},           {"true", false, true},
        {"-0", true, true},
    };
    for (const auto& c : cases) {
        set("VLS_EDGE_BLUR", c.text);
        // The message prints the text in quotes, or "unset", so a failing row can be found in the
        // table.
        EXPECT_EQ(env_flag("VLS_EDGE_BLUR", c.fallback), c.expected)
            << "text " << (c.text ? "\"" + *c.text + "\"" : "unset") << " fallback " << c.fallback;
    }
}

struct U64Case {
    std::string text;
    std::optional<std::uint64_t> expected;
};

// parse_u64 takes an optional single '+' followed by at least one ASCII digit and nothing else. It
// refuses '-' even before zero, spaces, decimals, exponents and hex prefixes. Leading zeros are
// allowed ("007" is 7). The value must fit: 2^64 - 1 is accepted, and the next integer up gives
// std::nullopt.
TEST(KnobParsing, UnsignedAllowsOnlyPlusAndDigits) {
    const U64Case cases[] = {
        {"0", 0},
        {"8", 8},
        {"+8", 8},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-8", std::nullopt},
        {"-0", std::nullopt},
        {"8 ", std::nullopt},
        {" 8", std::nullopt},
        {"++8", std::nullopt},
        {"8.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
    };
    // The failure message quotes the input, so an empty string or a trailing space shows up in the
    // output.
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.expected) << '"' << c.text << '"';
}

// Same grammar as parse_u64, with the top of the range at 2^32 - 1: 4294967296 gives std::nullopt
// instead of a wrapped value.
TEST(KnobParsing, U32RangeEndsAtItsMaximum) {
    EXPECT_EQ(parse_u32("4294967295"), std::optional<std::uint32_t>(4294967295u));
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32("99999999999"), std::nullopt);
    EXPECT_EQ(parse_u32("+42"), std::optional<std::uint32_t>(42));
}

// What a floating-point parse should give: an exact value, an infinity of either sign, a NaN of
// either sign, or nothing at all.
enum class Want { value, pos_inf, neg_inf, nan, neg_nan, refused };

struct FloatCase {
    std::string text;
    Want want;
    // Read only when want is Want::value.
    double value = 0;
};

// Values are compared with == and then again by sign bit, because -0.0 == 0.0 would let "-0"
// parsed as +0 pass. NaN never equals itself, so for NaN only the sign bit is checked.
void check_float(const FloatCase& c, std::optional<double> got) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    switch (c.want) {
        case Want::refused:
            EXPECT_FALSE(got.has_value());
            return;
        case Want::value:
            // ASSERT_TRUE returns from this helper when the optional is empty, before *got is
            // read.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.value);
            EXPECT_EQ(std::signbit(*got), std::signbit(c.value));
            return;
        case Want::pos_inf:
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(std::isinf(*got) && *got > 0);
            return;
        case Want::neg_inf:
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(std::isinf(*got) && *got < 0);
            return;
        case Want::nan:
        case Want::neg_nan:
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(std::isnan(*got));
            EXPECT_EQ(std::signbit(*got), c.want == Want::neg_nan);
            return;
    }
}

// parse_f64 accepts an optional sign, digits with an optional point (with at least one digit on
// one side of it), and an optional exponent that carries digits. It also accepts the
// case-insensitive words inf, infinity and nan. Overflow gives a signed infinity ("1e400"), and
// underflow gives 0 or the smallest subnormal. Hex forms, NaN payloads, separators, padding and
// partial or over-long words are refused.
TEST(KnobParsing, F64AcceptsDecimalsAndTheThreeWordsOnly) {
    const FloatCase cases[] = {
        {"1", Want::value, 1.0},
        {"+1.5", Want::value, 1.5},
        {"-2.25", Want::value, -2.25},
        {"-0", Want::value, -0.0},
        {".5", Want::value, 0.5},
        {"5.", Want::value, 5.0},
        {"1e3", Want::value, 1000.0},
        {"1E+3", Want::value, 1000.0},
        {"25e-1", Want::value, 2.5},
        {".5e1", Want::value, 5.0},
        {"0.1", Want::value, 0.1},
        {"1e400", Want::pos_inf},
        {"-1e400", Want::neg_inf},
        {"1e-400", Want::value, 0.0},
        {"4.9406564584124654e-324", Want::value, std::numeric_limits<double>::denorm_min()},
        {"inf", Want::pos_inf},
        {"INF", Want::pos_inf},
        {"+Inf", Want::pos_inf},
        {"infinity", Want::pos_inf},
        {"-iNfInItY", Want::neg_inf},
        {"nan", Want::nan},
        {"NaN", Want::nan},
        {"+NAN", Want::nan},
        {"-nan", Want::neg_nan},
        {"", Want::refused},
        {".", Want::refused},
        {"+", Want::refused},
        {"-", Want::refused},
        {"e5", Want::refused},
        {".e5", Want::refused},
        {"1e", Want::refused},
        {"1e+", Want::refused},
        {" 1", Want::refused},
        {"1 ", Want::refused},
        {"1,5", Want::refused},
        {"0x10", Want::refused},
        {"0x1p3", Want::refused},
        {"nan(1)", Want::refused},
        {"infin", Want::refused},
        {"infinityy", Want::refused},
        {"in", Want::refused},
        {"--1", Want::refused},
        {"+-1", Want::refused},
        {"1.2.3", Want::refused},
        {"abc", Want::refused},
        {"1_000", Want::refused},
    };
    for (const auto& c : cases) check_float(c, parse_f64(c.text));
}

TEST(KnobParsing, F32RoundsTheDecimalOnceToSinglePrecision) {
    // The exact value 1 + 2^-24 + 2^-60: rounding it to double first lands on
    // the single-precision midpoint 1 + 2^-24, which then ties to even (1.0);
    // rounding it once goes up to 1 + 2^-23.
    const std::string just_above_midpoint = "1.000000059604644776257986737988403547205962240695953369140625";
    EXPECT_EQ(parse_f32(just_above_midpoint), std::optional<float>(1.0f + 0x1p-23f));
    EXPECT_EQ(parse_f32("0.1"), std::optional<float>(0.1f));
    // 3.4028235e38 rounds onto the largest finite float. 3.5e38 lies beyond it and comes back as
    // infinity rather than being refused.
    EXPECT_EQ(parse_f32("3.4028235e38"), std::optional<float>(std::numeric_limits<float>::max()));
    const auto beyond = parse_f32("3.5e38");
    ASSERT_TRUE(beyond.has_value());
    EXPECT_TRUE(std::isinf(*beyond));
    // The smallest float subnormal is 2^-149, about 1.4e-45. 1e-46 lies below half of that, so it
    // rounds to +0.
    EXPECT_EQ(parse_f32("1e-46"), std::optional<float>(0.0f));
    // Padding is refused here just as it is by parse_f64.
    EXPECT_EQ(parse_f32(" 1"), std::nullopt);
    const auto nan = parse_f32("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// With no knob set, each field holds its built-in default.
TEST_F(KnobsTest, EdgeOptionsDefaultsWhenNothingIsSet) {
    const EdgeOptions opts = read_edge_options();
    EXPECT_FALSE(opts.blur);
    EXPECT_TRUE(opts.denoise);
    EXPECT_EQ(opts.denoise_sigma, 40u);
    EXPECT_TRUE(opts.sharpen);
    EXPECT_EQ(opts.sharp_amt, 0.65f);
    EXPECT_EQ(opts.pctl, 0.99);
    EXPECT_FALSE(opts.strong);
}

// Each knob lands in its own field. The flags follow env_flag, so "false" and "0" turn denoise and
// sharpen off, while an empty VLS_EDGE_STRONG turns strong on.
TEST_F(KnobsTest, EdgeOptionsTakeEachKnobIntoItsOwnField) {
    set("VLS_EDGE_BLUR", "1");
    set("VLS_EDGE_DENOISE", "false");
    set("VLS_EDGE_DENOISE_SIGMA", "12");
    set("VLS_EDGE_SHARPEN", "0");
    set("VLS_EDGE_SHARP_AMT", "1.25");
    set("VLS_EDGE_PCTL", "0.5");
    set("VLS_EDGE_STRONG", "");
    const EdgeOptions opts = read_edge_options();
    EXPECT_TRUE(opts.blur);
    EXPECT_FALSE(opts.denoise);
    EXPECT_EQ(opts.denoise_sigma, 12u);
    EXPECT_FALSE(opts.sharpen);
    EXPECT_EQ(opts.sharp_amt, 1.25f);
    EXPECT_EQ(opts.pctl, 0.5);
    EXPECT_TRUE(opts.strong);
}

// Sigma is parsed as a u32, and a parsed 0 is raised to 1. Any text parse_u32 refuses keeps the
// default 40: a minus sign, spacing, a decimal, or anything above 2^32 - 1. An unset or non-UTF-8
// variable also keeps 40.
TEST_F(KnobsTest, DenoiseSigmaReadsAsUnsignedAndNeverBelowOne) {
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {"0", 1},   {"1", 1},    {"2", 2},    {"+7", 7},          {"-3", 40},        {" 7", 40},
        {"7 ", 40}, {"", 40},    {"7.0", 40}, {"99999999999", 40}, {"4294967295", 4294967295u},
        {std::nullopt, 40}, {NOT_UNICODE, 40},
    };
    for (const auto& [text, expected] : cases) {
        set("VLS_EDGE_DENOISE_SIGMA", text);
        EXPECT_EQ(read_edge_options().denoise_sigma, expected) << (text ? *text : "unset");
    }
}

// The amount is parsed as a float. Negative values and NaN of either sign become +0, and so does
// "-0"; the sign-bit check below confirms that. Unparsable or empty text keeps the default 0.65.
TEST_F(KnobsTest, SharpAmountIsNeverNegative) {
    const std::pair<std::string, float> cases[] = {
        {"-1", 0.0f},   {"-0", 0.0f},  {"nan", 0.0f},  {"-nan", 0.0f}, {"-inf", 0.0f},
        {"1.5", 1.5f},  {"0", 0.0f},   {"abc", 0.65f}, {"", 0.65f},    {"0.65", 0.65f},
        {"1e-3", 0.001f},
    };
    for (const auto& [text, expected] : cases) {
        set("VLS_EDGE_SHARP_AMT", text);
        const float got = read_edge_options().sharp_amt;
        EXPECT_EQ(got, expected) << '"' << text << '"';
        EXPECT_FALSE(std::signbit(got)) << '"' << text << '"';
    }
    set("VLS_EDGE_SHARP_AMT", "inf");
    // Positive infinity is not negative, so it passes through unchanged.
    EXPECT_TRUE(std::isinf(read_edge_options().sharp_amt));
}

// The percentile is stored exactly as parsed, with no range check, so 1.5, NaN and negative values
// pass through. Only text the parser refuses, such as the trailing space in "0.9 ", falls back to
// 0.99.
TEST_F(KnobsTest, PercentileKeepsWhatItReads) {
    set("VLS_EDGE_PCTL", "1.5");
    EXPECT_EQ(read_edge_options().pctl, 1.5);
    set("VLS_EDGE_PCTL", "NaN");
    EXPECT_TRUE(std::isnan(read_edge_options().pctl));
    set("VLS_EDGE_PCTL", "-0.25");
    EXPECT_EQ(read_edge_options().pctl, -0.25);
    set("VLS_EDGE_PCTL", "0.9 ");
    EXPECT_EQ(read_edge_options().pctl, 0.99);
}

// The readers keep no cached value: each call consults the environment again, so changing a
// variable between two calls changes the second result.
TEST_F(KnobsTest, KnobsAreReadAfreshOnEveryCall) {
    set("VLS_EDGE_STRONG", "1");
    EXPECT_TRUE(read_edge_options().strong);
    set("VLS_EDGE_STRONG", "0");
    EXPECT_FALSE(read_edge_options().strong);
    set("VLS_EDGE_STRONG", std::nullopt);
    EXPECT_FALSE(read_edge_options().strong);

    set("VLS_MIN_HITS", "5");
    EXPECT_EQ(read_min_hits(), 5u);
    set("VLS_MIN_HITS", "7");
    EXPECT_EQ(read_min_hits(), 7u);
}

// The mask and dump-path readers return the text exactly as set, empty and padded values included.
// They return std::nullopt only when the variable is unset or not UTF-8. Each knob is unset again
// at the end of its pass.
TEST_F(KnobsTest, TextKnobsTakeAnySetValueIncludingEmpty) {
    const std::pair<const char*, std::optional<std::string> (*)()> knobs[] = {
        {"VLS_MASK", read_mask_knob},
        {"VLS_DUMP_PEAKS", read_dump_peaks_path},
        {"VLS_DUMP_STREAM", read_dump_stream_path},
    };
    for (const auto& [name, reader] : knobs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reader(), std::nullopt);
        set(name, "");
        EXPECT_EQ(reader(), std::optional<std::string>(""));
        set(name, " dark ");
        EXPECT_EQ(reader(), std::optional<std::string>(" dark "));
        set(name, NOT_UNICODE);
        EXPECT_EQ(reader(), std::nullopt);
        set(name, std::nullopt);
    }
}

// The worker count is parse_u64 of the text, with no default and no lower bound: "0" gives 0, and
// anything parse_u64 refuses, or an unset variable, gives std::nullopt.
TEST_F(KnobsTest, ScanWorkersOnlyWhenReadable) {
    const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
        {"8", 8},   {"+8", 8},           {"64", 64}, {"0", 0}, {"-8", std::nullopt}, {"8 ", std::nullopt},
        {"", std::nullopt}, {"eight", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        set("VLS_SCAN_WORKERS", text);
        EXPECT_EQ(read_scan_workers_knob(), expected) << (text ? *text : "unset");
    }
}

// VLS_MIN_HITS is parsed as a floating-point number, truncated toward zero and clamped to [0, 2^32
// - 1]. So "2.9" gives 2, "0.999" gives 0, "1e12" and "inf" give the maximum, and NaN or any
// negative gives 0. Unparsable or empty text and an unset variable give the default 2.
TEST_F(KnobsTest, MinHitsIsClampedAndTruncated) {
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 2}, {"2.9", 2},           {"-5", 0},          {"1e12", 4294967295u}, {"nan", 0},
        {"-nan", 0},       {"inf", 4294967295u}, {"-inf", 0},        {"0.999", 0},          {"3", 3},
        {"4294967295", 4294967295u},             {"4294967294.9", 4294967294u},             {"junk", 2},
        {"", 2},
    };
    for (const auto& [text, expected] : cases) {
        set("VLS_MIN_HITS", text);
        EXPECT_EQ(read_min_hits(), expected) << (text ? *text : "unset");
    }
}

// With nothing set, every tracker knob holds its built-in default and trace is off.
TEST_F(KnobsTest, FingerprintKnobDefaults) {
    const FingerprintKnobs knobs = read_fingerprint_knobs();
    EXPECT_EQ(knobs.fp_thresh, 0.5f);
    EXPECT_EQ(knobs.end_gap, 1.5);
    EXPECT_EQ(knobs.min_hits, 2u);
    EXPECT_EQ(knobs.fp_keep, 0.35f);
    EXPECT_EQ(knobs.fp_relax, 0.1f);
    EXPECT_EQ(knobs.slide_pps, 60.0);
    EXPECT_EQ(knobs.slide_up, 6.0);
    EXPECT_FALSE(knobs.trace);
}

// Each variable lands in its own field. slide_up keeps a negative value, and trace turns on even
// for "0".
TEST_F(KnobsTest, FingerprintKnobsReadEachVariable) {
    set("VLS_FP_THRESH", "0.7");
    set("VLS_END_GAP", "3");
    set("VLS_MIN_HITS", "4");
    set("VLS_FP_KEEP", "0.25");
    set("VLS_FP_RELAX", "0.2");
    set("VLS_SLIDE_PPS", "90.5");
    set("VLS_SLIDE_UP", "-2");
    set("VLS_FP_TRACE", "0");
    const FingerprintKnobs knobs = read_fingerprint_knobs();
    EXPECT_EQ(knobs.fp_thresh, 0.7f);
    EXPECT_EQ(knobs.end_gap, 3.0);
    EXPECT_EQ(knobs.min_hits, 4u);
    EXPECT_EQ(knobs.fp_keep, 0.25f);
    EXPECT_EQ(knobs.fp_relax, 0.2f);
    EXPECT_EQ(knobs.slide_pps, 90.5);
    EXPECT_EQ(knobs.slide_up, -2.0);
    EXPECT_TRUE(knobs.trace);
}

TEST_F(KnobsTest, SinglePrecisionTrackerKnobsGoThroughDouble) {
    // Read as a 64-bit float and only then rounded: the exact value just above
    // a single-precision midpoint collapses onto the midpoint first and ties
    // to even, unlike a direct single-precision read.
    const std::string just_above_midpoint = "1.000000059604644776257986737988403547205962240695953369140625";
    // All three knobs get the same text, so each one is shown to take the double-then-float path.
    for (const char* name : {"VLS_FP_THRESH", "VLS_FP_KEEP", "VLS_FP_RELAX"}) set(name, just_above_midpoint);
    const FingerprintKnobs knobs = read_fingerprint_knobs();
    EXPECT_EQ(knobs.fp_thresh, 1.0f);
    EXPECT_EQ(knobs.fp_keep, 1.0f);
    EXPECT_EQ(knobs.fp_relax, 1.0f);

    set("VLS_FP_THRESH", "1e300");
    // 1e300 fits a double but not a float, so narrowing it gives infinity rather than the default.
    EXPECT_TRUE(std::isinf(read_fp_thresh()));
    set("VLS_FP_KEEP", "bad");
    // Unparsable text falls back to each knob's own default: 0.35 here, and 0.1 below for the
    // leading space.
    EXPECT_EQ(read_fp_keep(), 0.35f);
    set("VLS_FP_RELAX", " 0.2");
    EXPECT_EQ(read_fp_relax(), 0.1f);
}

// End gap and the two slide knobs are double reads. They keep their defaults on empty, padded,
// hex, word or comma text, while "Infinity" and exponent forms parse.
TEST_F(KnobsTest, TrackerFloatKnobsFallBackOnUnreadableText) {
    const std::pair<const char*, double (*)()> knobs[] = {
        {"VLS_END_GAP", read_end_gap},
        {"VLS_SLIDE_PPS", read_slide_pps},
        {"VLS_SLIDE_UP", read_slide_up},
    };
    // Listed in the same order as knobs, so defaults[i] belongs to knobs[i].
    const double defaults[] = {1.5, 60.0, 6.0};
    for (std::size_t i = 0; i < std::size(knobs); ++i) {
        const auto& [name, reader] = knobs[i];
        SCOPED_TRACE(name);
        for (const char* bad : {"", " 2", "2 ", "0x2", "two", "2,5"}) {
            set(name, bad);
            EXPECT_EQ(reader(), defaults[i]) << '"' << bad << '"';
        }
        set(name, "Infinity");
        EXPECT_TRUE(std::isinf(reader()));
        set(name, "2.5e1");
        EXPECT_EQ(reader(), 25.0);
        set(name, std::nullopt);
    }
}

// Trace is on whenever the variable holds readable text, even empty, "0" or "false", which
// env_flag would read as false. Only an unset or non-UTF-8 variable leaves it off.
TEST_F(KnobsTest, TraceIsOnForAnyUnicodeValue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {NOT_UNICODE, false}, {"", true}, {"0", true}, {"false", true}, {"1", true},
    };
    for (const auto& [text, expected] : cases) {
        set("VLS_FP_TRACE", text);
        EXPECT_EQ(read_fp_trace(), expected) << (text ? *text : "unset");
    }
}

}  // namespace
}  // namespace vls::detect
