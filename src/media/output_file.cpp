#include "media/output_file.hpp"

#include <filesystem>
#include <system_error>

namespace vls {

std::string path_extension(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string output_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path target = path;
    // The system's own bound on a chain of links; a loop ends there and the
    // write then fails at the rename.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) break;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.string();
}

Result<OutputFile> OutputFile::beside(const std::string& path, std::string_view extension) {
    std::string target = output_target(path);
    remove_abandoned_temporaries(target);
    auto temp = TempFile::create_beside(target, extension);
    if (!temp) return temp.error();
    // The tool opens the file by its name; our descriptor is not needed.
    if (Status closed = temp->close(); !closed) return closed.error();
    return OutputFile(std::move(*temp), std::move(target));
}

}  // namespace vls
