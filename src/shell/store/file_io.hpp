#pragma once
// File operations of the commands, with failures worded as the
// system's message plus " (os error N)".
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vls::store {

// Creates `path` and every missing parent; an existing folder is success.
Status create_dir_all(const std::string& path);

// Replaces the whole content of `path` with `bytes` so that readers only ever
// see the old content or the new: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is renamed over
// `path`, and the folder is flushed too. A link at `path` is followed and
// kept. Only a regular file or nothing is replaced: a folder there fails with
// the system's text for EISDIR and any other kind of file (a FIFO, a device)
// with "{path} is not a regular file", before anything is written. On failure
// the old file is untouched and the temporary is removed; temporaries that an
// interrupted earlier save of `path` left are removed first.
Status write_file_replacing(const std::string& path, std::string_view bytes);

// Copies the file `from` to `to` in the same safe way; `from` and `to` may
// name the same file. `from` is read as read_whole_file reads.
Status copy_file_replacing(const std::string& from, const std::string& to);

// The largest file that the reads below take: far above any project,
// profile list or name template, far below what would exhaust memory.
inline constexpr long long MAX_READ_BYTES = 64LL << 20;

// The whole file's bytes, or the error text. Only a regular file of at most
// MAX_READ_BYTES is read; a folder fails with the system's text for EISDIR,
// any other kind of file (FIFO, device, socket) with that for EINVAL and a
// larger file with that for EFBIG, at once. A caller that reads its own
// files, not the user's, may allow more.
Result<std::string> read_whole_file(const std::string& path, long long max_bytes = MAX_READ_BYTES);

// Removes a file; the outcome is reported but callers may ignore it.
Status remove_file(const std::string& path);

// True when the path's metadata can be read, following symbolic links.
bool path_has_metadata(const std::string& path);

}  // namespace vls::store
