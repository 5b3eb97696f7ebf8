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
    Result<std::vector<KillEvent>> events;
};

}  // namespace

Reply answer_scan_job(AppHandle& app, const CancelFlag& flag,
                      std::function<Result<std::vector<KillEvent>>()> job) {
    Result<DetectJobEnd> ended =
        app.runtime.run_blocking([&job]() -> Result<DetectJobEnd> { return DetectJobEnd{job()}; });
    if (!ended) return Reply::failure(ended.message());
    app.scan_state.release_cancel_flag(flag);

    const Result<std::vector<KillEvent>>& found = ended->events;
    if (!found) return Reply::failure(found.message());
    return Reply::success(write_kill_events(*found));
}

Reply detect_kills_command(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("detect_kills", args);
    auto video = call.string("video");
    if (!video) return Reply::failure(video.message());
    const auto roi = call.required("roi", read_roi);
    if (!roi) return Reply::failure(roi.message());
    auto template_path = call.string("template");
    if (!template_path) return Reply::failure(template_path.message());
    auto opts = call.required("opts", read_detect_opts);
    if (!opts) return Reply::failure(opts.message());

    const CancelFlag flag = app.scan_state.install_cancel_flag();
    EventSink& events = app.events;
    return answer_scan_job(app, flag,
                           [video = std::move(*video), roi = *roi, template_path = std::move(*template_path),
                            opts = std::move(*opts), job_flag = flag, &events]() {
                               return run_detect_job(video, roi, template_path, opts, job_flag, events);
                           });
}

}  // namespace vls::detect
