/*
 * Handlers for three media commands. Each one reads its arguments through CallArgs and answers
 * with a failure at the first missing or invalid argument. It then awaits one job on app.runtime's
 * blocking pool and turns the job's result into its reply. Arguments are moved into the job's
 * lambda before it runs.
 */
#include "media/commands.hpp"

#include "core/args.hpp"
#include "media/frame.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"

namespace vls {

Reply probe_video_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("probe_video", args);
    auto video = call.string("video");
    if (!video) return Reply::failure(video.message());

    // The tool is looked up here, in the task, before the job starts.
    std::string ffprobe = resolve_tool("ffprobe", "FFPROBE_PATH");
    const Result<VideoInfo> info = app.runtime.run_blocking(
        [ffprobe = std::move(ffprobe), video = std::move(*video)]() { return probe_media(ffprobe, video); });
    // A probe error becomes the failure message. On success, the VideoInfo is sent as JSON.
    if (!info) return Reply::failure(info.message());
    return Reply::success(video_info_json(*info));
}

Reply extract_frame_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("extract_frame", args);
    auto source = call.string("source");
    if (!source) return Reply::failure(source.message());
    const auto time = call.number("time");
    if (!time) return Reply::failure(time.message());
    auto out = call.string("out");
    if (!out) return Reply::failure(out.message());

    // time is a plain number captured by value; the strings are moved in.
    const Status done = app.runtime.run_blocking(
        [source = std::move(*source), time = *time, out = std::move(*out)]() {
            return extract_frame_job(source, time, out);
        });
    // to_reply turns the job's Status into a failure or a null answer.
    return to_reply(done);
}

Reply extract_template_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("extract_template", args);
    auto source = call.string("source");
    if (!source) return Reply::failure(source.message());
    const auto time = call.number("time");
    if (!time) return Reply::failure(time.message());
    // roi is required and parsed by read_roi, so a malformed roi fails here, before any tool runs.
    const auto roi = call.required("roi", read_roi);
    if (!roi) return Reply::failure(roi.message());
    auto out = call.string("out");
    if (!out) return Reply::failure(out.message());

    const Status done = app.runtime.run_blocking(
        [source = std::move(*source), time = *time, roi = *roi, out = std::move(*out)]() {
            return extract_template_job(source, time, roi, out);
        });
    return to_reply(done);
}

}  // namespace vls
