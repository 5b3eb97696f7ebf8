#pragma once
// Reading and writing JSON texts that the application stores on disk: the profile
// index and the profile objects the interface sends. The written forms are
// fixed byte for byte because the interface and older files depend on them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vls {

// Arrays and objects nested this deep or deeper are refused as malformed.
inline constexpr int kMaxJsonDepth = 128;

// Parses exactly one JSON value; whitespace (space, tab, line feed, carriage
// return) may surround it. The error is the reader's message, its quote of
// the token it stopped in bounded (core/bounded_quote.hpp), followed by
// " at line {line} column {column}".
Result<nlohmann::json> parse_json_text(std::string_view text);

// Two-space indented form: brackets and members on their own lines, "[]" and
// "{}" for empty containers, no final newline.
std::string write_json_pretty(const nlohmann::json& value);

// The same content without any whitespace between tokens.
std::string write_json_compact(const nlohmann::json& value);

// The string that `object` holds under `key`; nothing when `object` is not
// an object or the member is missing or is not a string.
const std::string* json_string_member(const nlohmann::json& object, const char* key);

}  // namespace vls
