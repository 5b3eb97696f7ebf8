#pragma once
// The interface's files built into the executable, and the two schemes that
// serve files to the page without touching the command channel: "app" (the
// embedded interface) and "asset" (local images inside the asset scope).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/store/app_config.hpp"
#include "shell/window/stream_scheme.hpp"

namespace vls::window {

// One embedded file under its URL path ("/index.html", "/assets/x-1a2b.js").
struct EmbeddedFile {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The table generated at build time from the interface's dist folder. Only
// the window executable links a definition.
std::span<const EmbeddedFile> embedded_ui_files();

// The MIME type the page expects for a file name, by its extension (without
// regard to case); "application/octet-stream" for anything unknown.
std::string_view mime_type_for(std::string_view path);

// The file a URL path names: "/" means "/index.html", the path is
// percent-decoded, and the query is not part of the name. Null when absent.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// The answer for an "app:" request: 200 with the file, its type and the
// policy header; 404 (still with the policy) when no file has that path.
SchemeAnswer serve_embedded(std::span<const EmbeddedFile> files, std::string_view path, std::string_view policy);

// The answer for an "asset:" request: the path is decoded as for the stream
// scheme; 200 with the whole file and its type when it lies inside the
// scope, 403 when it exists outside, 404 when it cannot be read.
SchemeAnswer serve_asset(std::string_view path, const std::vector<store::ScopeEntry>& scope);

}  // namespace vls::window
