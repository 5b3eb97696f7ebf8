/*
 * POSIX forms of the platform rules: '/'-joined paths, environment values checked as UTF-8, the
 * temporary folder, the executable path read from /proc/self/exe, system error wording and moving
 * descriptors off the standard streams.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace vls::platform {

std::string_view executable_suffix() { return ""; }

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    // An absolute name replaces dir, so joining "/a" and "/b" gives "/b".
    if (!name.empty() && name.front() == '/') return std::string(name);
    std::string joined(dir);
    if (joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return decode_utf8_strict(value);
}

std::string temp_folder() {
    if (const auto dir = env_text("TMPDIR"); dir && !dir->empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(*dir, ec)) return *dir;
    }
    return "/tmp";
}

std::optional<std::string> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path.string();
}

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

int clear_of_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free number at or above 3, so the copy cannot land on 0, 1
    // or 2.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may change errno, so the fcntl error is kept and restored afterwards.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace vls::platform
