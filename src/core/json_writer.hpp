#pragma once
// Writes one JSON object with its keys in the order they are added; records
// that cross to the interface keep their own field order this way.
#include <cstdint>
#include <string>
#include <string_view>

namespace vls {

// A JSON string literal of `text`, quotes included; invalid UTF-8 is replaced.
std::string json_quote(std::string_view text);

class JsonObjectWriter {
public:
    JsonObjectWriter& f64(std::string_view key, double value);
    JsonObjectWriter& f32(std::string_view key, float value);
    JsonObjectWriter& u64(std::string_view key, std::uint64_t value);
    JsonObjectWriter& boolean(std::string_view key, bool value);
    JsonObjectWriter& string(std::string_view key, std::string_view value);
    // `json` must already be valid JSON text.
    JsonObjectWriter& raw(std::string_view key, std::string_view json);

    std::string finish() const { return text_ + "}"; }

private:
    void key(std::string_view key);
    std::string text_ = "{";
};

}  // namespace vls
