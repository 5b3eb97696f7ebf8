/*
 * Implements set-once stop flags with watches that run when a flag is set, and the job state that
 * keeps only the newest job's flag.
 */
#include "core/cancel.hpp"

#include <algorithm>

namespace vls {

void CancelFlag::set() const {
    std::lock_guard lock(flag_->mutex);
    // The exchange under the mutex lets only the first set run the actions; because they run while
    // the mutex is held, a watch's destructor waits for a running action.
    if (flag_->set.exchange(true, std::memory_order_seq_cst)) return;
    for (const auto& [id, action] : flag_->watches) action();
}

CancelWatch CancelFlag::on_set(std::function<void()> action) const {
    std::lock_guard lock(flag_->mutex);
    const std::uint64_t id = flag_->next_id++;
    // Checking under the same mutex as set means an action is either run here or stored before set
    // walks the list, never missed.
    if (is_set())
        action();
    else
        flag_->watches.emplace_back(id, std::move(action));
    return CancelWatch(flag_, id);
}

CancelWatch::~CancelWatch() {
    std::lock_guard lock(flag_->mutex);
    std::erase_if(flag_->watches, [this](const auto& watch) { return watch.first == id_; });
}

CancelFlag JobState::install_cancel_flag() {
    CancelFlag fresh;
    auto installed = std::make_shared<CancelFlag>(fresh);
    std::shared_ptr<CancelFlag> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(current_);
        // Setting the old flag stops the job it belongs to before the new job takes its place.
        if (previous) previous->set();
        current_ = std::move(installed);
    }
    return fresh;
}

void JobState::release_cancel_flag(const CancelFlag& own) {
    // Declared before the lock, so the last reference is released only after the mutex is
    // unlocked.
    std::shared_ptr<CancelFlag> dropped;
    std::lock_guard lock(mutex_);
    if (current_ && current_->same_as(own)) dropped = std::move(current_);
}

void JobState::cancel() {
    std::lock_guard lock(mutex_);
    if (current_) current_->set();
}

bool JobState::has_flag() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
}

bool JobState::holds(const CancelFlag& flag) const {
    std::lock_guard lock(mutex_);
    return current_ && current_->same_as(flag);
}

}  // namespace vls
