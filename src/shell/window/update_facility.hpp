#pragma once
// The updater as the page reaches it: the four operations "check",
// "download", "install" and "download_and_install" under
// "plugin:updater|...". Each runs as a task of its own, so the network and
// the disk never hold up the UI thread.
#include "core/command.hpp"
#include "core/runtime.hpp"
#include "shell/window/bridge.hpp"
#include "shell/update/updater.hpp"

namespace vls::window {

// Runs the operation of `route` and words its answer:
//   check                   {"available", "currentVersion", "version", "notes"}
//   download                {"version"}
//   install, and download   {"version", "installedTo"}
//   and install
Reply run_update_operation(update::Updater& updater, Route route);

// The facility handler: each call becomes a task of `runtime` that answers
// once. `updater` and `runtime` must outlive every call.
FacilityHandler updater_facility(update::Updater& updater, JobRuntime& runtime);

}  // namespace vls::window
