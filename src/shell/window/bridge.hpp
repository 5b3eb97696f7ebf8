#pragma once
// The page side of the command channel, independent of the web view: the
// script installed before any page script, the message the page posts for
// each call, the scripts that answer calls and deliver events, and the
// routing of the shell's own "plugin:" facilities apart from the commands.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/result.hpp"

namespace vls::window {

// Installed at document start in the top frame; defines
// window.__VLS_BRIDGE__ (invoke, listen, convertFileSrc, settle, emit).
// convertFileSrc puts `stream_base` before the encoded path for "stream",
// and "{scheme}://localhost/" for any other scheme.
std::string bridge_script(std::string_view stream_base = "stream://localhost/");

// Name of the script message handler the page posts to.
inline constexpr const char* kBridgeHandlerName = "vls";

// One call as the page posts it: {"id": n, "cmd": name, "args": {...}}.
struct BridgeMessage {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Whether `uri` is a page of the embedded interface: scheme "app" and
// authority "localhost" (either in any letter case), nothing more in the
// authority. Only such pages may be shown and heard.
bool is_embedded_page(std::string_view uri);

// What the web view does with one message its page posted: run the call;
// answer it with a failure (it names a call id but cannot be run, so the
// page's promise must not wait for ever); or drop it, logging `text` (it
// came from another page, or names no call to answer).
struct PageMessageVerdict {
    enum class Kind { run, answer_failure, drop };
    Kind kind = Kind::drop;
    BridgeMessage call;    // for run
    std::uint64_t id = 0;  // for answer_failure
    std::string text;      // the failure, or the line to log
};
PageMessageVerdict judge_page_message(std::string_view page_uri, std::string_view text);

// What the web view does with a navigation of the page. The window shows
// only the embedded interface: anything else is refused, except that a link
// meant for another window (`new_window`: target "_blank" or window.open;
// `held_link`: a primary-button click with Ctrl or Shift held) to an
// http, https, mailto or tel URL goes to the system's handler instead.
enum class Navigation { load, open_externally, refuse };
Navigation decide_navigation(std::string_view uri, bool new_window, bool held_link);

// The script that settles call `id` with the reply's JSON value.
std::string settle_script(std::uint64_t id, const Reply& reply);

// The script that hands an event and its JSON payload to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// Where a call goes: to the command dispatcher, or to one of the shell's own
// facilities; any other "plugin:" name is a facility command that does not
// exist.
enum class Route {
    command,
    dialog_open,
    dialog_save,
    dialog_confirm,
    dialog_message,
    reveal_item_in_dir,
    updater_check,
    updater_download,
    updater_install,
    updater_download_and_install,
    unknown_facility,
};
Route route_of(std::string_view name);

// The facility a route belongs to, for calls whose facility was never
// registered.
enum class Facility { opener, dialog, updater };
Facility facility_of(Route route);

// A facility that the application runs itself rather than the web view's
// toolkit (the updater): it takes each call of its routes and answers it
// exactly once, from any thread.
using FacilityHandler = std::function<void(Route route, const nlohmann::json& args, Responder respond)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
};

struct SaveDialogOptions {
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};

struct MessageOptions {
    std::string message;
    std::string title;
};

// The facilities' argument readers; refusals use the commands' refusal texts
// with the call's full name.
Result<OpenDialogOptions> read_open_options(const nlohmann::json& args);
Result<SaveDialogOptions> read_save_options(const nlohmann::json& args);
Result<MessageOptions> read_message_options(std::string_view command, const nlohmann::json& args);
Result<std::string> read_reveal_path(const nlohmann::json& args);

// Whether a link the page opens in a new window goes to the system's
// handler: http, https, mailto and tel URLs (scheme in any letter case).
bool opens_externally(std::string_view uri);

// A file-name pattern matching `extension` in any letter case ("mp4" gives
// "*.[mM][pP]4"); an extension "*" matches every file.
std::string extension_pattern(std::string_view extension);

}  // namespace vls::window
