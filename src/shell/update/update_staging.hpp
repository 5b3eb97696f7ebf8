#pragma once
// The private folders that downloads wait in between their download and
// their install. Each is locked by its updater for as long as it exists, so
// that a later start can tell the folders of a killed or crashed process
// (unlocked) from those of a running one (locked) and remove only the former.
#include <string>

#include "core/result.hpp"

namespace vls::update {

class StagingFolder {
public:
    // Makes a fresh folder that only this user can enter, under `parent`
    // (empty: the system's temporary folder), and locks it.
    static Result<StagingFolder> make(const std::string& parent);

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&& other) noexcept;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    // Removes the folder with everything in it, then lets go of the lock.
    ~StagingFolder();

    const std::string& path() const { return path_; }

private:
    StagingFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
    void release();

    std::string path_;
    int lock_ = -1;
};

// Removes the download folders under `parent` (empty: the system's temporary
// folder) that no living updater holds. For start-up; failures are ignored,
// the next start tries again.
void remove_abandoned_downloads(const std::string& parent = "");

}  // namespace vls::update
