/*
 * Finds command-line tools and runs them, collecting everything they print. Both run_tool
 * overloads convert their arguments to process::Args and pass through one helper, which turns a
 * run that never started into the spawn-failure text and otherwise returns how it ended with both
 * outputs whole. The argument helpers put the common ffmpeg options first and guard paths that
 * begin with '-'. require_regular_file screens an input with stat before any tool reads it.
 */
#include "media/tools.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/platform.hpp"
#include "core/text.hpp"

namespace vls {
namespace {

// A started run is returned even when it exits with an error status; only a run that never started
// becomes an error here.
Result<ToolOutput> run_tool_with(std::string_view command_path, const process::Args& args,
                                 std::span<const int> kept_open) {
    process::Collected run = process::run_collecting(command_path, args, kept_open);
    if (!run.end.ran()) return make_error(spawn_failure_text(command_path, run.end.code));
    return ToolOutput{run.end, std::move(run.out), std::move(run.err)};
}

}  // namespace

std::string resolve_tool(std::string_view program, const char* env_var) {
    // An environment value, when present, is taken exactly as held, so it wins over every other
    // place.
    if (auto value = platform::env_text(env_var)) return *value;

    const std::string file_name = std::string(program) + std::string(platform::executable_suffix());
    if (auto exe = platform::executable_path()) {
        const std::filesystem::path parent = std::filesystem::path(*exe).parent_path();
        // An executable path with no folder part skips the side-by-side lookup and falls through
        // to the bare name.
        if (!parent.empty()) {
            const std::string candidate = platform::join_path(parent.string(), file_name);
            std::error_code ec;
            // Anything at all counts as present (links followed); a folder
            // there then fails when it is started, which is reported there.
            if (std::filesystem::exists(std::filesystem::status(candidate, ec)) && !ec)
                return decode_utf8_lenient(candidate);
        }
    }
    // The bare name, such as "ffmpeg", is left for the system's program search when the tool is
    // started.
    return std::string(program);
}

std::string spawn_failure_text(std::string_view command_path, int os_error) {
    return "Failed to spawn \"" + std::string(command_path) + "\": " + platform::os_error_text(os_error);
}

std::string path_argument(std::string_view path) {
    // For example, "-h.png" becomes "./-h.png", which names the same file but can no longer be
    // read as an option.
    if (path.starts_with('-')) return "./" + std::string(path);
    return std::string(path);
}

Result<ToolOutput> run_tool(std::string_view command_path, std::span<const std::string> args,
                            std::span<const int> kept_open) {
    return run_tool_with(command_path, process::Args(args), kept_open);
}

Result<ToolOutput> run_tool(std::string_view command_path, std::initializer_list<std::string_view> args,
                            std::span<const int> kept_open) {
    return run_tool_with(command_path, process::Args(args), kept_open);
}

std::vector<std::string> ffmpeg_args(std::initializer_list<std::string_view> rest) {
    // These three come first, so the ffmpeg options that follow cannot be mistaken for values of
    // theirs.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    args.reserve(args.size() + rest.size());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

Status require_regular_file(std::string_view path) {
    struct stat st {};
    // stat, not open: opening a pipe for reading would wait for a writer.
    if (::stat(std::string(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    // Reached only when stat succeeds on something that is not a regular file.
    return make_error(std::string(path) + " is not a regular file");
}

}  // namespace vls
