// The window application: VorlaneStudio's one process with one window.
#include <cstdio>
#include <cstdlib>

#include "media/process.hpp"
#include "shell/app.hpp"
#include "shell/embedded.hpp"
#include "shell/update_staging.hpp"
#include "shell/webview.hpp"

int main(int argc, char** argv) {
    // Downloads that a killed or crashed earlier run left behind.
    vls::shell::remove_abandoned_downloads();
    auto shell = vls::shell::make_gtk_webview(argc, argv);
    // Lives until the process ends: closing the window ends the process at
    // once, so running jobs are not waited for and nothing is torn down.
    auto* state = new vls::shell::AppState();
    const int code = vls::shell::run_app(*shell, vls::shell::embedded_ui_files(), *state);
    // Jobs may still have tools running; none of them outlives the window.
    vls::process::end_all_children();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
