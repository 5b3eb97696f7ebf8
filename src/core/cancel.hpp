#pragma once
// Cancellation of the two long jobs that the interface can stop: the scan and
// the proxy. A job state holds the flag of the newest job of its kind.
#include <atomic>
#include <memory>
#include <mutex>

namespace vls {

// Shared, set-once stop request. Copies share one flag.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void set() const { flag_->store(true, std::memory_order_seq_cst); }
    bool is_set() const { return flag_->load(std::memory_order_seq_cst); }
    bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }
    long holders() const { return flag_.use_count(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class JobState {
public:
    // Cancels the job of this kind still running and installs a new flag.
    CancelFlag install_cancel_flag();
    // Removes `own` only if it is still the installed flag.
    void release_cancel_flag(const CancelFlag& own);
    // Sets the installed flag, if any; it stays installed.
    void cancel();

    bool has_flag() const;
    bool holds(const CancelFlag& flag) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CancelFlag> current_;
};

// Distinct types, so that the two kinds can never be mixed up.
class ScanState : public JobState {};
class ProxyState : public JobState {};

}  // namespace vls
