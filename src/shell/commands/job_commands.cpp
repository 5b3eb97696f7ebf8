/*
 * Each cancel command asks its job kind's state to cancel and answers null without waiting.
 */
#include "shell/commands/job_commands.hpp"

namespace vls {

Reply cancel_scan_command(const nlohmann::json&, AppHandle& app) {
    app.scan_state.cancel();
    return Reply::null();
}

Reply cancel_proxy_command(const nlohmann::json&, AppHandle& app) {
    app.proxy_state.cancel();
    return Reply::null();
}

}  // namespace vls
