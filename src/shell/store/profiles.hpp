#pragma once
// Named calibration profiles: {dir}/profiles/index.json holds the list, and
// each profile's name template is copied beside it as a PNG.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/result.hpp"

namespace vls::store {

// File stem of a profile's template copy: letters, numbers (any script) and
// "-" stay, everything else becomes "_", outer underscores are trimmed, and
// an empty result is "profile".
std::string profile_file_stem(std::string_view name);

// The list in {profiles_dir}/index.json; anything unreadable is an empty list.
nlohmann::json read_profiles_index(const std::string& profiles_dir);

// Each answers the pretty index text that was written.
Result<std::string> save_profile(const std::string& dir, const std::string& name, const std::string& json,
                                 const std::string& template_src);
Result<std::string> delete_profile(const std::string& dir, const std::string& name);

// The compact list text; never fails.
std::string list_profiles(const std::string& dir);

}  // namespace vls::store

namespace vls {

Reply save_profile_command(const nlohmann::json& args, AppHandle& app);
Reply list_profiles_command(const nlohmann::json& args, AppHandle& app);
Reply delete_profile_command(const nlohmann::json& args, AppHandle& app);

}  // namespace vls
