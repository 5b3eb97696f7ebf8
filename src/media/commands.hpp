#pragma once
// The media commands as the dispatcher calls them. Each is an asynchronous
// body: it runs inside a command task, decodes its arguments first (a refusal
// ends the call before any tool runs), then awaits its one job on the
// runtime's blocking pool and answers once.
#include <nlohmann/json.hpp>

#include "core/command.hpp"

namespace vls {

// `video` (string). Answers the probed file's VideoInfo as a JSON object.
Reply probe_video_command(const nlohmann::json& args, AppHandle& app);

// `source` (string), `time` (number), `out` (string). Answers null.
Reply extract_frame_command(const nlohmann::json& args, AppHandle& app);

// `source` (string), `time` (number), `roi` (Roi), `out` (string). Answers null.
Reply extract_template_command(const nlohmann::json& args, AppHandle& app);

// `source` (string), `out` (string), `height` (optional u32, 1080 when absent
// or null). Writes the editing proxy; answers null. A newer call cancels this
// one, as does cancel_proxy. `start_make_proxy` reads the arguments and
// installs the job's flag on the calling thread and answers the encode still
// to run; the command is both steps on the calling thread.
Result<CommandJob> start_make_proxy(const nlohmann::json& args, AppHandle& app);
Reply make_proxy_command(const nlohmann::json& args, AppHandle& app);

// `source` (string), `clips` (list of ClipArg), `out` (string), `preset`
// (string), `encoder` (optional string, "libx264" when absent or null),
// `tmpDir` (string), `transition` (string), `transitionDur` (number). Renders
// the montage into `out`; answers null.
Reply render_montage_command(const nlohmann::json& args, AppHandle& app);

}  // namespace vls
