#pragma once
// Finding ffmpeg and ffprobe, and the general-purpose collecting run of one.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media/process.hpp"

namespace vls {

// The command path of a tool: the variable's value when it is set and valid
// Unicode (unchanged, even empty), else the tool beside the running
// executable when something exists there, else the bare program name (found
// on the PATH when it is started). Never fails; reads the environment and the
// file system afresh on every call.
std::string resolve_tool(std::string_view program, const char* env_var);

// What a tool run gave: how it ended and its two outputs, whole. Success is
// an exit status of 0; the caller judges and reads the output itself.
struct ToolOutput {
    process::Outcome end;
    std::string out;
    std::string err;

    bool success() const { return end.success(); }
};

// One collecting run of `command_path`. Fails only when the tool cannot be
// started, read or waited for, with
// "Failed to spawn \"{path}\": {message} (os error {n})". The descriptors in
// `kept_open` stay open in the tool for as long as it runs.
Result<ToolOutput> run_tool(std::string_view command_path, std::span<const std::string> args,
                            std::span<const int> kept_open = {});
Result<ToolOutput> run_tool(std::string_view command_path, std::initializer_list<std::string_view> args,
                            std::span<const int> kept_open = {});

// An ffmpeg argument list: the options that every ffmpeg run of the
// application begins with, then `rest`. Logging is errors only. Keys typed
// at the terminal cannot reach ffmpeg as commands ("q" would end a run with
// success): every tool's standard input is the null device.
std::vector<std::string> ffmpeg_args(std::initializer_list<std::string_view> rest);

// Refuses a path that exists but is not a regular file (a pipe, a device, a
// folder): a tool would wait for ever on a pipe that nobody writes. A path
// that does not exist passes, for the tool to report.
Status require_regular_file(std::string_view path);

// A file path as a tool argument where the tool would otherwise read it as an
// option: ffmpeg and ffprobe take any argument that begins with '-' as one,
// so "-h.png" would print help and end with success. Such a path gets "./"
// before it (the same file); every other path is passed exactly as held.
std::string path_argument(std::string_view path);

// The text above for a system error number.
std::string spawn_failure_text(std::string_view command_path, int os_error);

}  // namespace vls
