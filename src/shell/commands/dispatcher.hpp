#pragma once
// The one entry point of every command call. It knows no window: a call is a
// name, its JSON arguments, a responder that answers once, and the handle of
// the application the command may reach.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command.hpp"

namespace vls {

struct Call {
    std::string name;
    nlohmann::json args;
    Responder respond;
    AppHandle app;
};

struct CommandEntry {
    std::string_view name;
    CommandBody body;
    bool asynchronous;
    // Set for the asynchronous commands that own a job state; they then
    // start on the calling thread, and `body` is not used by the dispatcher.
    CommandStart start = nullptr;
    // Set for a synchronous command that answers later from a thread of
    // the application's (save_project); `body` is then not used.
    CommandHandOff hand_off = nullptr;
};

// The table entry of exactly `name` (bytes, case-sensitive), or null.
const CommandEntry* find_command(std::string_view name);

// False when the name is outside the table: the call is dropped unanswered
// and the caller answers "Command {name} not found". Otherwise the call is
// answered exactly once: before this returns for a synchronous command, from
// a task of its own for an asynchronous one, from the thread it was handed
// to for a hand-off command.
bool dispatch_command(Call call);

// Runs `call` with the body of `entry` (synchronously or in a task, as the
// entry says) and answers it exactly once, even when the body throws or no
// task can be started. `dispatch_command` is the table lookup plus this.
void run_command(const CommandEntry& entry, Call call);

// Runs `work` as a task of `runtime` and answers its reply through `respond`
// exactly once: what `work` throws answers "command {name} failed
// unexpectedly", and a task that cannot start answers "could not start a task
// for command {name}".
void answer_from_task(JobRuntime& runtime, std::string_view name, std::function<Reply()> work, Responder respond);

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

}  // namespace vls
