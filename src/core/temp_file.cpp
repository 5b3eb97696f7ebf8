#include "core/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/platform.hpp"

namespace vls {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What every temporary of `target` is named with, before the process id.
std::string temporary_prefix(const std::string& target) { return "." + name_of(target) + ".tmp-"; }

bool process_has_ended(std::string_view pid_text) {
    if (pid_text.empty() || pid_text.size() > 9) return false;
    pid_t pid = 0;
    for (char c : pid_text) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

Result<TempFile> TempFile::create_beside(const std::string& target, std::string_view extension) {
    std::random_device entropy;
    const std::string stem = folder_of(target) + temporary_prefix(target) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t unique = (std::uint64_t{entropy()} << 32) ^ entropy();
        std::string path = stem + std::to_string(unique) + std::string(extension);
        // 0666 and the umask: the mode a fresh file of the target would get.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(target, std::move(path), fd);
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
    other.fd_ = -1;
    other.committed_ = true;  // the moved-from object owns nothing to remove
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

Status TempFile::close() {
    if (fd_ < 0) return {};
    // A deferred write error shows at close.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return os_error(errno);
    return {};
}

Status TempFile::commit() {
    int fd = fd_;
    if (fd < 0) {
        // Written by another program: open it again to flush it.
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return os_error(errno);
    }
    fd_ = -1;
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) return os_error(sync_error);
    if (!closed) return os_error(errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) return os_error(errno);
    committed_ = true;
    return {};
}

void remove_abandoned_temporaries(const std::string& target) {
    const std::string prefix = temporary_prefix(target);
    const std::string folder = folder_of(target);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !process_has_ended(rest.substr(0, dash))) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        ::unlink((folder + name).c_str());
    }
}

}  // namespace vls
