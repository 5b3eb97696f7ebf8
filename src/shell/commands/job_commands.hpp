#pragma once
// The two cancel commands: they set the installed flag of their job kind and
// return at once; the job notices the flag on its own.
#include <nlohmann/json.hpp>

#include "core/command.hpp"

namespace vls {

Reply cancel_scan_command(const nlohmann::json& args, AppHandle& app);
Reply cancel_proxy_command(const nlohmann::json& args, AppHandle& app);

}  // namespace vls
