#include "core/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "core/platform.hpp"

namespace vls {
namespace {

Error os_error(int code) { return make_error(platform::os_error_text(code)); }

// A temporary's name is "." + stand-in + ".tmp-" + process id + "-" +
// random + extension. The process id has at most 10 digits, the random
// number at most 20, and no output format ffmpeg picks by extension has one
// longer than 16 bytes; the target's own name stands in whole when all of
// that fits NAME_MAX, so every ordinary name keeps a temporary that says
// whose it is.
constexpr std::size_t kMaxExtension = 16;
constexpr std::size_t kMaxPidDigits = 10;
constexpr std::size_t kMaxRandomDigits = 20;
constexpr std::size_t kFixedParts = 1 + 5 + kMaxPidDigits + 1 + kMaxRandomDigits;
constexpr std::size_t kMaxStandIn = NAME_MAX - kFixedParts - kMaxExtension;
constexpr std::size_t kDigestChars = 16;

// FNV-1a: the same digest in every process, so that a later save finds the
// temporaries an earlier one of the same name left.
std::uint64_t name_digest(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// What every temporary of `target` is named with, before the process id.
std::string temporary_prefix(const std::string& target) {
    return "." + name_within(name_of(target), kMaxStandIn) + ".tmp-";
}

bool all_digits(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// True when `rest`, what follows the prefix, is "{pid}-{random}{extension}"
// as create_beside writes it, and nothing else.
bool is_temporary_rest(std::string_view rest, std::string_view extension) {
    if (rest.size() <= extension.size() || !rest.ends_with(extension)) return false;
    rest.remove_suffix(extension.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    return all_digits(rest.substr(0, dash), kMaxPidDigits) && all_digits(rest.substr(dash + 1), kMaxRandomDigits);
}

// The live temporaries of this process, for a close that cannot wait for
// their jobs. Never destroyed: the last jobs may still use it at exit.
struct LiveTemporaries {
    std::mutex mutex;
    std::set<std::string> paths;
    bool closing = false;
};

LiveTemporaries& live_temporaries() {
    static auto* live = new LiveTemporaries();
    return *live;
}

void forget_live(const std::string& path) {
    LiveTemporaries& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path);
}

// What may be put in a name's place: a regular file or nothing. A rename
// over a FIFO or a device node (a link to /dev/null, followed) would replace
// that node for every program on the machine.
Status replaceable(const std::string& named, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? Status() : Status(os_error(errno));
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    // A link still there after output_target is a loop or a chain beyond
    // the system's bound: what it names is unknown.
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    return make_error(named + " is not a regular file");
}

// How one attempt to put the temporary in the target's place ended.
enum class Placing { placed, judge_again };

// Puts `temp` in `target`'s place so that only a regular file or nothing is
// ever replaced, also when something takes the name after it was judged:
// the two are exchanged and what came out is looked at (a regular file is
// removed, anything else goes back, and a link is judged again by its
// caller); a name still free is taken only while it is free. A file system
// that knows neither way gets the plain rename.
Result<Placing> place(const std::string& named, const std::string& temp, const std::string& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat out {};
        const bool looked = ::lstat(temp.c_str(), &out) == 0;
        if (looked && S_ISREG(out.st_mode)) {
            // The replaced file, now under the temporary's name.
            (void)::unlink(temp.c_str());
            return Placing::placed;
        }
        const int why = looked ? 0 : errno;
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            return os_error(errno);
        if (!looked) return os_error(why);
        if (S_ISLNK(out.st_mode)) return Placing::judge_again;
        if (S_ISDIR(out.st_mode)) return os_error(EISDIR);
        return make_error(named + " is not a regular file");
    }
    if (errno == ENOENT) {
        // Nothing at the target (or the temporary is gone, which the next
        // call says): take the name only if it is still free.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return Placing::placed;
        if (errno == EEXIST) return Placing::judge_again;
    }
    if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);
    return Placing::placed;
}

// Flushes the folder's entries, which hold the renamed name.
Status sync_folder(const std::string& target) {
    const std::string folder = folder_of(target);
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    // A file system that cannot flush a folder says EINVAL; nothing more can be done there.
    if (!synced && error != EINVAL) return os_error(error);
    return {};
}

}  // namespace

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string output_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path target = path;
    // The system's own bound on a chain of links; a loop ends there and is
    // refused before anything is written.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) break;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.string();
}

