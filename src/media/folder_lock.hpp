#pragma once
// One job at a time in a folder: a lock that a second taker, in this
// process or another, is refused instead of waiting for.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vls {

class FolderLock {
public:
    // Takes the lock of the existing `folder` (held on the file ".render.lock"
    // in it, which stays); nullopt while another holder has it. Fails with
    // the system's text when the lock file cannot be opened or locked. The
    // system drops the lock with its holder, also when the process dies.
    static Result<std::optional<FolderLock>> try_take(const std::string& folder);

    FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // The descriptor that holds the lock. A child that is handed it keeps
    // the lock taken until it has ended too, even when this process has not.
    int fd() const { return fd_; }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vls
