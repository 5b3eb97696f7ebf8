/*
 * Decides whether this run lets a WebDriver session in and turns a scripted dialog answer from the
 * environment into the JSON value that a dialog call returns. version_numbers splits a dotted
 * version text into three numbers.
 */
#include "shell/window/automation.hpp"

#include <charconv>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace vls::window {

bool automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && kAutomationSwitch == argv[i]) return true;
    }
    return false;
}

std::optional<ScriptedAnswer> scripted_answer(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    // Only the exact text "cancel" means a dismissed dialog. Any other non-empty text is taken as
    // the chosen path, without checking that it exists.
    if (*value == "cancel") return ScriptedAnswer{true, {}};
    return ScriptedAnswer{false, *value};
}

std::string scripted_answer_json(const ScriptedAnswer& answer, bool multiple) {
    if (answer.cancelled) return "null";
    const std::string path = json_quote(decode_utf8_lenient(answer.path));
    return multiple ? "[" + path + "]" : path;
}

std::array<unsigned, 3> version_numbers(std::string_view version) {
    std::array<unsigned, 3> numbers{0, 0, 0};
    for (unsigned& n : numbers) {
        const auto dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec == std::errc() && end == part.data() + part.size()) n = value;
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return numbers;
}

}  // namespace vls::window
