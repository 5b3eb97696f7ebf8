/*
 * Turns the page's updater calls into work on an `update::Updater`. `updater_facility` wraps each
 * call in a task of the job runtime, named after its route, and that task runs
 * `run_update_operation`. That function calls the matching updater method and words its result as
 * a JSON reply, or as a failure carrying the updater's own message. Install and
 * download-and-install both go through `installed`, so their replies have the same shape.
 */
#include "shell/window/update_facility.hpp"

#include <nlohmann/json.hpp>

#include "shell/commands/dispatcher.hpp"
#include "core/text.hpp"

namespace vls::window {
namespace {

using nlohmann::json;

// Shared by both installing routes; a failed result is answered with the updater's message
// unchanged.
Reply installed(const Result<update::UpdateInstall>& done) {
    if (!done) return Reply::failure(done.message());
    // The program's path is bytes; the page is shown text.
    return Reply::success(json{{"version", done->version}, {"installedTo", decode_utf8_lenient(done->target)}}.dump());
}

// The task's name for the runtime. Any route other than the first three falls to the
// download-and-install name, including routes that are not updater ones; `run_update_operation`
// answers those with a failure.
const char* operation_name(Route route) {
    switch (route) {
        case Route::updater_check:
            return "plugin:updater|check";
        case Route::updater_download:
            return "plugin:updater|download";
        case Route::updater_install:
            return "plugin:updater|install";
        default:
            return "plugin:updater|download_and_install";
    }
}

}  // namespace

Reply run_update_operation(update::Updater& updater, Route route) {
    switch (route) {
        case Route::updater_check: {
            const auto found = updater.check();
            if (!found) return Reply::failure(found.message());
            return Reply::success(json{{"available", found->available},
                                       {"currentVersion", found->current_version},
                                       {"version", found->version},
                                       {"notes", found->notes}}
                                      .dump());
        }
        case Route::updater_download: {
            const auto kept = updater.download();
            if (!kept) return Reply::failure(kept.message());
            return Reply::success(json{{"version", kept->version}}.dump());
        }
        case Route::updater_install:
            return installed(updater.install());
        case Route::updater_download_and_install:
            return installed(updater.download_and_install());
        default:
            return Reply::failure("not an updater operation");
    }
}

FacilityHandler updater_facility(update::Updater& updater, JobRuntime& runtime) {
    // The call's arguments are ignored, since the route alone picks the operation. Both references
    // are captured into the task, so they must outlive it.
    return [&updater, &runtime](Route route, const json&, Responder respond) {
        answer_from_task(
            runtime, operation_name(route), [&updater, route]() { return run_update_operation(updater, route); },
            std::move(respond));
    };
}

}  // namespace vls::window
