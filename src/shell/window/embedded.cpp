/*
 * Answers the two file schemes from within the process. find_embedded maps a URL path to an entry
 * of the built-in table, and serve_embedded wraps that entry with type, length and policy headers.
 * serve_asset resolves a local path, checks the resolved file against the asset scope and reads it
 * whole, with open CORS headers. mime_type_for picks the Content-Type for both by file extension.
 */
#include "shell/window/embedded.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace vls::window {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> types = {{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    }};
    // Only the last path segment is examined, so a dot in a folder name such as "/a.b/file" is
    // ignored. A name with no dot, or one that starts with a dot such as ".hidden", gives
    // octet-stream.
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string ext = lower(name.substr(dot + 1));
    for (const auto& [e, type] : types)
        if (e == ext) return type;
    return "application/octet-stream";
}

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
    std::string name = percent_decode(uri_path(path));
    // An empty or root path names index.html. The lookup is an exact, case-sensitive match, walked
    // through the table in order.
    if (name.empty() || name == "/") name = "/index.html";
    for (const auto& f : files)
        if (f.path == name) return &f;
    return nullptr;
}

SchemeAnswer serve_embedded(std::span<const EmbeddedFile> files, std::string_view path, std::string_view policy) {
    const EmbeddedFile* file = find_embedded(files, path);
    // The 404 answer still carries the policy header, and it has no body.
    if (!file) return SchemeAnswer{404, {{"Content-Security-Policy", std::string(policy)}}, {}};
    SchemeAnswer answer;
    answer.status = 200;
    answer.headers = {
        {"Content-Type", std::string(mime_type_for(file->path))},
        {"Content-Security-Policy", std::string(policy)},
        {"Content-Length", std::to_string(file->size)},
    };
    answer.body.assign(file->bytes());
    return answer;
}

SchemeAnswer serve_asset(std::string_view path, const std::vector<store::ScopeEntry>& scope) {
    const std::string local = local_path_from_uri_path(uri_path(path));
    const SchemeAnswer missing{404, {{"Access-Control-Allow-Origin", "*"}}, {}};
    // A NUL inside the path is refused, because system calls would see only the text before it.
    if (local.empty() || local.find('\0') != std::string::npos) return missing;
    if (!std::filesystem::path(local).is_absolute()) return missing;
    // The file is read through its resolved location, the one the scope
    // check judged, not through the links the page named.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(local, ec);
    // canonical fails for a missing file. Directories and other files that are not regular files
    // also get 404.
    if (ec || !std::filesystem::is_regular_file(real, ec)) return missing;
    // The scope is judged on the resolved path. A file that exists outside the scope gets 403, not
    // 404.
    if (!store::in_asset_scope(real, scope)) return SchemeAnswer{403, {{"Access-Control-Allow-Origin", "*"}}, {}};

    std::ifstream in(real, std::ios::binary);
    if (!in) return missing;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // bad() catches a read error partway through, so a file read only in part is not served as if
    // it were whole.
    if (in.bad()) return missing;
    SchemeAnswer answer;
    answer.status = 200;
    answer.body = std::move(bytes).str();
    answer.headers = {
        {"Content-Type", std::string(mime_type_for(local))},
        {"Content-Length", std::to_string(answer.body.size())},
        {"Access-Control-Allow-Origin", "*"},
    };
    return answer;
}

}  // namespace vls::window
