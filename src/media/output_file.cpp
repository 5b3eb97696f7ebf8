#include "media/output_file.hpp"

namespace vls {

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
    return OutputFile(std::move(*temp));
}

}  // namespace vls
