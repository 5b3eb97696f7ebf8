#pragma once
// Writing one frame of a video as an image, whole or cropped to a rectangle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vls {

// A rectangle in the pixels of a video frame. Nothing here tests it against
// the frame; ffmpeg decides.
struct Roi {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    bool operator==(const Roi&) const = default;
};

// Argument reader for a Roi, for `CallArgs::required`: an object with the
// integer members x, y, w, h (others ignored) or an array of exactly four
// integers in that order. The error is the JSON reader's message.
Result<Roi> read_roi(const nlohmann::json& value);

// ffmpeg's arguments for one frame at `time` seconds of `source`, cropped
// when `roi` is given, written to `out`.
std::vector<std::string> frame_image_args(std::string_view source, double time, const std::optional<Roi>& roi,
                                          std::string_view out);

// Runs ffmpeg once with those arguments, writing through a temporary file
// beside `out` that replaces `out` once the image is whole. Fails with
// "failed to run ffmpeg extract_frame ({ffmpeg})" when it cannot be started,
// "extract_frame failed: {stderr}" when it does not succeed,
// "extract_frame failed: no frame at {time}s, the video ends before it" when
// it wrote no image, and "extract_frame failed: cannot write {out}: {error}"
// when the temporary cannot be made or put in place; `out` is left as it
// was on every failure.
Status write_frame_image(std::string_view ffmpeg, std::string_view source, double time, const std::optional<Roi>& roi,
                         std::string_view out);

// The blocking jobs of extract_frame and extract_template: each finds ffmpeg
// itself, then writes the image.
Status extract_frame_job(const std::string& source, double time, const std::string& out);
Status extract_template_job(const std::string& source, double time, const Roi& roi, const std::string& out);

}  // namespace vls
