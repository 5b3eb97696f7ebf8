/*
 * Routes one page call. A plain command goes to the application's command handler. A facility
 * route goes to the registered entry for its facility, which either has its own handler or falls
 * back to the web view's native services. A call whose name nobody owns is answered with a "not
 * found" failure, and one whose options cannot be read is answered with the read failure.
 */
#include "shell/window/webview.hpp"

#include <algorithm>

#include "shell/commands/dispatcher.hpp"

namespace vls::window {
namespace {

// A linear search: when a facility was registered more than once, its first entry wins.
const FacilityEntry* find_facility(const std::vector<FacilityEntry>& facilities, Facility f) {
    const auto it =
        std::find_if(facilities.begin(), facilities.end(), [f](const FacilityEntry& e) { return e.facility == f; });
    return it == facilities.end() ? nullptr : &*it;
}

// Reads the options once. A read failure is answered through `respond`; otherwise the options go
// to `show`, which then owns the answer.
template <class Options, class Show>
void with_options(Result<Options> options, Responder& respond, Show&& show) {
    if (!options) {
        respond(Reply::failure(options.message()));
        return;
    }
    show(*options);
}

}  // namespace

void deliver_call(PageCall call, const std::vector<FacilityEntry>& facilities, ShellServices& services,
                  const CommandHandler& commands) {
    const Route route = route_of(call.name);
    if (route == Route::command) {
        // The name and the responder are copied before `call` is moved into the handler, so a
        // declined call, or one with no handler set, can still be answered by name.
        const std::string name = call.name;
        Responder respond = call.respond;
        if (!commands || !commands(std::move(call))) respond(Reply::failure(command_not_found_text(name)));
        return;
    }
    const FacilityEntry* facility =
        route == Route::unknown_facility ? nullptr : find_facility(facilities, facility_of(route));
    if (!facility) {
        call.respond(Reply::failure(command_not_found_text(call.name)));
        return;
    }
    // A handler takes the responder; the switch below runs only for facilities registered without
    // one.
    if (facility->handler) {
        facility->handler(route, call.args, std::move(call.respond));
        return;
    }
    Responder& respond = call.respond;
    switch (route) {
        case Route::dialog_open:
            with_options(read_open_options(call.args), respond,
                         [&](const OpenDialogOptions& o) { services.open_dialog(o, respond); });
            break;
        case Route::dialog_save:
            with_options(read_save_options(call.args), respond,
                         [&](const SaveDialogOptions& o) { services.save_dialog(o, respond); });
            break;
        case Route::dialog_confirm:
            with_options(read_message_options(call.name, call.args), respond,
                         [&](const MessageOptions& o) { services.confirm_dialog(o, respond); });
            break;
        case Route::dialog_message:
            with_options(read_message_options(call.name, call.args), respond,
                         [&](const MessageOptions& o) { services.message_dialog(o, respond); });
            break;
        case Route::reveal_item_in_dir:
            with_options(read_reveal_path(call.args), respond,
                         [&](const std::string& path) { services.reveal_item_in_dir(path, respond); });
            break;
        case Route::updater_check:
        case Route::updater_download:
        case Route::updater_install:
        case Route::updater_download_and_install:
            // The toolkit has no updater of its own.
            respond(Reply::failure(command_not_found_text(call.name)));
            break;
        // Already handled above; listed so the switch names every route.
        case Route::command:
        case Route::unknown_facility:
            break;
    }
}

}  // namespace vls::window
