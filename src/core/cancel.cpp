#include "core/cancel.hpp"

namespace vls {

CancelFlag JobState::install_cancel_flag() {
    CancelFlag fresh;
    auto installed = std::make_shared<CancelFlag>(fresh);
    std::shared_ptr<CancelFlag> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(current_);
        if (previous) previous->set();
        current_ = std::move(installed);
    }
    return fresh;
}

void JobState::release_cancel_flag(const CancelFlag& own) {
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