std::string name_within(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::size_t keep = max_bytes - 1 - kDigestChars;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    static const char* hex = "0123456789abcdef";
    std::string digest(kDigestChars, '0');
    std::uint64_t hash = name_digest(name);
    for (std::size_t i = kDigestChars; i-- > 0; hash >>= 4) digest[i] = hex[hash & 15];
    return std::string(name.substr(0, keep)) + "~" + digest;
}

Result<TempFile> TempFile::create_beside(const std::string& named, std::string_view extension) {
    std::string target = output_target(named);
    if (Status fits = replaceable(named, target); !fits) return fits.error();
    const std::string_view kept_extension = extension.substr(0, kMaxExtension);
    remove_abandoned_temporaries(target, kept_extension);
    std::random_device entropy;
    const std::string stem = folder_of(target) + temporary_prefix(target) + std::to_string(::getpid()) + "-";
    LiveTemporaries& live = live_temporaries();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t unique = (std::uint64_t{entropy()} << 32) ^ entropy();
        std::string path = stem + std::to_string(unique) + std::string(kept_extension);
        // Held from the creation to the registration, so that a close
        // either sees this temporary or keeps it from being made.
        std::lock_guard lock(live.mutex);
        if (live.closing) return make_error("the application is closing");
        // 0666 and the umask: the mode a fresh file of the target would get.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return os_error(errno);
        }
        // Another save's clean-up may take the lock of a file this new
        // between its creation and its lock, and then removes it: this one
        // tries another name. A file system without locks keeps its
        // temporaries from every clean-up instead.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat opened {}, named_now {};
        const bool still_named = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named_now) == 0 &&
                                 same_file(opened, named_now);
        if (taken || !still_named) {
            ::close(fd);
            continue;
        }
        // The lock belongs to the open file, not to this descriptor: it
        // lasts while the duplicate stays open, after close() too.
        const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lock_fd < 0) {
            const int why = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return os_error(why);
        }
        live.paths.insert(path);
        TempFile temp(named, std::move(target), std::move(path), fd, lock_fd);
        temp.device_ = opened.st_dev;
        temp.inode_ = opened.st_ino;
        return temp;
    }
    return os_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : named_(std::move(other.named_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      committed_(std::exchange(other.committed_, true)) {}  // the moved-from object owns nothing to remove

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // Removed before the lock goes, so that no clean-up sees it unlocked;
    // and only while the name still holds this file: after a refused
    // exchange that could not be undone it holds what came out.
    if (!committed_) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
        forget_live(path_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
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
    if (committed_) return {};
    // Any descriptor of the file flushes what was written, also by another
    // program through its own.
    const bool synced = ::fsync(fd_ >= 0 ? fd_ : lock_fd_) == 0;
    const int sync_error = errno;
    if (Status closed = close(); !closed) return closed;
    if (!synced) return os_error(sync_error);
    // A long write (a render) leaves time for something else to take the
    // name, a link included: it is judged as it was at the start. A chain
    // of links swapped in faster than this can follow ends as a loop does.
    for (int round = 0; round < 8; ++round) {
        const std::string target = output_target(named_);
        if (Status fits = replaceable(named_, target); !fits) return fits;
        const Result<Placing> placed = place(named_, path_, target);
        if (!placed) return placed.error();
        if (*placed == Placing::judge_again) continue;
        committed_ = true;
        forget_live(path_);
        ::close(std::exchange(lock_fd_, -1));
        // The save is made: a folder that cannot be opened to flush it (one
        // that may be written and entered but not read) leaves the name to
        // the file system's own next flush, which is no reason to answer a
        // failure for a file that is in its place.
        (void)sync_folder(target);
        return {};
    }
    return os_error(ELOOP);
}

void remove_abandoned_temporaries(const std::string& target, std::string_view extension) {
    const std::string prefix = temporary_prefix(target);
    const std::string folder = folder_of(target);
    const std::string_view kept_extension = extension.substr(0, kMaxExtension);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !is_temporary_rest(std::string_view(name).substr(prefix.size()), kept_extension))
            continue;
        const std::string path = folder + name;
        // Non-blocking and without following a link: only a regular file is
        // ever a temporary, and opening anything else must not wait or act.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, named_now {};
        // Its writer holds the lock for its whole life, and the system
        // releases it with the writer's end, however that came.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named_now) == 0 && same_file(opened, named_now))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

void remove_live_temporaries() {
    LiveTemporaries& live = live_temporaries();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const std::string& path : live.paths) ::unlink(path.c_str());
    live.paths.clear();
}

}  // namespace vls
