#pragma once
// The two records that cross the detector's boundary: the scan options read
// from a detect_kills call, and the kill events written into its answer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "detect/types.hpp"

namespace vls::detect {

inline constexpr std::size_t DETECT_OPTS_FIELDS = 14;

// The highest `fps` a scan takes. ffmpeg's fps filter repeats frames to reach
// any rate asked of it, so a rate above the recording's own only adds copies
// to scan; recordings (a 240 Hz capture, the fastest gaming displays) stay
// below this, and a rate far beyond it (1e9 from a hand-edited profile) would
// give a scan that never ends.
inline constexpr double MAX_SCAN_FPS = 1000;

// The value under `opts`: an object keyed by field name (unknown keys are
// ignored) or an array in field order (missing trailing fields default).
// A refusal carries the JSON reader's message; pass this to
// `CallArgs::required` to get the call's full refusal text. A `step` of 0 is
// refused here, so the search grid always advances, and so is an `fps` above
// MAX_SCAN_FPS, so the frames to scan stay bounded by the video's length.
Result<DetectOpts> read_detect_opts(const nlohmann::json& value);

// The JSON array that detect_kills answers, keys in the order t, tEnd,
// confidence, frameHits, x, y, x0, y0; non-finite numbers become null.
std::string write_kill_events(const std::vector<KillEvent>& events);

}  // namespace vls::detect
