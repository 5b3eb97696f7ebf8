#include "shell/window/app.hpp"

#include <cstdio>
#include <optional>

#include "shell/store/app_config.hpp"
#include "shell/commands/dispatcher.hpp"
#include "core/stack_thread.hpp"
#include "shell/window/update_facility.hpp"

namespace vls::window {
namespace {

// The configuration is built on a thread of its own with a large stack; a
// web view's own configuration tables can be deep, and the application
// keeps the one stack size it was laid out for.
constexpr std::size_t kConfigStackBytes = 8388608;

}  // namespace

int run_app(WebView& shell, std::span<const EmbeddedFile> files, AppState& state) {
    // Facilities, in the order the page may rely on. Nothing in the
    // interface calls the updater; it is offered with its settings only.
    shell.register_facility(Facility::opener, {});
    shell.register_facility(Facility::dialog, {});
    shell.register_facility(Facility::updater, updater_facility(*state.updater, state.runtime));

    // The job states are the two empty members of `state`: no flag
    // installed, no lock held. Commands reach them through this handle.
    const AppHandle app{shell.events(), state.scan_state, state.proxy_state, state.runtime, &state.saves};

    shell.register_scheme("stream", [](const SchemeRequest& request) {
        return handle_stream_request(uri_path(request.uri), first_header(request.headers, "Range"));
    });

    // The page's video players reach the same handler over loopback HTTP.
    // Without the server the page still runs; only playback is lost.
    std::optional<store::StreamServerUrls> server_urls;
    if (const Status serving = state.stream_server.start(); serving)
        server_urls = store::StreamServerUrls{state.stream_server.origin(), state.stream_server.base_url()};
    else
        std::fprintf(stderr, "the video stream server could not start: %s\n", serving.message().c_str());

    // A call's jobs emit to the page that made the call.
    shell.set_command_handler([app](PageCall call) {
        const AppHandle handle{call.events ? *call.events : app.events, app.scan_state, app.proxy_state, app.runtime,
                               app.saves};
        return dispatch_command(Call{std::move(call.name), std::move(call.args), std::move(call.respond), handle});
    });
    // A page that has gone has left every step: its scan and its proxy end
    // with it, as the steps' own cancels end them (a render goes on, since it
    // writes the user's file). Its next page starts them anew.
    shell.set_page_gone_handler([app]() {
        for (const char* cancel : {"cancel_scan", "cancel_proxy"})
            dispatch_command(Call{cancel, nlohmann::json::object(), [](const Reply&) {}, app});
    });

    std::optional<Result<store::AppConfig>> config;
    const Status started =
        run_on_thread_with_stack(kConfigStackBytes, [&]() { config.emplace(store::build_app_config(server_urls)); });
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.message().c_str());
        return kStartupFailureExit;
    }
    if (!*config) {
        std::fprintf(stderr, "failed to create the generated configuration: %s\n", config->message().c_str());
        return kStartupFailureExit;
    }

    if (const Status built = shell.build(**config, files); !built) {
        std::fprintf(stderr, "error while running the application: %s\n", built.message().c_str());
        return kStartupFailureExit;
    }
    const int code = shell.run();
    // The window is gone, but the user's last change is not lost with it.
    state.saves.close();
    return code;
}

}  // namespace vls::window
