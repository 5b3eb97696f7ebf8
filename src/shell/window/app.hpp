#pragma once
// The window application's start-up: everything the application adds to the
// web-view shell, in order, then the window and its event loop.
#include <memory>
#include <span>

#include "core/cancel.hpp"
#include "core/runtime.hpp"
#include "shell/window/embedded.hpp"
#include "core/save_queue.hpp"
#include "shell/store/file_io.hpp"
#include "shell/window/stream_server.hpp"
#include "shell/update/updater.hpp"
#include "shell/window/webview.hpp"

namespace vls::window {

// What lives from start-up until the process ends. The window executable
// never destroys it: closing the window ends the process at once, without
// waiting for running jobs.
struct AppState {
    ScanState scan_state;
    ProxyState proxy_state;
    // Before the runtime: its tasks, joined when the runtime goes, use it.
    std::unique_ptr<update::Updater> updater = update::make_shipped_updater();
    JobRuntime runtime;
    StreamServer stream_server;
    // Project saves, written off the UI thread; the last ones reach the
    // disk before the process ends.
    SaveQueue saves{store::write_file_replacing};
};

// Exit code of a start-up that failed before or while creating the window.
inline constexpr int kStartupFailureExit = 101;

// Sets up `shell` and runs it; answers the process's exit code (the loop's,
// or 101 after a start-up failure reported on standard error). Once the
// loop has ended, every queued save has been written.
int run_app(WebView& shell, std::span<const EmbeddedFile> files, AppState& state);

}  // namespace vls::window
