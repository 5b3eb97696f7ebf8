#pragma once
// What a command is: a body that reads its JSON arguments and answers once.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/json_writer.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace vls {

class SaveQueue;  // background whole-file saves

// The answer to one call: JSON text of the success value, or of the failure
// (always a JSON string in this application).
struct Reply {
    bool ok = false;
    std::string json;

    static Reply success(std::string json_text) { return {true, std::move(json_text)}; }
    static Reply null() { return {true, "null"}; }
    static Reply failure(std::string_view text) { return {false, json_quote(text)}; }
};

// A JSON-text result or a failure text becomes the call's answer.
inline Reply to_reply(const Result<std::string>& json_text) {
    return json_text ? Reply::success(*json_text) : Reply::failure(json_text.message());
}
inline Reply to_reply(const Status& status) { return status ? Reply::null() : Reply::failure(status.message()); }

// Answers one call exactly once.
using Responder = std::function<void(const Reply&)>;

// What a command may reach of the application: its job states, the event sink,
// the runtime and the queue of background saves. Headless runs and tests
// build their own; without a save queue a save is written on the calling
// thread.
struct AppHandle {
    EventSink& events;
    ScanState& scan_state;
    ProxyState& proxy_state;
    JobRuntime& runtime;
    SaveQueue* saves = nullptr;
};

// Synchronous bodies run on the calling thread; asynchronous ones run inside
// a task and hand their work to `app.runtime.run_blocking`.
using CommandBody = Reply (*)(const nlohmann::json& args, AppHandle& app);

// A short command that hands its work to one of the application's own
// threads and returns at once; that thread answers through `respond`,
// exactly once. No task is started for it.
using CommandHandOff = void (*)(const nlohmann::json& args, AppHandle& app, Responder respond);

// The rest of an asynchronous command once it has started, run inside a task.
using CommandJob = std::function<Reply()>;

// The first steps of a command that owns a job state, run on the thread that
// delivers the call: read the arguments and install the job's cancel flag.
// A cancel delivered after the call then always finds the job, however late
// its task starts. Answers the rest, or the refusal of an argument.
using CommandStart = Result<CommandJob> (*)(const nlohmann::json& args, AppHandle& app);

// Both steps on the calling thread: the start, then the job it answers.
inline Reply run_started(CommandStart start, const nlohmann::json& args, AppHandle& app) {
    Result<CommandJob> job = start(args, app);
    return job ? (*job)() : Reply::failure(job.message());
}

}  // namespace vls
