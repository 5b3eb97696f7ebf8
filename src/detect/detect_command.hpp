#pragma once
// The detect_kills command: reads its four arguments, makes its scan the one
// that runs (a scan still running is asked to stop), runs the scan as one
// blocking job and answers the kill events as a JSON array.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "detect/types.hpp"
#include "media/frame.hpp"

namespace vls::detect {

// The job: finds ffmpeg and ffprobe, scans, and keeps only the events. A
// cancelled scan gives an empty list; a failure gives its own text only.
Result<std::vector<KillEvent>> run_detect_job(const std::string& video, const Roi& roi,
                                              const std::string& template_path, const DetectOpts& opts,
                                              const CancelFlag& cancel, EventSink& events);

// Runs `job` on the blocking pool with `flag` installed in the scan state and
// answers its events as a JSON array or its failure text. The flag is taken
// back out only when the job returned; a job that ended abnormally (it threw,
// or could not be started) is answered with the runtime's text and leaves its
// flag installed until the next scan replaces it.
Reply answer_scan_job(AppHandle& app, const CancelFlag& flag,
                      std::function<Result<std::vector<KillEvent>>()> job);

// Arguments by key, read in this order: video, roi, template, opts. Reads
// them and installs the scan's flag on the calling thread; answers the scan
// still to run, or the refusal.
Result<CommandJob> start_detect_kills(const nlohmann::json& args, AppHandle& app);

// The whole command on the calling thread: start, then the scan.
Reply detect_kills_command(const nlohmann::json& args, AppHandle& app);

}  // namespace vls::detect
