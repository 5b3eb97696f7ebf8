#pragma once
// Saves that are whole or absent: the new content goes to a temporary file
// beside the target, named after it, and is renamed over the target only
// once it is complete and on disk. A save that is interrupted (the process
// killed, the machine down) leaves only such a temporary, which the next
// save of the same target removes.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vls {

// The file that writing `path` really replaces: a link at the end of the
// path is followed (to where it points, also when nothing is there yet), so
// that the new file takes the place of the one the link names and the link
// stays, as a write into the link would have it.
std::string output_target(const std::string& path);

// The folder part of `path` with its last "/" ("" for a bare name), and
// the name after it.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

// Whether two status records are of one file.
bool same_file(const struct stat& a, const struct stat& b);

// A file name of at most `max_bytes` bytes (more than 17) that stands for
// `name` alone: `name` itself when it fits, else its start (cut before a
// UTF-8 sequence, so that a folder lists a readable name), "~" and a digest
// of the whole name. The same name gives the same result in every process.
std::string name_within(std::string_view name, std::size_t max_bytes);

class TempFile {
public:
    // A new empty file beside the target of `path` (see output_target),
    // created exclusively and open for writing, named
    // ".{target's name}.tmp-{process id}-{random}{extension}" (a tool that
    // picks its output format by extension gets the target's). A name too
    // long for that to fit the system's limit on a file name is shortened
    // with name_within, so the temporary is still a legal name and still
    // belongs to its target alone. The temporary is locked (flock) for as
    // long as this object lives, which tells every other save that its
    // writer is still at work.
    // Only a regular file or nothing may be replaced: a target that is a
    // folder fails with the system's text for EISDIR, any other kind of
    // file (a FIFO, a device such as /dev/null, a socket) with
    // "{path} is not a regular file", before anything is created.
    // Temporaries of the target whose writers are gone are removed first.
    // Once remove_live_temporaries has run, nothing is created any more.
    static Result<TempFile> create_beside(const std::string& path, std::string_view extension = "");

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the temporary unless it has become the target.
    ~TempFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The file that commit() replaces.
    const std::string& target() const { return target_; }

    // Closes the descriptor, so that another program may write the file.
    Status close();
    // Flushes the content to disk and puts the file in the target's place.
    // The path is judged again as at the start (its links followed afresh,
    // still only a regular file or nothing may be replaced), and where the
    // file system can, the file is exchanged with what is there and that
    // is looked at, so that nothing taking the name in the meantime is
    // replaced either. Then the folder is flushed, so that the new name
    // survives a power cut; a folder that cannot be flushed (one that may
    // be written but not read) does not undo a save that has been made.
    Status commit();

private:
    TempFile(std::string named, std::string target, std::string path, int fd, int lock_fd)
        : named_(std::move(named)), target_(std::move(target)), path_(std::move(path)), fd_(fd), lock_fd_(lock_fd) {}

    std::string named_;  // the path as the caller gave it, for refusals
    std::string target_;
    std::string path_;
    int fd_ = -1;
    int lock_fd_ = -1;  // holds the lock until the temporary is gone
    // The file created, so that only it is ever removed by its name.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool committed_ = false;
};

// Removes the temporaries of `target` that earlier saves left behind: names
// of exactly the form that create_beside gives `target` with `extension`,
// whose writer is certainly gone because nothing holds their lock. Saves
// still running keep theirs, in this process or another, in any process-id
// namespace. Failures are ignored: a leftover only costs space.
void remove_abandoned_temporaries(const std::string& target, std::string_view extension = "");

// For a process about to end without waiting for its jobs: removes the
// temporaries of every save of this process still being written, as a
// cancel would, and makes every later create_beside fail.
void remove_live_temporaries();

}  // namespace vls
