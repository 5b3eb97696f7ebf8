/*
 * Backs the page's workspace commands: each *_command reads its named arguments through CallArgs,
 * calls the matching vls::shell function and turns its result into a Reply. A bad argument becomes
 * a failure reply before any file is touched, strings go back JSON-quoted, and a project that
 * cannot be loaded becomes a null reply rather than a failure. A project is stored as the file
 * project.json inside the folder the page names.
 */
#include "shell/workspace.hpp"

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "shell/file_io.hpp"

namespace vls::shell {

// Checks USERPROFILE first and falls back to HOME, so the Windows variable wins when both are set.
std::optional<std::string> home_folder() {
    if (auto profile = platform::env_text("USERPROFILE")) return profile;
    return platform::env_text("HOME");
}

Result<std::string> prepare_workspace() {
    const auto home = home_folder();
    if (!home) return make_error("could not determine home directory");
    // Built as two nested joins, e.g. home /home/u gives /home/u/Desktop/VorlaneStudio.
    const std::string workspace = platform::join_path(platform::join_path(*home, "Desktop"), "VorlaneStudio");
    // A failure to create the folder is passed up as the Result's error, and no path is returned.
    if (Status created = create_dir_all(workspace); !created) return created.error();
    return workspace;
}

Status save_project(const std::string& dir, const std::string& json) {
    return write_file_replacing(platform::join_path(dir, "project.json"), json);
}

std::optional<std::string> load_project(const std::string& dir) {
    auto bytes = read_whole_file(platform::join_path(dir, "project.json"));
    if (!bytes) return std::nullopt;
    return decode_utf8_strict(*bytes);
}

bool path_exists(const std::string& path) { return path_has_metadata(path); }

}  // namespace vls::shell

namespace vls {

Reply prepare_workspace_command(const nlohmann::json&, AppHandle&) {
    auto path = shell::prepare_workspace();
    if (!path) return Reply::failure(path.message());
    return Reply::success(json_quote(*path));
}

Reply save_project_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("save_project", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    auto json = call.string("json");
    if (!json) return Reply::failure(json.message());
    return to_reply(shell::save_project(*dir, *json));
}

Reply load_project_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("load_project", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    auto text = shell::load_project(*dir);
    // An unreadable file or text that fails the strict UTF-8 decode is answered with null, not
    // with a failure.
    if (!text) return Reply::null();
    return Reply::success(json_quote(*text));
}

Reply path_exists_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("path_exists", args);
    auto path = call.string("path");
    if (!path) return Reply::failure(path.message());
    // The body is a bare JSON literal true or false, unlike the quoted strings the other commands
    // return.
    return Reply::success(shell::path_exists(*path) ? "true" : "false");
}

}  // namespace vls
