#include "media/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform.hpp"
#include "media/tools.hpp"

namespace vls {
namespace {

// Whether the two paths reach one file.
bool name_one_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

}  // namespace

std::string path_extension(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

Result<OutputFile> OutputFile::beside(const std::string& path, std::string_view extension) {
    auto temp = TempFile::create_beside(path, extension);
    if (!temp) return temp.error();
    // The tool opens the file by its name; our descriptor is not needed.
    if (Status closed = temp->close(); !closed) return closed.error();
    if (path_argument(temp->path()).size() <= LONGEST_WHOLE_TOOL_PATH) {
        std::string whole = temp->path();
        return OutputFile(std::move(*temp), std::move(whole), -1);
    }
    // A name a few hundred bytes long at most, whatever the folder's path:
    // the tool reaches the folder through a descriptor it inherits.
    // Its number is part of the path, so it must not be one of the numbers
    // that the tool's own standard streams take.
    const std::string folder_path = folder_of(temp->path());
    const int folder = platform::clear_of_standard_streams(
        ::open(folder_path.empty() ? "." : folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder < 0) return make_error(platform::os_error_text(errno));
    std::string through = "/proc/self/fd/" + std::to_string(folder) + "/" + name_of(temp->path());
    // Without /proc the tools could not reach the file by a path short
    // enough; nothing may then write it.
    if (!name_one_file(through, temp->path())) {
        ::close(folder);
        return make_error("its temporary's path is longer than ffmpeg takes (" + std::to_string(temp->path().size()) +
                          " bytes, at most " + std::to_string(LONGEST_WHOLE_TOOL_PATH) + ")");
    }
    return OutputFile(std::move(*temp), std::move(through), folder);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : temp_(std::move(other.temp_)), tool_path_(std::move(other.tool_path_)), folder_(other.folder_) {
    other.folder_ = -1;
}

OutputFile::~OutputFile() {
    if (folder_ >= 0) ::close(folder_);
}

std::vector<int> OutputFile::tool_descriptors(std::span<const int> also) const {
    std::vector<int> fds(also.begin(), also.end());
    if (folder_ >= 0) fds.push_back(folder_);
    return fds;
}

}  // namespace vls
