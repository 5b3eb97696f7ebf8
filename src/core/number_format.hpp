#pragma once
// The two written forms of numbers.
//
// Tool arguments, filter texts and messages use the plain form: the shortest
// decimal that reads back to the same double, never with an exponent and with
// no fraction for whole values ("30", "0.0000001", "-0", "NaN", "inf").
//
// JSON answers use the JSON form: the shortest text that reads back to the
// same value of the field's own width; whole 64-bit values keep a fraction
// ("12.0") and non-finite values become null.
#include <cstdint>
#include <string>

namespace vls {

std::string format_number(double value);

std::string json_f64(double value);
std::string json_f32(float value);

}  // namespace vls
