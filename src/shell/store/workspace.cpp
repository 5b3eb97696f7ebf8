#include "shell/store/workspace.hpp"

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "shell/store/file_io.hpp"
#include "core/save_queue.hpp"

namespace vls::store {

std::optional<std::string> home_folder() {
    if (auto profile = platform::env_text("USERPROFILE")) return profile;
    return platform::env_text("HOME");
}

Result<std::string> prepare_workspace() {
    const auto home = home_folder();
    if (!home) return make_error("could not determine home directory");
    const std::string workspace = platform::join_path(platform::join_path(*home, "Desktop"), "VorlaneStudio");
    if (Status created = create_dir_all(workspace); !created) return created.error();
    return workspace;
}

std::string project_file(const std::string& dir) { return platform::join_path(dir, "project.json"); }

Status save_project(const std::string& dir, const std::string& json) {
    return write_file_replacing(project_file(dir), json);
}

std::optional<std::string> load_project(const std::string& dir) {
    auto bytes = read_whole_file(project_file(dir));
    if (!bytes) return std::nullopt;
    return decode_utf8_strict(*bytes);
}

bool path_exists(const std::string& path) { return path_has_metadata(path); }

}  // namespace vls::store

namespace vls {

Reply prepare_workspace_command(const nlohmann::json&, AppHandle&) {
    auto path = store::prepare_workspace();
    if (!path) return Reply::failure(path.message());
    return Reply::success(json_quote(*path));
}

// The interface saves after every change, down to each step of a slider, and
// a synced write can take tens of milliseconds on a busy disk: the write
// goes to the save queue's thread, and the call is answered once the text
// (or a newer one) is on disk, with the write's true outcome.
void save_project_command(const nlohmann::json& args, AppHandle& app, Responder respond) {
    const CallArgs call("save_project", args);
    auto dir = call.string("dir");
    if (!dir) return respond(Reply::failure(dir.message()));
    auto json = call.string("json");
    if (!json) return respond(Reply::failure(json.message()));
    const std::string file = store::project_file(*dir);
    if (!app.saves) return respond(to_reply(store::save_project(*dir, *json)));
    app.saves->save(file, std::move(*json),
                    [respond = std::move(respond)](const Status& outcome) { respond(to_reply(outcome)); });
}

Reply load_project_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("load_project", args);
    auto dir = call.string("dir");
    if (!dir) return Reply::failure(dir.message());
    // A save given before this load is on disk before the file is read.
    if (app.saves) app.saves->wait_for(store::project_file(*dir));
    auto text = store::load_project(*dir);
    if (!text) return Reply::null();
    return Reply::success(json_quote(*text));
}

Reply path_exists_command(const nlohmann::json& args, AppHandle&) {
    const CallArgs call("path_exists", args);
    auto path = call.string("path");
    if (!path) return Reply::failure(path.message());
    return Reply::success(store::path_exists(*path) ? "true" : "false");
}

}  // namespace vls
