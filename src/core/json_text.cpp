#include "core/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_quote.hpp"
#include "core/json_writer.hpp"
#include "core/number_format.hpp"

namespace vls {
namespace {

using Json = nlohmann::json;

// The text as the reader reads it. The reader's messages quote the token it
// stopped in ("last read: '...'", "number overflow parsing '...'"):
// everything read since the start of the last string or number, which may be
// a string, a number or a run of blanks of many megabytes. The library keeps
// a copy of every byte of it for that and copies it several times more into
// a message. Read through this input it keeps only where the token starts,
// and the quote is taken from the text, bounded.
struct ReaderInput {
    using char_type = char;

    std::string_view text;
    std::size_t next = 0;
    std::size_t token_start = 0;

    std::char_traits<char>::int_type get_character() {
        if (next < text.size()) return std::char_traits<char>::to_int_type(text[next++]);
        return std::char_traits<char>::eof();
    }
    // The token once `read` bytes have been read; the end of the input counts
    // as a byte read but is no part of it.
    std::string_view token(std::size_t read) const {
        const std::size_t end = std::min(read, text.size());
        const std::size_t start = std::min(token_start, end);
        return text.substr(start, end - start);
    }
};

// The reader's own form of a quoted byte: control characters as <U+00XX>.
void show_token_byte(std::string& out, unsigned char byte) {
    if (byte > 0x1F) {
        out += static_cast<char>(byte);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "<U+00";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
    out += '>';
}

}  // namespace
}  // namespace vls

// The library's reading steps for ReaderInput, the same as its own but for
// the copy of the token. The token it would keep runs from the character
// that `reset` is called on (the first of a string or a number) to the last
// one read and not put back; before the first reset, from the start of the
// text. Its tests hold refusals of generated texts against the library's own.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "the token handling below follows the 3.11 reader; compare it with the new one");

template <>
void nlohmann::detail::lexer<nlohmann::json, vls::ReaderInput>::reset() noexcept {
    token_buffer.clear();
    ia.token_start = position.chars_read_total - 1;
}

template <>
auto nlohmann::detail::lexer<nlohmann::json, vls::ReaderInput>::get() -> char_int_type {
    ++position.chars_read_total;
    ++position.chars_read_current_line;
    if (next_unget) {
        next_unget = false;
    } else {
        current = ia.get_character();
    }
    if (current == '\n') {
        ++position.lines_read;
        position.chars_read_current_line = 0;
    }
    return current;
}

template <>
void nlohmann::detail::lexer<nlohmann::json, vls::ReaderInput>::unget() {
    next_unget = true;
    --position.chars_read_total;
    if (position.chars_read_current_line == 0) {
        if (position.lines_read > 0) --position.lines_read;
    } else {
        --position.chars_read_current_line;
    }
}

template <>
std::string nlohmann::detail::lexer<nlohmann::json, vls::ReaderInput>::get_token_string() const {
    return vls::bounded_quote(ia.token(position.chars_read_total), vls::show_token_byte);
}

namespace vls {
namespace {

// Where the reader stopped, as the user sees it: lines count from 1, the
// column is the number of bytes read on the current line.
std::string position_text(std::string_view text, std::size_t consumed) {
    if (consumed > text.size()) consumed = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

enum class Stop { none, too_deep };

// Bytes up to and including the bracket that went one level too deep. Only
// called when everything before it was well-formed, so a plain scan outside
// of strings finds it.
std::size_t locate_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= kMaxJsonDepth) return i + 1;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// Builds the document from the reader's events, refusing deep nesting. (The
// reader itself refuses numbers that do not fit a double.)
class Builder {
public:
    using string_t = Json::string_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return put(Json(nullptr)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(string_t& k) {
        pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // The reader prefixes its exception's name and its own position;
        // ours is appended instead.
        if (what.rfind("[json.exception.", 0) == 0) {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        if (what.rfind("parse error", 0) == 0) {
            const auto colon = what.find(": ");
            if (colon != std::string::npos) what.erase(0, colon + 2);
        }
        error = what;
        error_position = position;
        return false;
    }

    Json root;
    Stop stop = Stop::none;
    std::optional<std::string> error;
    std::size_t error_position = 0;

private:
    bool put(Json value) {
        if (stack.empty()) {
            root = std::move(value);
            return true;
        }
        Json& parent = *stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
        } else {
            // A repeated key keeps the last value.
            parent[pending_key] = std::move(value);
        }
        return true;
    }
    bool open(Json empty) {
        if (static_cast<int>(stack.size()) + 1 >= kMaxJsonDepth) {
            stop = Stop::too_deep;
            return false;
        }
        Json* slot = nullptr;
        if (stack.empty()) {
            root = std::move(empty);
            slot = &root;
        } else if (stack.back()->is_array()) {
            stack.back()->push_back(std::move(empty));
            slot = &stack.back()->back();
        } else {
            slot = &(*stack.back())[pending_key];
            *slot = std::move(empty);
        }
        stack.push_back(slot);
        return true;
    }
    bool close() {
        stack.pop_back();
        return true;
    }

    std::vector<Json*> stack;
    string_t pending_key;
};

void write_string(std::string& out, const std::string& text) { out += json_quote(text); }

void write_value(std::string& out, const Json& value, bool pretty, int level) {
    const auto newline = [&](int indent_level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent_level) * 2, ' ');
    };
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                write_string(out, k);
                out += pretty ? ": " : ":";
                write_value(out, v, pretty, level + 1);
            }
            newline(level);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& v : value) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                write_value(out, v, pretty, level + 1);
            }
            newline(level);
            out += ']';
            return;
        }
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += json_f64(value.get<double>()); return;
        default: out += "null"; return;
    }
}

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
    // The library skips a leading byte-order mark; JSON text has none.
    if (text.substr(0, 3) == "\xef\xbb\xbf") return make_error("expected value" + position_text(text, 1));
    Builder builder;
    nlohmann::detail::parser<Json, ReaderInput> reader(ReaderInput{text}, nullptr, /*allow_exceptions=*/true,
                                                       /*skip_comments=*/false);
    if (reader.sax_parse(&builder, /*strict=*/true)) return std::move(builder.root);
    if (builder.error) return make_error(*builder.error + position_text(text, builder.error_position));
    if (builder.stop == Stop::too_deep)
        return make_error("recursion limit exceeded" + position_text(text, locate_too_deep(text)));
    return make_error("malformed JSON" + position_text(text, text.size()));
}

std::string write_json_pretty(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, true, 0);
    return out;
}

std::string write_json_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, false, 0);
    return out;
}

const std::string* json_string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace vls
