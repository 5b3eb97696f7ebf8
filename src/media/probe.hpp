#pragma once
// What ffprobe tells about one media file (a video or an image).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vls {

// One probed media file. Every field that the report does not give keeps its
// default here.
struct VideoInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration = 0;  // seconds, from the container
    double fps = 0;
    std::string vcodec;
    bool hasAudio = false;
    bool vfr = false;  // the average and nominal rate texts differ

    bool operator==(const VideoInfo&) const = default;
};

// The JSON object answered to the interface, keys in field order; a value
// that is not finite is written null.
std::string video_info_json(const VideoInfo& info);

// Runs ffprobe once on `media_path` and reads its JSON report. A path that
// exists but is not a regular file is refused before ffprobe runs.
Result<VideoInfo> probe_media(std::string_view ffprobe, std::string_view media_path);

// A probe's report with what the render needs beyond `VideoInfo`: how long
// the chosen video stream's picture lasts (its own length, else the
// container's). A container also counts its sound, which may go on long
// after the last picture.
struct MediaReport {
    VideoInfo info;
    double picture_duration = 0;
};

// probe_media's run, answering the whole report.
Result<MediaReport> probe_media_report(std::string_view ffprobe, std::string_view media_path);
Result<MediaReport> parse_media_report(std::string_view report, std::string_view media_path);

// Checks a video file that a tool has just written, before it is reported
// as made: ffprobe must read it as a video with a positive length and, when
// `expected` is given, a length within `tolerance` seconds of it (a tool may
// end with success after failing to write the file's index, on a full disk
// for example). The failure text says what is wrong, without a subject:
// "is not a playable video", "lasts 3.2s instead of 14s", or "could not be
// checked: {probe failure}" when ffprobe's output is lost. When ffprobe
// cannot be started the check cannot be made and passes: neither a render
// nor a proxy needs ffprobe otherwise.
Status check_written_video(std::string_view ffprobe, std::string_view path, std::optional<double> expected,
                           double tolerance);

// The same check of a written montage by its picture's length, for a caller
// that has already seen ffprobe run: a probe that cannot start then fails
// the check like any other lost probe.
Status check_written_picture(std::string_view ffprobe, std::string_view path, double expected, double tolerance);

// Reads the ffprobe JSON report itself (standard output of a successful run).
Result<VideoInfo> parse_probe_report(std::string_view report, std::string_view media_path);

// "num/den" as a rate: both sides trimmed and read as decimal numbers; no
// value without "/", when a side does not read, or for a zero denominator.
std::optional<double> parse_frame_rate(std::string_view text);

}  // namespace vls
