/*
 * Runs the detect_kills command in two stages. start_detect_kills reads the arguments and installs
 * a cancel flag on the calling thread, then returns a CommandJob. That job passes the scan through
 * answer_scan_job onto the runtime's blocking pool. run_detect_job resolves the two tools, calls
 * scan_video and keeps only its events. The same flag is held by the scan state and handed to the
 * scan, so a later scan's install can ask this one to stop.
 */
#include "detect/detect_command.hpp"

#include <utility>

#include "core/args.hpp"
#include "detect/options.hpp"
#include "detect/scan.hpp"
#include "media/tools.hpp"

namespace vls::detect {

Result<std::vector<KillEvent>> run_detect_job(const std::string& video, const Roi& roi,
                                              const std::string& template_path, const DetectOpts& opts,
                                              const CancelFlag& cancel, EventSink& events) {
    // The tools are resolved per job, each by a name and an environment variable handed to
    // resolve_tool.
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    const std::string ffprobe = resolve_tool("ffprobe", "FFPROBE_PATH");
    auto scanned = scan_video(ffmpeg, ffprobe, video, roi, template_path, opts, cancel, events);
    if (!scanned) return scanned.error();
    return std::move(scanned->events);
}

namespace {

// What a job that returned gives back. The runtime's own failure (a job that
// threw, or could not be started) stays apart from it, because only a job
// that returned takes its flag back out of the job state.
struct DetectJobEnd {
    // The job's own result, success or failure, wrapped so it can be told apart from a runtime
    // failure.
    Result<std::vector<KillEvent>> events;
};

}  // namespace

Reply answer_scan_job(AppHandle& app, const CancelFlag& flag,
                      std::function<Result<std::vector<KillEvent>>()> job) {
    // `job` is captured by reference, which holds only because run_blocking is awaited here before
    // returning.
    Result<DetectJobEnd> ended =
        app.runtime.run_blocking([&job]() -> Result<DetectJobEnd> { return DetectJobEnd{job()}; });
    // The flag is not released on this path, so it stays installed until the next scan replaces
    // it.
    if (!ended) return Reply::failure(ended.message());
    // Release comes before the job's result is inspected, so a scan that returned a failure also
    // gives its flag back.
    app.scan_state.release_cancel_flag(flag);

    const Result<std::vector<KillEvent>>& found = ended->events;
    if (!found) return Reply::failure(found.message());
    return Reply::success(write_kill_events(*found));
}

Result<CommandJob> start_detect_kills(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("detect_kills", args);
    auto video = call.string("video");
    if (!video) return video.error();
    const auto roi = call.required("roi", read_roi);
    if (!roi) return roi.error();
    auto template_path = call.string("template");
    if (!template_path) return template_path.error();
    auto opts = call.required("opts", read_detect_opts);
    if (!opts) return opts.error();

    // Installed before the job exists, so a scan already running sees its stop request at once.
    const CancelFlag flag = app.scan_state.install_cancel_flag();
    // Copies the app handle and moves the arguments in. The lambda is mutable because it binds a
    // non-const reference to handle.events.
    return CommandJob([handle = app, flag, video = std::move(*video), roi = *roi,
                       template_path = std::move(*template_path), opts = std::move(*opts)]() mutable {
        EventSink& events = handle.events;
        // The inner lambda refers to the outer lambda's members, which stay alive because
        // answer_scan_job blocks until the job ends.
        return answer_scan_job(handle, flag, [&]() {
            return run_detect_job(video, roi, template_path, opts, flag, events);
        });
    });
}

Reply detect_kills_command(const nlohmann::json& args, AppHandle& app) {
    return run_started(start_detect_kills, args, app);
}

}  // namespace vls::detect
