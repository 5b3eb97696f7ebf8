/*
 * Builds one JSON object's text by appending to text_, which starts as "{": each typed method
 * writes the separator, the quoted key and a colon, then its value. finish adds the closing brace
 * and leaves the writer unchanged.
 */
#include "core/json_writer.hpp"

#include <nlohmann/json.hpp>

#include "core/number_format.hpp"

namespace vls {

std::string json_quote(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonObjectWriter::key(std::string_view name) {
    // text_ holds only "{" until the first member, so a length above 1 means a comma must precede
    // this key.
    if (text_.size() > 1) text_ += ',';
    text_ += json_quote(name);
    text_ += ':';
}

JsonObjectWriter& JsonObjectWriter::f64(std::string_view name, double value) {
    key(name);
    text_ += json_f64(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::f32(std::string_view name, float value) {
    key(name);
    text_ += json_f32(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::u64(std::string_view name, std::uint64_t value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view name, std::string_view value) {
    key(name);
    text_ += json_quote(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    text_ += json;
    return *this;
}

}  // namespace vls
