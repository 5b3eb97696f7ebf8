/*
 * Spawned tasks live as list entries of a thread and a finished flag guarded by mutex_; each
 * thread sets its flag under the lock and wakes idle_. spawn reaps finished entries first, and
 * destruction waits for every task before joining them.
 */
#include "core/runtime.hpp"

#include "core/json_writer.hpp"

namespace vls {

JobRuntime::~JobRuntime() {
    wait_idle();
    reap_finished();
}

bool JobRuntime::spawn(std::function<void()> task) {
    reap_finished();
    std::lock_guard lock(mutex_);
    tasks_.emplace_back();
    // std::list iterators survive insertions and splices of other entries, so the thread can hold
    // slot until it marks it finished.
    auto slot = std::prev(tasks_.end());
    try {
        slot->thread = std::thread([this, slot, task = std::move(task)]() {
            try {
                task();
            } catch (...) {
                // A task answers its own call; nothing may escape the thread.
            }
            std::lock_guard done(mutex_);
            slot->finished = true;
            idle_.notify_all();
        });
    } catch (const std::system_error&) {
        tasks_.erase(slot);
        return false;
    }
    return true;
}

void JobRuntime::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] {
        for (const auto& t : tasks_)
            if (!t.finished) return false;
        return true;
    });
}

void JobRuntime::reap_finished() {
    std::list<Task> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            auto next = std::next(it);
            if (it->finished) done.splice(done.end(), tasks_, it);
            it = next;
        }
    }
    // Joining happens after the lock is released; setting the flag is the thread's last guarded
    // step, so join only waits for it to exit.
    for (auto& t : done)
        if (t.thread.joinable()) t.thread.join();
}

std::string JobRuntime::panic_text(std::uint64_t id, const char* message) {
    std::string text = "task " + std::to_string(id) + " panicked";
    if (message) text += std::string(" with message ") + json_quote(message);
    return text;
}

}  // namespace vls
