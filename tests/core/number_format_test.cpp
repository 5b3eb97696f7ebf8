/*
 * Checks the two number writers. format_number gives a plain decimal with no exponent, which drops
 * ".0" from whole values and spells out infinities and NaN. json_f64 and json_f32 give the
 * shortest digits that read back to the value, keep ".0" on whole values, switch to an exponent
 * for very small or large magnitudes, and write null for values that are not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "core/number_format.hpp"

namespace vls {
namespace {

// One value with its expected plain and JSON text.
struct NumberCase {
    double value;
    const char* plain;
    const char* json;
};

// The JSON form uses an exponent for 1e-7 and 1e21 but not for 0.000025. The plain form writes
// both out in full. Negative zero keeps its sign in both forms.
TEST(NumberFormat, PlainAndJsonForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const NumberCase cases[] = {
        {30.0, "30", "30.0"},
        {12.5, "12.5", "12.5"},
        {0.1, "0.1", "0.1"},
        {2.5e-5, "0.000025", "0.000025"},
        {1e-7, "0.0000001", "1e-7"},
        {1e21, "1000000000000000000000", "1e21"},
        {29.97002997002997, "29.97002997002997", "29.97002997002997"},
        {-0.0, "-0", "-0.0"},
        {0.0, "0", "0.0"},
        {-3.0, "-3", "-3.0"},
        {inf, "inf", "null"},
        {-inf, "-inf", "null"},
        {std::nan(""), "NaN", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.value), c.plain) << c.plain;
        EXPECT_EQ(json_f64(c.value), c.json) << c.plain;
    }
}

TEST(NumberFormat, LargeWholeValuesInThePlainFormAreTheirShortestDigits) {
    // From 2^53 on, a whole double is mostly not the number its shortest
    // digits name: 1e23 is held as 99999999999999991611392.
    const std::pair<double, std::string> cases[] = {
        {1e23, "100000000000000000000000"},
        {-1e23, "-100000000000000000000000"},
        {18446744073709551616.0, "18446744073709552000"},          // 2^64
        {9007199254740993.0, "9007199254740992"},                  // 2^53 + 1 is held as 2^53
        {9007199254740994.0, "9007199254740994"},                  // exact
        {1.2345678901234567e30, "1234567890123456700000000000000"},
        {1e308, "1" + std::string(308, '0')},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {123456.789e3, "123456789"},
        {5e-324, "0." + std::string(323, '0') + "5"},              // the smallest double
    };
    // Each plain text must also parse back with strtod to the same double. So padding with zeros
    // after the shortest digits, as for 2^64, loses no value.
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_number(value), text) << text;
        EXPECT_EQ(std::strtod(format_number(value).c_str(), nullptr), value) << text << " reads back";
    }
}

// The float writer finds the shortest digits that identify the float itself, so 0.6123f prints as
// "0.6123".
TEST(NumberFormat, SinglePrecisionUsesItsOwnShortestDigits) {
    EXPECT_EQ(json_f32(0.6123f), "0.6123");
    EXPECT_EQ(json_f32(0.55f), "0.55");
    EXPECT_EQ(json_f32(12.0f), "12.0");
    EXPECT_EQ(json_f32(std::numeric_limits<float>::quiet_NaN()), "null");
    // Its 64-bit widening would print many more digits.
    EXPECT_NE(json_f64(static_cast<double>(0.6123f)), "0.6123");
}

}  // namespace
}  // namespace vls
