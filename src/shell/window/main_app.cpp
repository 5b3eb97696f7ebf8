// The window application: VorlaneStudio's one process with one window.
#include <cstdio>
#include <cstdlib>

#include "core/temp_file.hpp"
#include "media/process.hpp"
#include "shell/window/app.hpp"
#include "shell/window/embedded.hpp"
#include "shell/update/update_staging.hpp"
#include "shell/window/webview.hpp"

int main(int argc, char** argv) {
    // Downloads that a killed or crashed earlier run left behind.
    vls::update::remove_abandoned_downloads();
    auto shell = vls::window::make_gtk_webview(argc, argv);
    // Lives until the process ends: closing the window ends the process at
    // once, so running jobs are not waited for and nothing is torn down.
    auto* state = new vls::window::AppState();
    const int code = vls::window::run_app(*shell, vls::window::embedded_ui_files(), *state);
    // Jobs may still have tools running; none of them outlives the window.
    vls::process::end_all_children();
    // Nor does what they were writing: an output not finished is not left
    // half-made beside the user's files, as a cancel would leave nothing.
    // The project's saves were written before the window returned.
    vls::remove_live_temporaries();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
