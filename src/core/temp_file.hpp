#pragma once
// Saves that are whole or absent: the new content goes to a temporary file
// beside the target, named after it, and is renamed over the target only
// once it is complete and on disk. A save that is interrupted (the process
// killed, the machine down) leaves only such a temporary, which the next
// save of the same target removes.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vls {

// The file that writing `path` really replaces: a link at the end of the
// path is followed (to where it points, also when nothing is there yet), so
// that the new file takes the place of the one the link names and the link
// stays, as a write into the link would have it.
std::string output_target(const std::string& path);

// "{path} is not a regular file": the refusal of a pipe, a device or a
// socket where a file is read or replaced.
std::string not_regular_file_text(std::string_view path);

class TempFile {
public:
    // A new empty file beside the target of `path` (see output_target),
    // created exclusively and open for writing, named
    // ".{target's name}.tmp-{process id}-{random}{extension}" (a tool that
    // picks its output format by extension gets the target's). A name too
    // long for that to fit the system's limit on a file name is shortened
    // and marked with a digest of the whole name, so the temporary is still
    // a legal name and still belongs to its target alone.
    // Only a regular file or nothing may be replaced: a target that is a
    // folder fails with the system's text for EISDIR, any other kind of
    // file (a FIFO, a device such as /dev/null, a socket) with
    // not_regular_file_text(path), before anything is created. Temporaries
    // of the target that a process which has ended left are removed first.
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
    // Flushes the content to disk, renames the file over the target (still
    // only a regular file or nothing) and flushes the folder, so that the
    // new name survives a power cut once this has answered.
    Status commit();

private:
    TempFile(std::string named, std::string target, std::string path, int fd)
        : named_(std::move(named)), target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

    std::string named_;  // the path as the caller gave it, for refusals
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Removes the temporaries of `target` that earlier saves left behind: those
// whose process has ended. Saves still running, in this process or
// another, keep theirs. Failures are ignored: a leftover only costs space.
void remove_abandoned_temporaries(const std::string& target);

}  // namespace vls
