#pragma once
// Reading command arguments from the call's JSON, with the refusal texts that
// the interface shows. Every command decodes through `CallArgs`, so no command
// words these texts itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vls {

using Json = nlohmann::json;

// The JSON reader's messages. {found} describes the offending value; a
// string is quoted as `debug_quoted` does, bounded like every quote of
// outside text in a message (core/bounded_quote.hpp).
std::string describe_found(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

// `text` whole inside double quotes, with quotation marks, backslashes and
// control characters escaped as a debug print does.
std::string debug_quoted(std::string_view text);

// Field readers: the value, or the reader's message as the error.
Result<double> read_f64(const Json& value);
Result<float> read_f32(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_usize(const Json& value);
Result<std::uint8_t> read_u8(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason);

class CallArgs {
public:
    CallArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    const std::string& command() const { return command_; }

    // The value under `key` read by `reader`; a missing key or a reader's
    // message becomes the refusal text of the call.
    template <class Reader>
    auto required(std::string_view key, Reader&& reader) const -> decltype(reader(std::declval<const Json&>())) {
        const Json* value = find(key);
        if (!value) return refuse(key, "command " + command_ + " missing required key " + std::string(key));
        auto read = reader(*value);
        if (!read) return refuse(key, read.message());
        return read;
    }

    // Like `required`, but a missing key or a null value gives `fallback`.
    template <class Reader, class T>
    auto optional(std::string_view key, Reader&& reader, T fallback) const
        -> decltype(reader(std::declval<const Json&>())) {
        const Json* value = find(key);
        if (!value || value->is_null()) return fallback;
        auto read = reader(*value);
        if (!read) return refuse(key, read.message());
        return read;
    }

    Result<std::string> string(std::string_view key) const { return required(key, read_string); }
    Result<double> number(std::string_view key) const { return required(key, read_f64); }

private:
    const Json* find(std::string_view key) const;
    Error refuse(std::string_view key, std::string_view reason) const {
        return make_error(refusal_text(command_, key, reason));
    }

    std::string command_;
    const Json& args_;
};

}  // namespace vls
