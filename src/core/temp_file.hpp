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

class TempFile {
public:
    // A new empty file beside `target`, created exclusively and open for
    // writing, named ".{target's name}.tmp-{process id}-{random}{extension}"
    // (a tool that picks its output format by extension gets the target's).
    static Result<TempFile> create_beside(const std::string& target, std::string_view extension = "");

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the temporary unless it has become the target.
    ~TempFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Closes the descriptor, so that another program may write the file.
    Status close();
    // Flushes the content to disk and renames the file over the target.
    Status commit();

private:
    TempFile(std::string target, std::string path, int fd) : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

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
