#include "core/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// A temporary's name is "." + stand-in + ".tmp-" + process id + "-" +
// random + extension. The process id has at most 10 digits, the random
// number at most 20, and no output format ffmpeg picks by extension has one
// longer than 16 bytes; the target's own name stands in whole when all of
// that fits NAME_MAX, so every ordinary name keeps a temporary that says
// whose it is.
constexpr std::size_t kMaxExtension = 16;
constexpr std::size_t kFixedParts = 1 + 5 + 10 + 1 + 20;
constexpr std::size_t kMaxStandIn = NAME_MAX - kFixedParts - kMaxExtension;
constexpr std::size_t kDigestChars = 16;

// FNV-1a: the same digest in every process, so that a later save finds the
// temporaries an earlier one of the same name left.
std::uint64_t name_digest(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The target's name, or for a name too long for that its start (cut before
// a UTF-8 sequence, so the folder lists a readable name) and its digest.
std::string stand_in_name(const std::string& name) {
    if (name.size() <= kMaxStandIn) return name;
    std::size_t keep = kMaxStandIn - 1 - kDigestChars;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    static const char* hex = "0123456789abcdef";
    std::string digest(kDigestChars, '0');
    std::uint64_t hash = name_digest(name);
    for (std::size_t i = kDigestChars; i-- > 0; hash >>= 4) digest[i] = hex[hash & 15];
    return name.substr(0, keep) + "~" + digest;
}

// What every temporary of `target` is named with, before the process id.
std::string temporary_prefix(const std::string& target) { return "." + stand_in_name(name_of(target)) + ".tmp-"; }

bool process_has_ended(std::string_view pid_text) {
    if (pid_text.empty() || pid_text.size() > 9) return false;
    pid_t pid = 0;
    for (char c : pid_text) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A rename puts a new file in the place of whatever the name holds: over a
// FIFO or a device node (a link to /dev/null, followed) it would replace
// that node for every program on the machine. Only a regular file or
// nothing at all may be there.
Status replaceable(const std::string& named, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? Status() : Status(os_error(errno));
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    // A link still there after output_target is a loop or a chain beyond
    // the system's bound: what it names is unknown.
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    return make_error(not_regular_file_text(named));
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

std::string not_regular_file_text(std::string_view path) { return std::string(path) + " is not a regular file"; }

Result<TempFile> TempFile::create_beside(const std::string& named, std::string_view extension) {
    std::string target = output_target(named);
    if (Status fits = replaceable(named, target); !fits) return fits.error();
    remove_abandoned_temporaries(target);
    std::random_device entropy;
    const std::string stem = folder_of(target) + temporary_prefix(target) + std::to_string(::getpid()) + "-";
    const std::string_view kept_extension = extension.substr(0, kMaxExtension);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint64_t unique = (std::uint64_t{entropy()} << 32) ^ entropy();
        std::string path = stem + std::to_string(unique) + std::string(kept_extension);
        // 0666 and the umask: the mode a fresh file of the target would get.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile(named, std::move(target), std::move(path), fd);
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : named_(std::move(other.named_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      committed_(other.committed_) {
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
    // A long write (a render) leaves time for something else to take the
    // target's name.
    if (Status fits = replaceable(named_, target_); !fits) return fits;
    if (::rename(path_.c_str(), target_.c_str()) != 0) return os_error(errno);
    committed_ = true;
    return sync_folder(target_);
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
