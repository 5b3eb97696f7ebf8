#pragma once
// What the application needs of a web-view shell, and nothing more: a window
// built from the configuration with the embedded interface served under
// app://localhost/, custom URI schemes answered by plain functions, calls
// from the page delivered to one handler and answered once, events emitted
// to the page from any thread, the native dialogs, revealing a file, and the
// event loop. One implementation per web view (webview_gtk.cpp for
// WebKitGTK); the rest of the application only sees this header.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "shell/store/app_config.hpp"
#include "shell/window/bridge.hpp"
#include "shell/window/embedded.hpp"
#include "shell/window/stream_scheme.hpp"

namespace vls::window {

// One request of a custom scheme: its whole URI and its request headers.
struct SchemeRequest {
    std::string uri;
    Headers headers;
};
using SchemeHandler = std::function<SchemeAnswer(const SchemeRequest&)>;

// A call from the page that is not one of the shell's own facilities.
// Answers true when the call is now owned (and will be answered), false when
// the name is unknown (the shell then answers "Command {name} not found").
struct PageCall {
    std::string name;
    nlohmann::json args;
    Responder respond;
    // Where the events of the call's jobs go: to the page that made the call
    // and to no page after it. Null: the shell's own sink (`events`).
    EventSink* events = nullptr;
};
using CommandHandler = std::function<bool(PageCall)>;

// The native services behind the "plugin:" facilities. Each answers through
// its responder exactly once, on the UI thread.
class ShellServices {
public:
    virtual ~ShellServices() = default;
    // Answers the chosen path (an array of paths with `multiple`), or null.
    virtual void open_dialog(const OpenDialogOptions& options, Responder respond) = 0;
    virtual void save_dialog(const SaveDialogOptions& options, Responder respond) = 0;
    // Answers true or false.
    virtual void confirm_dialog(const MessageOptions& options, Responder respond) = 0;
    // Answers null once the message has been dismissed.
    virtual void message_dialog(const MessageOptions& options, Responder respond) = 0;
    // Answers null; a failure when nothing could show the file.
    virtual void reveal_item_in_dir(const std::string& path, Responder respond) = 0;
};

// A registered facility. Without a handler its calls go to the web view's
// own `ShellServices`; with one, to the handler.
struct FacilityEntry {
    Facility facility;
    FacilityHandler handler;
};

class WebView : public ShellServices {
public:
    // Makes a facility's commands reachable from the page; `handler` for a
    // facility the application runs itself, empty for the shell's own.
    virtual void register_facility(Facility facility, FacilityHandler handler) = 0;
    // Serves scheme `name` with `handler`, replacing an earlier handler of
    // that name. "app" and "asset" are the shell's own.
    virtual void register_scheme(const std::string& name, SchemeHandler handler) = 0;
    // Replaces the handler of the page's calls.
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Where the application emits events; any thread, before or after build.
    virtual EventSink& events() = 0;
    // Runs `handler` on the UI thread each time a page has gone: its process
    // ended, or another document was loaded in its place. The answers and
    // events still due to it are dropped from then on.
    virtual void set_page_gone_handler(std::function<void()> handler) = 0;
    // Creates the window and its web view and loads the configured page.
    virtual Status build(const store::AppConfig& config, std::span<const EmbeddedFile> files) = 0;
    // Runs the event loop until the window is closed; answers the exit code.
    virtual int run() = 0;
};

// Hands one page call to the facility it names or to `commands`, and answers
// "Command {name} not found" for names nobody owns. Shared by every web view
// so that the routing is the same everywhere.
void deliver_call(PageCall call, const std::vector<FacilityEntry>& facilities, ShellServices& services,
                  const CommandHandler& commands);

// The WebKitGTK shell (defined only in the window executable).
std::unique_ptr<WebView> make_gtk_webview(int& argc, char**& argv);

}  // namespace vls::window
