/*
 * Routes one page call either to the application's command handler or to a shell facility,
 * answering through the call's own responder. Commands are passed to the handler whole. Other
 * calls need their facility to be registered, with opener for revealing an item and dialog for the
 * rest, and an unknown or unregistered one is answered as a missing command. with_options reads a
 * call's arguments, and a reading error becomes the failure reply.
 */
#include "shell/webview.hpp"

#include <algorithm>

#include "shell/dispatcher.hpp"

namespace vls::shell {
namespace {

bool has(const std::vector<Facility>& facilities, Facility f) {
    return std::find(facilities.begin(), facilities.end(), f) != facilities.end();
}

// The service receives the responder only when the options have been read.
template <class Options, class Show>
void with_options(Result<Options> options, Responder& respond, Show&& show) {
    if (!options) {
        respond(Reply::failure(options.message()));
        return;
    }
    show(*options);
}

}  // namespace

void deliver_call(PageCall call, const std::vector<Facility>& facilities, ShellServices& services,
                  const CommandHandler& commands) {
    const Route route = route_of(call.name);
    if (route == Route::command) {
        // The name and the responder are copied before the call is moved, so a missing handler, or
        // one that declines the call by returning false, can still be answered.
        const std::string name = call.name;
        Responder respond = call.respond;
        if (!commands || !commands(std::move(call))) respond(Reply::failure(command_not_found_text(name)));
        return;
    }
    const Facility facility = route == Route::reveal_item_in_dir ? Facility::opener : Facility::dialog;
    if (route == Route::unknown_facility || !has(facilities, facility)) {
        call.respond(Reply::failure(command_not_found_text(call.name)));
        return;
    }
    // The reference stays valid because call lives until this function returns.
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
        // These routes were already answered and returned above, so they do nothing here.
        case Route::command:
        case Route::unknown_facility:
            break;
    }
}

}  // namespace vls::shell
