#pragma once
// Driving the window from a WebDriver session, for end-to-end tests. Only a
// process started with the automation switch lets a driver in; only there do
// the scripted dialog answers apply, so an ordinary run never reads them.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vls::window {

// The command-line switch that WebKitWebDriver passes to the browser it starts.
inline constexpr std::string_view kAutomationSwitch = "--automation";

// Where an automated run takes the answers of its file dialogs from: a path,
// or "cancel" for a dialog the user dismissed. Unset or empty: the dialog shows.
inline constexpr const char* kOpenDialogAnswerVariable = "VLS_TEST_OPEN_DIALOG";
inline constexpr const char* kSaveDialogAnswerVariable = "VLS_TEST_SAVE_DIALOG";

// True when any argument after the program name is the automation switch.
bool automation_requested(int argc, char** argv);

struct ScriptedAnswer {
    bool cancelled = false;
    std::string path;
};

// The scripted answer that `value` (a variable's content, none when unset)
// gives a dialog; none when the dialog should show as usual.
std::optional<ScriptedAnswer> scripted_answer(const std::optional<std::string>& value);

// The dialog's JSON answer: null when cancelled, else the path as a JSON text
// (inside an array when the dialog allows several files).
std::string scripted_answer_json(const ScriptedAnswer& answer, bool multiple);

// The major, minor and micro numbers of a version text such as "0.1.0";
// missing or unreadable parts count as 0.
std::array<unsigned, 3> version_numbers(std::string_view version);

}  // namespace vls::window
