#pragma once
// A file that a tool writes is either whole or not there: the tool writes a
// temporary beside the target, and only a result that has been checked
// replaces the target. A failed, cancelled or killed run leaves the target
// as it was (an earlier montage, the working proxy).
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/temp_file.hpp"

namespace vls {

// The extension of the file name in `path` (".mp4"), by which ffmpeg picks
// the format; empty when the name has none.
std::string path_extension(std::string_view path);

class OutputFile {
public:
    // A new empty temporary beside the target of `path` with the same
    // extension, as TempFile::create_beside makes it: refused at once when
    // the target is a folder or any other file than a regular one.
    static Result<OutputFile> beside(const std::string& path, std::string_view extension);
    static Result<OutputFile> beside(const std::string& path) { return beside(path, path_extension(path)); }

    // What the tool is told to write.
    const std::string& path() const { return temp_.path(); }
    // The file that commit() replaces.
    const std::string& target() const { return temp_.target(); }

    // Flushes the written file to disk and renames it over the target.
    Status commit() { return temp_.commit(); }

private:
    explicit OutputFile(TempFile temp) : temp_(std::move(temp)) {}

    TempFile temp_;
};

}  // namespace vls
