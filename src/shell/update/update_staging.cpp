#include "shell/update/update_staging.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/platform.hpp"

namespace vls::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrefix = "vorlanestudio-update-";

fs::path parent_folder(const std::string& parent) {
    if (!parent.empty()) return fs::path(parent);
    return fs::path(platform::temp_folder());
}

// The folder itself, opened for its lock only; never a link to elsewhere.
int open_folder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

Result<StagingFolder> StagingFolder::make(const std::string& parent) {
    const fs::path base = parent_folder(parent);
    std::string pattern = (base / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return make_error("cannot create a folder for the download: " + platform::os_error_text(errno));
    // Between mkdtemp and the lock a starting process could take the folder
    // for abandoned and remove it; the download then fails with a worded
    // error and nothing is installed.
    const int lock = open_folder(pattern);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (lock >= 0) ::close(lock);
        std::error_code ec;
        fs::remove_all(pattern, ec);
        return make_error("cannot lock the folder for the download: " + platform::os_error_text(code));
    }
    return StagingFolder(std::move(pattern), lock);
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
    other.path_.clear();
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

StagingFolder::~StagingFolder() { release(); }

void StagingFolder::release() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
        path_.clear();
    }
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

void remove_abandoned_downloads(const std::string& parent) {
    const fs::path base = parent_folder(parent);
    std::error_code ec;
    fs::directory_iterator entries(base, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kFolderPrefix)) continue;
        const int lock = open_folder(entry.path().string());
        if (lock < 0) continue;
        struct stat st {};
        // Another user's folder in a shared temporary folder is not ours to judge.
        const bool ours = ::fstat(lock, &st) == 0 && st.st_uid == ::getuid();
        if (ours && ::flock(lock, LOCK_EX | LOCK_NB) == 0) fs::remove_all(entry.path(), ec);
        ::close(lock);
    }
}

}  // namespace vls::update
