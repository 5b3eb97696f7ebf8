#include "shell/store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/platform.hpp"
#include "core/temp_file.hpp"

namespace vls::store {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a file that the user named for reading, only when it is a regular
// file of at most MAX_READ_BYTES: a FIFO would block the open or the read
// for ever, a device such as /dev/zero would never end, and either would
// hold the UI thread. Its type is checked before the open (opening some
// devices acts on them) and again on the open descriptor, in case the
// path was swapped in between. `opened` receives the open file's status.
Result<int> open_regular_for_reading(const std::string& path, struct stat& opened,
                                     long long max_bytes = MAX_READ_BYTES) {
    const auto check = [max_bytes](const struct stat& st) -> Status {
        if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
        if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
        if (st.st_size > max_bytes) return os_error(EFBIG);
        return {};
    };
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return os_error(errno);
    if (Status fits = check(before); !fits) return fits.error();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status fits = ::fstat(fd, &opened) == 0 ? check(opened) : Status(os_error(errno));
    if (!fits) {
        ::close(fd);
        return fits.error();
    }
    return fd;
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
Status read_to_end(int fd, Take&& take, long long max_bytes = MAX_READ_BYTES) {
    char buf[1 << 16];
    // A file that grows while it is read stops at the same limit.
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return {};
        total += n;
        if (total > max_bytes) return os_error(EFBIG);
        if (Status taken = take(std::string_view(buf, static_cast<std::size_t>(n))); !taken) return taken;
    }
}

// Writes what `fill` produces into a temporary file and renames it over
// `path`'s target (a link is followed and stays, as an in-place write would
// leave it). The temporary file is removed whenever something fails.
template <class Fill>
Status replace_file(const std::string& path, Fill&& fill) {
    auto temp = TempFile::create_beside(path);
    if (!temp) return temp.error();
    // Keep the permissions that the replaced file had (a copy may set its own).
    struct stat existing {};
    if (::stat(temp->target().c_str(), &existing) == 0) (void)::fchmod(temp->fd(), existing.st_mode & 07777);
    if (Status filled = fill(temp->fd()); !filled) return filled;
    return temp->commit();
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
    struct stat st {};
    const auto src_fd = open_regular_for_reading(from, st);
    if (!src_fd) return src_fd.error();
    Fd src(*src_fd);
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

Result<std::string> read_whole_file(const std::string& path, long long max_bytes) {
    struct stat st {};
    const auto raw = open_regular_for_reading(path, st, max_bytes);
    if (!raw) return raw.error();
    Fd fd(*raw);
    std::string bytes;
    const Status read = read_to_end(fd.get(), [&](std::string_view chunk) -> Status {
        bytes.append(chunk);
        return {};
    }, max_bytes);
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

}  // namespace vls::store
