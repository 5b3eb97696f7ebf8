#pragma once
// The asynchronous runtime: detached command tasks, and the blocking pool on
// which each task runs its one job. Every thread it starts is joined by the
// time the runtime is destroyed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "core/result.hpp"

namespace vls {

class JobRuntime {
public:
    JobRuntime() = default;
    JobRuntime(const JobRuntime&) = delete;
    JobRuntime& operator=(const JobRuntime&) = delete;
    ~JobRuntime();

    // Starts `task` on a thread of its own and returns at once. Returns false
    // when no thread could be started (the task has not run).
    bool spawn(std::function<void()> task);

    // Runs `job` on a blocking-pool thread and waits for it. A job that throws
    // fails with the runtime's text, which names the job by its number.
    template <class Job>
    auto run_blocking(Job&& job) -> std::invoke_result_t<Job> {
        using R = std::invoke_result_t<Job>;
        std::optional<R> outcome;
        std::string failure;
        const std::uint64_t id = next_id_.fetch_add(1) + 1;
        auto body = [&]() {
            try {
                outcome.emplace(job());
            } catch (const std::exception& e) {
                failure = panic_text(id, e.what());
            } catch (...) {
                failure = panic_text(id, nullptr);
            }
        };
        try {
            std::thread worker(body);
            worker.join();
        } catch (const std::system_error& e) {
            return R(make_error(std::string("failed to start a job thread: ") + e.what()));
        }
        if (outcome) return std::move(*outcome);
        return R(make_error(failure));
    }

    // Blocks until every spawned task has finished.
    void wait_idle();

    static std::string panic_text(std::uint64_t id, const char* message);

private:
    void reap_finished();

    std::atomic<std::uint64_t> next_id_{0};
    std::mutex mutex_;
    std::condition_variable idle_;
    struct Task {
        std::thread thread;
        bool finished = false;
    };
    std::list<Task> tasks_;
};

}  // namespace vls
