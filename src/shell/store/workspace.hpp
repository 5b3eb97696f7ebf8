#pragma once
// The workspace folder and the project file kept in it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/result.hpp"

namespace vls::store {

// The home folder: USERPROFILE, else HOME, each only when set and valid
// Unicode (an empty value counts as set).
std::optional<std::string> home_folder();

// Creates {home}/Desktop/VorlaneStudio and answers its path.
Result<std::string> prepare_workspace();

// {dir}/project.json
std::string project_file(const std::string& dir);

// Replaces {dir}/project.json with `json` exactly; a missing folder fails.
Status save_project(const std::string& dir, const std::string& json);

// The text of {dir}/project.json, or nothing when it cannot be read or is
// not valid UTF-8.
std::optional<std::string> load_project(const std::string& dir);

bool path_exists(const std::string& path);

}  // namespace vls::store

namespace vls {

Reply prepare_workspace_command(const nlohmann::json& args, AppHandle& app);
void save_project_command(const nlohmann::json& args, AppHandle& app, Responder respond);
Reply load_project_command(const nlohmann::json& args, AppHandle& app);
Reply path_exists_command(const nlohmann::json& args, AppHandle& app);

}  // namespace vls
