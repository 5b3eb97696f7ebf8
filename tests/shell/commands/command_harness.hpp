#pragma once
// A headless application for shell tests: job states, a runtime and a sink
// that records events, plus a helper that runs one call to its answer.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "core/save_queue.hpp"
#include "shell/store/file_io.hpp"
#include "support/event_sinks.hpp"

namespace vls::test {

// Counts the answers of one call, so a test can tell "answered once" apart
// from "answered twice" or "never".
struct Answers {
    std::mutex mutex;
    std::vector<Reply> replies;
    std::promise<Reply> first;
    std::shared_future<Reply> first_future = first.get_future().share();

    void take(const Reply& r) {
        std::lock_guard lock(mutex);
        replies.push_back(r);
        if (replies.size() == 1) first.set_value(r);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
    // The first answer, or a failure once waiting is pointless. Generous:
    // real tool runs share the machine with the rest of the suite, and a
    // two-core machine runs them several times slower than here.
    Reply wait_first() const {
        if (first_future.wait_for(std::chrono::seconds(300)) != std::future_status::ready)
            return Reply{false, "\"no answer within 300 s\""};
        return first_future.get();
    }
};

// The application's parts around an event sink of the test's choice.
template <class Sink>
struct BasicHarness {
    Sink sink;
    ScanState scan_state;
    ProxyState proxy_state;
    SaveQueue saves{store::write_file_replacing};
    JobRuntime runtime;  // last, so its tasks end before the states go

    AppHandle app() { return AppHandle{sink, scan_state, proxy_state, runtime, &saves}; }

    Call make_call(const std::string& name, nlohmann::json args, std::shared_ptr<Answers> answers) {
        return Call{name, std::move(args), [answers](const Reply& r) { answers->take(r); }, app()};
    }

    // Dispatches and waits for the answer; nullopt when the name is unknown.
    std::optional<Reply> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto answers = std::make_shared<Answers>();
        if (!dispatch_command(make_call(name, std::move(args), answers))) return std::nullopt;
        Reply reply = answers->wait_first();
        runtime.wait_idle();
        return reply;
    }
};

using Harness = BasicHarness<RecordingSink>;

// Caps the size of files this process may write, so that a write fails
// part-way the way it does on a full disk (with EFBIG instead of ENOSPC).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// Runs the scope in another current folder.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDir() { std::filesystem::current_path(saved_); }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

private:
    std::filesystem::path saved_;
};

// Names in a folder, sorted; shows leftovers such as temporary files.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "ok {json}" or "err {json}", as the headless runner prints an answer.
inline std::string show(const Reply& r) { return (r.ok ? "ok " : "err ") + r.json; }
inline std::string show(const std::optional<Reply>& r) { return r ? show(*r) : "not dispatched"; }

}  // namespace vls::test
