#include "core/json_text.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "core/number_format.hpp"
#include "core/text.hpp"

namespace vls {
namespace {

using Json = nlohmann::json;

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

// The reader's message quotes the token it stopped in ("last read: '...'"),
// which may be the whole of a string of many megabytes; at most this many
// bytes of it are quoted, and a cut is marked.
constexpr std::size_t kQuoteBytes = 200;
constexpr std::string_view kQuoteStart = "; last read: '";
constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // …

// The message with a quote much longer than kQuoteBytes cut to that many
// (before a UTF-8 sequence) and marked as cut. The margin keeps whole the
// quote of a string that has kQuoteBytes before its fault.
std::string bounded_quote(std::string message) {
    const auto start = message.find(kQuoteStart);
    if (start == std::string::npos || !message.ends_with('\'')) return message;
    const std::size_t from = start + kQuoteStart.size();
    if (message.size() - 1 - from <= kQuoteBytes + 32) return message;
    std::size_t keep = from + kQuoteBytes;
    while (keep > from && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    message.resize(keep);
    message += kCutMark;
    message += '\'';
    return message;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at `at`, if it is one.
std::optional<unsigned> unicode_escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!is_hex(text[i])) return std::nullopt;
        const char c = text[i];
        unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

// The text handed to the reader in place of one whose first malformed
// string holds a long well-formed part before its fault: that part cut down
// to kQuoteBytes, so that the reader stops at the same fault with the same
// message, quoting little. Reading such a string costs the reader several
// copies of all of it for its message alone (seconds for 60 MB).
struct ShortenedText {
    std::string text;
    std::size_t string_at = 0;  // the string's opening quotation mark
    std::size_t cut_at = 0;     // where the removed bytes were
    std::size_t removed = 0;  // how many
};

std::optional<ShortenedText> shorten_before_string_fault(std::string_view text) {
    // Outside strings, every quotation mark that the reader reaches begins
    // a string; a fault elsewhere stops the reader before any string after
    // it, so the text before the string it stops in is handed over whole.
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        const std::size_t content = at + 1;
        std::size_t cut = content;  // the last character start within the bound
        std::size_t i = content;
        std::optional<std::size_t> fault;
        for (;;) {
            if (i - content <= kQuoteBytes) cut = i;
            if (i >= text.size()) {
                fault = i;  // no closing quotation mark
                break;
            }
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"') break;
            if (c < 0x20) {
                fault = i;
            } else if (c == '\\') {
                const char e = i + 1 < text.size() ? text[i + 1] : '\0';
                if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                    i += 2;
                    continue;
                }
                const auto unit = unicode_escape_at(text, i);
                if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
                    fault = i;
                } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    const auto low = unicode_escape_at(text, i + 6);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) fault = i;
                    else i += 12;
                } else {
                    i += 6;
                }
            } else if (c < 0x80) {
                ++i;
            } else if (const auto cp = decode_utf8_at(text, i)) {
                i += cp->length;
            } else {
                fault = i;
            }
            if (fault) break;
        }
        if (fault) {
            if (*fault - content <= kQuoteBytes) return std::nullopt;
            // What the reader reads at the fault to name it: the escapes of a
            // surrogate pair or one UTF-8 sequence at most.
            ShortenedText out;
            out.text.reserve(cut + 16);
            out.text.append(text.substr(0, cut));
            out.text.append(text.substr(*fault, 16));
            out.string_at = at;
            out.cut_at = cut;
            out.removed = *fault - cut;
            return out;
        }
        at = i + 1;
    }
    return std::nullopt;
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
    const std::optional<ShortenedText> shortened = shorten_before_string_fault(text);
    const std::string_view read = shortened ? std::string_view(shortened->text) : text;
    Builder builder;
    const bool ok = Json::sax_parse(read.data(), read.data() + read.size(), &builder,
                                    Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return std::move(builder.root);
    if (builder.error) {
        std::string message = std::move(*builder.error);
        std::size_t position = builder.error_position;
        if (!shortened) {
            message = bounded_quote(std::move(message));
        } else if (position > shortened->cut_at) {
            position += shortened->removed;
            // The quote runs from the string's quotation mark through the
            // kept bytes to the fault: the cut is marked where it was made.
            const auto quote = message.find(kQuoteStart);
            const std::size_t quoted = shortened->cut_at - shortened->string_at;
            if (quote != std::string::npos && quote + kQuoteStart.size() + quoted <= message.size())
                message.insert(quote + kQuoteStart.size() + quoted, kCutMark);
        }
        return make_error(message + position_text(text, position));
    }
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
