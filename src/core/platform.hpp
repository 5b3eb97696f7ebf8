#pragma once
// The operating system's rules that the rest of the code must not spell out
// itself: path joining, the executable suffix, environment lookup and the
// wording of system errors. This file has one implementation per platform.
#include <optional>
#include <string>
#include <string_view>

namespace vls::platform {

// "" here, ".exe" on Windows.
std::string_view executable_suffix();

// `dir` and `name` joined with the platform's separator; no separator is
// doubled and an empty `dir` gives `name` alone.
std::string join_path(std::string_view dir, std::string_view name);

// The variable's value when it is set and valid Unicode text.
std::optional<std::string> env_text(const char* name);

// The folder for temporary files: TMPDIR when it names an existing folder,
// else the system's own (/tmp), the way the C library picks it. Never
// fails: a TMPDIR left pointing at a removed folder must not stop anything
// that only needs somewhere to put a temporary file.
std::string temp_folder();

// Full path of the running executable, when the system can tell it.
std::optional<std::string> executable_path();

// "{message} (os error {code})" for a system error number.
std::string os_error_text(int code);

// A descriptor that a tool is handed (a folder it writes through, a lock it
// holds) or that becomes one of its standard streams, moved above 0, 1 and 2
// when it took one of them, as it does while the application runs with one
// of its own standard streams closed: the tool gets its standard streams in
// those places, and the descriptor would be lost there. Answers the
// descriptor (close-on-exec), or -1 with errno set; the given one is closed
// whenever another number is answered.
int clear_of_standard_streams(int fd);

}  // namespace vls::platform
