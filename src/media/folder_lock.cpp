#include "media/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.hpp"

namespace vls {

Result<std::optional<FolderLock>> FolderLock::try_take(const std::string& folder) {
    const std::string path = platform::join_path(folder, ".render.lock");
    // Tools that hold the lock keep this descriptor beside their standard streams.
    const int fd = platform::clear_of_standard_streams(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd < 0) return make_error(platform::os_error_text(errno));
    // flock belongs to the open file, so two takers in one process exclude
    // each other as two processes do.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FolderLock>();
        return make_error(platform::os_error_text(error));
    }
    return std::optional<FolderLock>(FolderLock(fd));
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vls
