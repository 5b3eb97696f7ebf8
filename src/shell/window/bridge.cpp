/*
 * Builds the script that gives the page window.__VLS_BRIDGE__, and checks each message the page
 * posts before any call runs. judge_page_message first refuses pages outside the embedded
 * interface, then parses strictly. When a message cannot be read but still names a call id, it
 * falls back to a lenient scan, so that the page's promise gets a failure instead of waiting.
 * Accepted calls are routed by name, either to the dispatcher or to a shell facility whose options
 * readers are here. Answers and events go back as scripts built by settle_script and emit_script,
 * which call the bridge object's settle and emit.
 */
#include "shell/window/bridge.hpp"

#include <cstdint>
#include <optional>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/json_text.hpp"

namespace vls::window {
namespace {

// The guard makes a second injection do nothing. The frozen, non-writable, non-configurable
// property keeps page scripts from replacing settle or emit. Call ids start at 1, and each promise
// stays in pending until settle names its id; settling an unknown or already settled id does
// nothing. If stringify or postMessage throws, the id is removed and the promise rejects with the
// error text. emit walks a copy of the list, so a handler that unlistens during delivery does not
// skip the next one, and a throwing handler is only logged.
constexpr std::string_view kScript = R"js((function () {
  "use strict";
  if (window.__VLS_BRIDGE__) return;
  var STREAM_BASE = @STREAM_BASE@;
  var nextId = 0;
  var pending = new Map();
  var listeners = new Map();
  function post(text) { window.webkit.messageHandlers.vls.postMessage(text); }
  var bridge = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = ++nextId;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, cmd: cmd, args: args === undefined || args === null ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen: function (event, handler) {
      var list = listeners.get(event);
      if (!list) { list = []; listeners.set(event, list); }
      var entry = { handler: handler };
      list.push(entry);
      return Promise.resolve(function () {
        var current = listeners.get(event);
        if (!current) return;
        var at = current.indexOf(entry);
        if (at >= 0) current.splice(at, 1);
      });
    },
    convertFileSrc: function (path, scheme) {
      var base = scheme === "stream" ? STREAM_BASE : scheme + "://localhost/";
      return base + encodeURIComponent(path);
    },
    settle: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    emit: function (event, payload) {
      var list = listeners.get(event);
      if (!list) return;
      list.slice().forEach(function (entry) {
        try { entry.handler(payload); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, "__VLS_BRIDGE__", { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)js";

// Every item must be an object with a string "name" and an array of strings "extensions". The
// first bad item fails the whole list, so the dialog gets either all the filters or none. An empty
// array gives no filters.
Result<std::vector<FileFilter>> read_filters(const Json& value) {
    if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
    std::vector<FileFilter> filters;
    for (const auto& item : value) {
        if (!item.is_object()) return make_error(invalid_type(item, "struct DialogFilter"));
        FileFilter filter;
        const auto name = item.find("name");
        if (name == item.end()) return make_error(missing_field("name"));
        auto name_text = read_string(*name);
        if (!name_text) return name_text.error();
        filter.name = *name_text;
        const auto extensions = item.find("extensions");
        if (extensions == item.end()) return make_error(missing_field("extensions"));
        if (!extensions->is_array()) return make_error(invalid_type(*extensions, "a sequence"));
        for (const auto& e : *extensions) {
            auto ext = read_string(e);
            if (!ext) return ext.error();
            filter.extensions.push_back(*ext);
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// The call id of a message object, when it has one the page could be waiting on.
std::optional<std::uint64_t> call_id_of(const Json& message) {
    // Only an id that is parsed as an unsigned integer counts. A negative, fractional or quoted id
    // gives none, and such a message is then dropped rather than answered.
    if (!message.is_object()) return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
}

// The call id of a message that the strict reader refuses (a lone
// surrogate in a text, arguments nested too deep): the page still waits on
// it. Reads only the top-level object's members, up to a member "id" whose
// value is an unsigned integer, passing over the other values without
// reading them, so that what made the message unreadable does not matter.
// Iterative: no nesting depth can exhaust the stack.
std::optional<std::uint64_t> lenient_call_id(std::string_view text) {
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    // Past a string that starts at `at`; false when it does not end.
    const auto skip_string = [&]() -> bool {
        // A backslash skips the character after it, so an escaped quote does not end the string. A
        // text that ends right after a backslash leaves `at` past the end, which the loop
        // condition catches.
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') ++at;
            else if (text[at] == '"') return ++at, true;
        }
        return false;
    };
    // Moves to the end of the current member's value: the first comma, or a closing bracket, found
    // at depth 0. Braces and square brackets count alike toward depth, and commas or brackets
    // inside strings are passed over by skip_string.
    const auto skip_value = [&]() -> bool {
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                if (!skip_string()) return false;
            } else if (c == '{' || c == '[') {
                ++depth, ++at;
            } else if (c == '}' || c == ']') {
                // At depth 0 a closing bracket is the top-level object's own end. The caller then
                // finds no comma and gives up, because the object ended without an id.
                if (depth == 0) return true;
                --depth, ++at;
            } else if (c == ',' && depth == 0) {
                return true;
            } else {
                ++at;
            }
        }
        return false;
    };
    skip_space();
    // The top level must be an object whose members start with quoted keys. Anything else,
    // including the empty object "{}", gives none.
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    for (;;) {
        skip_space();
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::size_t key_start = at + 1;
        if (!skip_string()) return std::nullopt;
        // The key is the raw text between the quotes and its escapes are not decoded, so a key
        // spelled with an escape sequence does not match "id". The first member whose raw key is
        // "id" decides the result.
        const std::string_view key = text.substr(key_start, at - 1 - key_start);
        skip_space();
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        skip_space();
        if (key == "id") {
            std::uint64_t id = 0;
            const std::size_t digits = at;
            for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
                const auto digit = static_cast<std::uint64_t>(text[at] - '0');
                // This refuses the step that would pass UINT64_MAX, since id*10+digit > UINT64_MAX
                // exactly when id > (UINT64_MAX-digit)/10. For example, 18446744073709551616 gives
                // none instead of wrapping round.
                if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
                id = id * 10 + digit;
            }
            skip_space();
            // There must be at least one digit, followed only by a comma or the object's end. So
            // "-1", "1.5", "1e2" and "\"1\"" all give none, which matches call_id_of taking
            // unsigned integers only.
            if (at == digits || at >= text.size() || (text[at] != ',' && text[at] != '}')) return std::nullopt;
            return id;
        }
        if (!skip_value()) return std::nullopt;
        skip_space();
        if (at >= text.size() || text[at] != ',') return std::nullopt;
        ++at;
    }
}

// Needs an unsigned id and a string cmd. When args is absent or null, the default empty object
// stays. Any other args value, even one that is not an object, is kept as it is for the call's own
// argument reader.
Result<BridgeMessage> read_bridge_message(const Json& message) {
    if (!message.is_object()) return make_error("bridge message is not an object");
    BridgeMessage out;
    const auto id = call_id_of(message);
    if (!id) return make_error("bridge message has no call id");
    out.id = *id;
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return make_error("bridge message has no command name");
    out.cmd = cmd->get<std::string>();
    const auto args = message.find("args");
    if (args != message.end() && !args->is_null()) out.args = *args;
    return out;
}

// Changes ASCII A–Z only; every other byte is copied unchanged.
std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string bridge_script(std::string_view stream_base) {
    std::string script(kScript);
    const std::string_view marker = "@STREAM_BASE@";
    // kScript holds the marker exactly once. The base goes in as a quoted JSON string, so quotes
    // or backslashes in it stay inside the literal.
    script.replace(script.find(marker), marker.size(), json_quote(stream_base));
    return script;
}

// Unlike judge_page_message, this has no lenient fallback: a text that does not parse is simply an
// error.
Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return make_error("bridge message is not JSON: " + parsed.message());
    return read_bridge_message(*parsed);
}

bool is_embedded_page(std::string_view uri) {
    constexpr std::string_view separator = "://";
    const auto scheme_end = uri.find(separator);
    // The scheme must be followed by "://", so "app:localhost" is refused.
    if (scheme_end == std::string_view::npos || ascii_lowercase(uri.substr(0, scheme_end)) != "app") return false;
    const std::string_view rest = uri.substr(scheme_end + separator.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return ascii_lowercase(authority) == "localhost";
}

PageMessageVerdict judge_page_message(std::string_view page_uri, std::string_view text) {
    PageMessageVerdict verdict;
    // The origin is checked before anything is parsed, so a message from another page is never
    // parsed or answered. Its verdict stays drop.
    if (!is_embedded_page(page_uri)) {
        verdict.text = "refused a page message from " + std::string(page_uri.empty() ? "an unknown page" : page_uri);
        return verdict;
    }
    auto parsed = parse_json_text(text);
    if (!parsed) {
        verdict.text = "bridge message is not JSON: " + parsed.message();
        // At this point text holds the bare parse error, without the "ignored" prefix. That bare
        // error is what the failure answer carries back to the page.
        if (const auto id = lenient_call_id(text)) {
            verdict.kind = PageMessageVerdict::Kind::answer_failure;
            verdict.id = *id;
            return verdict;
        }
        verdict.text = "ignored a page message: " + verdict.text;
        return verdict;
    }
    auto message = read_bridge_message(*parsed);
    if (message) {
        verdict.kind = PageMessageVerdict::Kind::run;
        verdict.call = std::move(*message);
        return verdict;
    }
    verdict.text = message.message();
    // A message that has a valid id but no string cmd, or that is not shaped as a call, is
    // answered with read_bridge_message's text.
    if (const auto id = call_id_of(*parsed)) {
        verdict.kind = PageMessageVerdict::Kind::answer_failure;
        verdict.id = *id;
        return verdict;
    }
    verdict.text = "ignored a page message: " + verdict.text;
    return verdict;
}

Navigation decide_navigation(std::string_view uri, bool new_window, bool held_link) {
    if (new_window || held_link) return opens_externally(uri) ? Navigation::open_externally : Navigation::refuse;
    // A plain navigation loads only embedded pages. An ordinary click on an https link is refused,
    // not opened.
    return is_embedded_page(uri) ? Navigation::load : Navigation::refuse;
}

// reply.json is spliced in raw and must already be a JSON value. The decimal id matches the number
// the page stored in pending, and ok chooses resolve or reject.
std::string settle_script(std::uint64_t id, const Reply& reply) {
    return "window.__VLS_BRIDGE__.settle(" + std::to_string(id) + ", " + (reply.ok ? "true" : "false") + ", " +
           reply.json + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // The event name is quoted; payload_json is spliced in raw, as it is given.
    return "window.__VLS_BRIDGE__.emit(" + json_quote(event) + ", " + std::string(payload_json) + ");";
}

Route route_of(std::string_view name) {
    // A name without the prefix goes to the dispatcher as it is. Prefixed names must match
    // exactly, letter case included, so "plugin:dialog|Open" gives unknown_facility.
    if (!name.starts_with("plugin:")) return Route::command;
    if (name == "plugin:dialog|open") return Route::dialog_open;
    if (name == "plugin:dialog|save") return Route::dialog_save;
    if (name == "plugin:dialog|confirm") return Route::dialog_confirm;
    if (name == "plugin:dialog|message") return Route::dialog_message;
    if (name == "plugin:opener|reveal_item_in_dir") return Route::reveal_item_in_dir;
    if (name == "plugin:updater|check") return Route::updater_check;
    if (name == "plugin:updater|download") return Route::updater_download;
    if (name == "plugin:updater|install") return Route::updater_install;
    if (name == "plugin:updater|download_and_install") return Route::updater_download_and_install;
    return Route::unknown_facility;
}

Facility facility_of(Route route) {
    switch (route) {
        case Route::reveal_item_in_dir:
            return Facility::opener;
        case Route::updater_check:
        case Route::updater_download:
        case Route::updater_install:
        case Route::updater_download_and_install:
            return Facility::updater;
        // Besides the four dialog routes, command and unknown_facility also fall here and give
        // dialog.
        default:
            return Facility::dialog;
    }
}

Result<OpenDialogOptions> read_open_options(const Json& args) {
    const CallArgs a("plugin:dialog|open", args);
    OpenDialogOptions o;
    // The third argument of optional is the value used when the page leaves the option out. An
    // option that is present but of the wrong type fails the whole call.
    auto title = a.optional("title", read_string, std::string());
    if (!title) return title.error();
    o.title = *title;
    auto filters = a.optional("filters", read_filters, std::vector<FileFilter>());
    if (!filters) return filters.error();
    o.filters = *filters;
    auto multiple = a.optional("multiple", read_bool, false);
    if (!multiple) return multiple.error();
    o.multiple = *multiple;
    auto directory = a.optional("directory", read_bool, false);
    if (!directory) return directory.error();
    o.directory = *directory;
    return o;
}

Result<SaveDialogOptions> read_save_options(const Json& args) {
    const CallArgs a("plugin:dialog|save", args);
    SaveDialogOptions o;
    auto title = a.optional("title", read_string, std::string());
    if (!title) return title.error();
    o.title = *title;
    // The page names this option in camelCase, "defaultPath".
    auto path = a.optional("defaultPath", read_string, std::string());
    if (!path) return path.error();
    o.default_path = *path;
    auto filters = a.optional("filters", read_filters, std::vector<FileFilter>());
    if (!filters) return filters.error();
    o.filters = *filters;
    return o;
}

Result<MessageOptions> read_message_options(std::string_view command, const Json& args) {
    // The command name comes from the caller, so confirm and message share this reader while each
    // refusal names its own call. Only "message" is required.
    const CallArgs a(command, args);
    MessageOptions o;
    auto message = a.string("message");
    if (!message) return message.error();
    o.message = *message;
    auto title = a.optional("title", read_string, std::string());
    if (!title) return title.error();
    o.title = *title;
    return o;
}

Result<std::string> read_reveal_path(const Json& args) {
    return CallArgs("plugin:opener|reveal_item_in_dir", args).string("path");
}

bool opens_externally(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return false;
    // The scheme is everything before the first colon. So "Mailto:x" counts, while "page.html",
    // which has no colon, and "javascript:…" do not.
    const std::string scheme = ascii_lowercase(uri.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string extension_pattern(std::string_view extension) {
    // Only the whole extension "*" means every file. A '*' inside a longer extension is bracketed
    // below, so "t*" gives "*.t[*]".
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            // OR-ing in 0x20 gives the lower-case letter whether c was upper or lower case. For
            // "Mp4" this yields "*.[mM][pP]4".
            const char lo = static_cast<char>(c | 0x20);
            const char up = static_cast<char>(lo - 'a' + 'A');
            out += '[';
            out += lo;
            out += up;
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Glob characters in an extension are taken literally.
            out += '[';
            out += c;
            out += ']';
        } else {
            // Digits and non-ASCII bytes are copied as they are, and an empty extension gives
            // "*.".
            out += c;
        }
    }
    return out;
}

}  // namespace vls::window
