// Runs one command call headless, through the same dispatcher the window
// uses, and prints its events and its answer:
//   event {name} {payload}     for every event, as it is emitted
//   ok {json} | err {json}     the answer; exit status 0 or 1
// Unparsable argument text prints an err line and exits with 2.
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "core/json_text.hpp"
#include "shell/commands/line_sink.hpp"
#include "core/save_queue.hpp"
#include "shell/store/file_io.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: vorlanestudio-invoke NAME [JSON]\n", stderr);
        return 2;
    }
    vls::commands::LineSink sink(stdout);
    const std::string name = argv[1];
    nlohmann::json args = nlohmann::json::object();
    if (argc == 3) {
        auto parsed = vls::parse_json_text(argv[2]);
        if (!parsed) {
            sink.line("err", vls::json_quote("invalid JSON arguments: " + parsed.message()));
            return 2;
        }
        args = std::move(*parsed);
    }

    vls::ScanState scan_state;
    vls::ProxyState proxy_state;
    vls::SaveQueue saves{vls::store::write_file_replacing};  // a save's answer comes once it is written
    vls::Reply reply;
    {
        // Declared after the states and the sink so that every task has
        // ended before they go away.
        vls::JobRuntime runtime;
        std::promise<vls::Reply> answered;
        auto answer = answered.get_future();
        auto respond = [&answered](const vls::Reply& r) { answered.set_value(r); };
        vls::AppHandle app{sink, scan_state, proxy_state, runtime, &saves};
        const bool known = vls::dispatch_command(vls::Call{name, std::move(args), respond, app});
        if (!known) {
            sink.line("err", vls::json_quote(vls::command_not_found_text(name)));
            return 1;
        }
        reply = answer.get();
        runtime.wait_idle();
    }
    sink.line(reply.ok ? "ok" : "err", reply.json);
    return reply.ok ? 0 : 1;
}
