#include "shell/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/platform.hpp"

namespace vls::shell {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

// Closes a descriptor when the scope ends, unless released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (a deferred write error).
    int close_now() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file beside `target`, created exclusively with the mode that a
// fresh file of the target would get.
Result<int> open_temporary(const std::string& target, std::string& temp_path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = folder_of(target) + "." + name_of(target) + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads `fd` to its end, handing each chunk to `take`; stops at the first
// failure, of the read or of `take`.
template <class Take>
Status read_to_end(int fd, Take&& take) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return {};
        if (Status taken = take(std::string_view(buf, static_cast<std::size_t>(n))); !taken) return taken;
    }
}

// Writes what `fill` produces into a temporary file and renames it over
// `target`. The temporary file is removed whenever something fails.
template <class Fill>
Status replace_file(const std::string& path, Fill&& fill) {
    // Replacing a symbolic link would cut it; write where it points instead,
    // as an in-place write would.
    std::string target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }

    // A file that cannot be replaced (a folder of that name) fails as a plain
    // write would, before anything is created.
    struct stat existing {};
    const bool target_exists = ::stat(target.c_str(), &existing) == 0;
    if (target_exists && S_ISDIR(existing.st_mode)) return os_error(EISDIR);

    std::string temp_path;
    auto opened = open_temporary(target, temp_path);
    if (!opened) return opened.error();
    Fd fd(*opened);
    const auto fail = [&](Error e) -> Status {
        ::unlink(temp_path.c_str());
        return e;
    };
    // Keep the permissions that the replaced file had (a copy may set its own).
    if (target_exists) (void)::fchmod(fd.get(), existing.st_mode & 07777);
    if (Status filled = fill(fd.get()); !filled) return fail(filled.error());
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (fd.close_now() != 0) return fail(os_error(errno));
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    return {};
}

}  // namespace

Status create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const auto slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            if (Status up = create_dir_all(parent.substr(0, slash)); !up) return up;
            if (::mkdir(path.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(err);
}

Status write_file_replacing(const std::string& path, std::string_view bytes) {
    return replace_file(path, [&](int fd) { return write_all(fd, bytes); });
}

Status copy_file_replacing(const std::string& from, const std::string& to) {
    const int src_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src_fd < 0) return os_error(errno);
    Fd src(src_fd);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    // Reading the whole source into the temporary file before the rename is
    // what makes copying a file onto itself harmless.
    return replace_file(to, [&](int dst) -> Status {
        if (Status copied = read_to_end(src.get(), [&](std::string_view chunk) { return write_all(dst, chunk); });
            !copied)
            return copied;
        (void)::fchmod(dst, st.st_mode & 07777);
        return {};
    });
}

Result<std::string> read_whole_file(const std::string& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return os_error(errno);
    Fd fd(raw);
    std::string bytes;
    const Status read = read_to_end(fd.get(), [&](std::string_view chunk) -> Status {
        bytes.append(chunk);
        return {};
    });
    if (!read) return read.error();
    return bytes;
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return os_error(errno);
    return {};
}

bool path_has_metadata(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace vls::shell
