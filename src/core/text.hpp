#pragma once
// Decoding bytes that a tool or a file gave us into UTF-8 text.
#include <optional>
#include <string>
#include <string_view>

namespace vls {

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (maximal-subpart replacement).
std::string decode_utf8_lenient(std::string_view bytes);

// The text unchanged when it is valid UTF-8, otherwise nothing.
std::optional<std::string> decode_utf8_strict(std::string_view bytes);

}  // namespace vls
