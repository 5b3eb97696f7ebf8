#pragma once
// A file that a tool writes is either whole or not there: the tool writes a
// temporary beside the target, and only a result that has been checked
// replaces the target. A failed, cancelled or killed run leaves the target
// as it was (an earlier montage, the working proxy).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/temp_file.hpp"

namespace vls {

// The extension of the file name in `path` (".mp4"), by which ffmpeg picks
// the format; empty when the name has none.
std::string path_extension(std::string_view path);

// The longest output path that ffmpeg takes whole: some of its muxers (the
// image writer of a PNG) copy the name into a buffer of 1024 bytes and cut
// what does not fit, and then write the file that the cut name happens to
// name, ending with success.
inline constexpr std::size_t LONGEST_WHOLE_TOOL_PATH = 1023;

class OutputFile {
public:
    // A new empty temporary beside the target of `path` with the same
    // extension, as TempFile::create_beside makes it: refused at once when
    // the target is a folder or any other file than a regular one.
    static Result<OutputFile> beside(const std::string& path, std::string_view extension);
    static Result<OutputFile> beside(const std::string& path) { return beside(path, path_extension(path)); }

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The temporary itself, for this process and for tools that only read it.
    const std::string& path() const { return temp_.path(); }
    // What a tool that writes the temporary is told: its path, or, when that
    // is longer than LONGEST_WHOLE_TOOL_PATH (as a tool argument),
    // "/proc/self/fd/{n}/{name}", which reaches the same file through a
    // descriptor of its folder that the tool keeps open (tool_descriptors).
    const std::string& tool_path() const { return tool_path_; }
    // The descriptors that a tool writing tool_path() must keep open, after
    // those of `also` (a lock the tool holds too).
    std::vector<int> tool_descriptors(std::span<const int> also = {}) const;
    // The file that commit() replaces.
    const std::string& target() const { return temp_.target(); }

    // Flushes the written file to disk and renames it over the target.
    Status commit() { return temp_.commit(); }

private:
    OutputFile(TempFile temp, std::string tool_path, int folder)
        : temp_(std::move(temp)), tool_path_(std::move(tool_path)), folder_(folder) {}

    TempFile temp_;
    std::string tool_path_;
    int folder_ = -1;  // the temporary's folder, when tool_path() goes through it
};

}  // namespace vls
