#pragma once
// Cancellation of the two long jobs that the interface can stop: the scan and
// the proxy. A job state holds the flag of the newest job of its kind.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vls {

class CancelWatch;

// Shared, set-once stop request. Copies share one flag.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<Shared>()) {}

    // Sets the flag and runs every watch's action on this thread.
    void set() const;
    bool is_set() const { return flag_->set.load(std::memory_order_seq_cst); }
    bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }
    long holders() const { return flag_.use_count(); }

    // Runs `action` once when the flag is set (at once when it already is),
    // for as long as the returned watch lives. A job blocked on a child that
    // prints nothing is reached this way: the action kills the child. The
    // action must be quick; it may run on the thread that cancels.
    [[nodiscard]] CancelWatch on_set(std::function<void()> action) const;

private:
    friend class CancelWatch;
    struct Shared {
        std::atomic<bool> set{false};
        std::mutex mutex;  // guards the watches and the running of their actions
        std::uint64_t next_id = 0;
        std::vector<std::pair<std::uint64_t, std::function<void()>>> watches;
    };
    std::shared_ptr<Shared> flag_;
};

// Ends a watch: once destroyed, its action never runs, and an action that was
// running has finished.
class CancelWatch {
public:
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    ~CancelWatch();

private:
    friend class CancelFlag;
    CancelWatch(std::shared_ptr<CancelFlag::Shared> flag, std::uint64_t id) : flag_(std::move(flag)), id_(id) {}
    std::shared_ptr<CancelFlag::Shared> flag_;
    std::uint64_t id_;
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
