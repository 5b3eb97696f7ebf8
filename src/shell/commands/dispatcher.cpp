/*
 * Maps a command name to its table entry and answers the call exactly once, along one of three
 * paths. A synchronous body runs on the calling thread. An asynchronous body or started job runs
 * as a task of the job runtime. A hand-off command answers later from a thread it was given.
 * Lookups go through per-length buckets built at compile time from the table, and every path runs
 * the command inside guarded, so a throw becomes a failure reply instead of a lost answer.
 */
#include "shell/commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "core/json_writer.hpp"
#include "shell/commands/job_commands.hpp"
#include "shell/store/profiles.hpp"
#include "shell/store/workspace.hpp"
#include "media/commands.hpp"
#include "detect/detect_command.hpp"

namespace vls {
namespace {

// The static_assert below rejects the build unless every name is 10 to 17 bytes, with at most five
// names of any one length. Length 12 already holds five (detect_kills, cancel_proxy, save_project,
// load_project, save_profile), so another 12-byte name needs kMaxPerLength raised.
constexpr std::array kCommands{
    CommandEntry{"probe_video", probe_video_command, true},
    CommandEntry{"extract_frame", extract_frame_command, true},
    CommandEntry{"extract_template", extract_template_command, true},
    CommandEntry{"make_proxy", make_proxy_command, true, start_make_proxy},
    CommandEntry{"render_montage", render_montage_command, true},
    CommandEntry{"detect_kills", detect::detect_kills_command, true, detect::start_detect_kills},
    CommandEntry{"cancel_scan", cancel_scan_command, false},
    CommandEntry{"cancel_proxy", cancel_proxy_command, false},
    CommandEntry{"prepare_workspace", prepare_workspace_command, false},
    CommandEntry{"save_project", nullptr, false, nullptr, save_project_command},
    CommandEntry{"load_project", load_project_command, false},
    CommandEntry{"path_exists", path_exists_command, false},
    CommandEntry{"save_profile", save_profile_command, false},
    CommandEntry{"list_profiles", list_profiles_command, false},
    CommandEntry{"delete_profile", delete_profile_command, false},
};

// Names of the table are 10 to 17 bytes long; each length has its own short
// list, so a lookup is one length test and a handful of comparisons.
constexpr std::size_t kShortest = 10;
constexpr std::size_t kLongest = 17;
constexpr std::size_t kMaxPerLength = 5;

// The entries of one name length, in table order; only the first count slots are set.
struct Bucket {
    std::array<const CommandEntry*, kMaxPerLength> entries{};
    std::size_t count = 0;
};

// Indexes by length minus kShortest with no check of its own: names_fit, asserted before kBuckets
// is built, keeps both the index and each count in range.
constexpr auto build_buckets() {
    std::array<Bucket, kLongest - kShortest + 1> buckets{};
    for (const auto& entry : kCommands) {
        auto& bucket = buckets[entry.name.size() - kShortest];
        bucket.entries[bucket.count++] = &entry;
    }
    return buckets;
}

constexpr bool names_fit() {
    std::array<std::size_t, kLongest - kShortest + 1> counts{};
    for (const auto& entry : kCommands) {
        if (entry.name.size() < kShortest || entry.name.size() > kLongest) return false;
        if (++counts[entry.name.size() - kShortest] > kMaxPerLength) return false;
    }
    return true;
}
static_assert(names_fit(), "command names must be 10 to 17 bytes, at most five per length");

constexpr auto kBuckets = build_buckets();

// what is null for a throw that is not a std::exception, which gives the text without a colon or
// detail.
std::string failure_text(std::string_view command, const char* what) {
    std::string text = "command " + std::string(command) + " failed unexpectedly";
    if (what) text += std::string(": ") + what;
    return text;
}

// Runs a body and turns anything it throws into a failure answer, so that no
// call is left unanswered.
template <class Body>
Reply guarded(std::string_view name, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Reply::failure(failure_text(name, e.what()));
    } catch (...) {
        return Reply::failure(failure_text(name, nullptr));
    }
}

// Answers exactly once whether the command answers, throws before handing
// its responder on, or throws after.
void hand_off(const CommandEntry& entry, Call call) {
    // The flag is shared because the responder may be copied to another thread and called after
    // this returns; whichever answer comes first is the only one delivered.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Responder once = [answered, respond = std::move(call.respond)](const Reply& reply) {
        if (!answered->exchange(true)) respond(reply);
    };
    // A hand-off that returns normally yields a null reply here and answers nothing itself. Only a
    // throw makes thrown a failure, and that failure goes through once, so it is dropped if the
    // command had already answered.
    const Reply thrown = guarded(entry.name, [&]() {
        entry.hand_off(call.args, call.app, once);
        return Reply::null();
    });
    if (!thrown.ok) once(thrown);
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
    const std::size_t length = name.size();
    if (length < kShortest || length > kLongest) return nullptr;
    const Bucket& bucket = kBuckets[length - kShortest];
    for (std::size_t i = 0; i < bucket.count; ++i)
        if (std::memcmp(bucket.entries[i]->name.data(), name.data(), length) == 0) return bucket.entries[i];
    return nullptr;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_command(Call call) {
    const CommandEntry* entry = find_command(call.name);
    if (!entry) return false;
    run_command(*entry, std::move(call));
    return true;
}

void run_command(const CommandEntry& entry_ref, Call call) {
    const CommandEntry* entry = &entry_ref;
    if (entry->hand_off) {
        hand_off(*entry, std::move(call));
        return;
    }
    if (!entry->asynchronous) {
        // Synchronous: the body runs and the answer is sent before this returns, on the caller's
        // thread.
        const Reply reply = guarded(entry->name, [&]() { return entry->body(call.args, call.app); });
        call.respond(reply);
        return;
    }
    JobRuntime& runtime = call.app.runtime;
    Responder respond = std::move(call.respond);
    if (entry->start) {
        CommandJob job;
        // The start runs on the calling thread. A failed Result or a throw leaves job empty, and
        // refusal then holds the message that is answered.
        const Reply refusal = guarded(entry->name, [&]() {
            Result<CommandJob> started = entry->start(call.args, call.app);
            if (!started) return Reply::failure(started.message());
            job = std::move(*started);
            return Reply::null();
        });
        if (!job) {
            respond(refusal);
            return;
        }
        answer_from_task(runtime, entry->name, std::move(job), std::move(respond));
        return;
    }
    // The call moves into shared ownership so that its args and app outlive this function for as
    // long as the task runs.
    auto owned = std::make_shared<Call>(std::move(call));
    answer_from_task(runtime, entry->name, [owned, body = entry->body]() { return body(owned->args, owned->app); },
                     std::move(respond));
}

void answer_from_task(JobRuntime& runtime, std::string_view name, std::function<Reply()> work, Responder respond) {
    // Shared so that the spawned task and the fallback answer below reach the same responder.
    auto respond_once = std::make_shared<Responder>(std::move(respond));
    bool spawned = false;
    try {
        // The task keeps its own copy of the name, because the view it was given may not live as
        // long as the task.
        spawned = runtime.spawn([respond_once, name = std::string(name), work = std::move(work)]() {
            (*respond_once)(guarded(name, work));
        });
    } catch (...) {
        // A spawn that throws counts as not started, so the call still gets the "could not start a
        // task" answer.
        spawned = false;
    }
    if (!spawned) (*respond_once)(Reply::failure("could not start a task for command " + std::string(name)));
}

}  // namespace vls
