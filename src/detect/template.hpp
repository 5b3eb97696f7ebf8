#pragma once
// The template stage: turns the name template image into the TemplateModel
// that every worker correlates against, with the key colour and colour mode
// that the workers need to treat each frame exactly like the template.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "detect/types.hpp"
#include "media/frame.hpp"

namespace vls::detect {

// Share of the template that the "auto" mask aims at.
inline constexpr double MASK_TARGET_SHARE = 0.35;
// Smallest share of masked pixels that a computed mask may keep.
inline constexpr double MASK_MIN_SHARE = 0.02;
// Norm of a template whose masked values are all equal.
inline constexpr double NORM_FLOOR = 1e-9;

// The template's pixels, row-major from the top-left: width * height gray
// bytes, or width * height * 3 bytes R, G, B in colour mode.
struct TemplateImage {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes pixels;
};

// What the scan hands to every worker.
struct PreparedTemplate {
    TemplateModel model;
    Rgb key;             // (0, 0, 0) and unused in gray mode
    bool rgb = false;    // frames are decoded as RGB24 and turned into distance maps
    EdgeOptions edge;    // the scan's edge settings, read once for template and frames
};

// Probes the image for its size, refuses an image wider or higher than the
// Roi ("template {tw}x{th} is larger than ROI {w}x{h}") before it is
// decoded, which for a huge one would cost seconds and gigabytes, then has
// ffmpeg decode it to raw gray or RGB24 bytes (`rgb`).
Result<TemplateImage> load_template_image(std::string_view ffmpeg, std::string_view ffprobe,
                                          std::string_view image_path, bool rgb, const Roi& roi);

// The whole template stage of a scan: load_template_image, then everything
// of prepare_template_from_image.
Result<PreparedTemplate> prepare_template(std::string_view ffmpeg, std::string_view ffprobe,
                                          std::string_view template_path, const DetectOpts& opts, const Roi& roi);

// Colour mode: on when `color` is set and `edge` is not.
bool template_uses_rgb(const DetectOpts& opts);

// The template as the workers will see each frame: edge map, binarised or unchanged.
Bytes preprocess_template(Bytes image, std::uint64_t w, std::uint64_t h, const DetectOpts& opts,
                          const EdgeOptions& edge);

// 1 for every pixel that takes part in the correlation, by mask mode
// ("auto", "dark", "bright", "none"; any other text keeps every pixel).
Bytes template_mask(std::span<const std::uint8_t> prepared, std::string_view mode);

// Zero-mean masked values and their norm.
TemplateModel build_template_model(std::span<const std::uint8_t> prepared, Bytes mask, std::uint64_t w,
                                   std::uint64_t h);

// Everything after loading (which has checked the size against the Roi):
// key colour and distance map (colour mode), preprocessing, mask and model.
// `image` must hold the pixels in the form `template_uses_rgb` asks for.
// Reads the VLS_EDGE_* knobs and VLS_MASK from the environment.
Result<PreparedTemplate> prepare_template_from_image(TemplateImage image, const DetectOpts& opts);

}  // namespace vls::detect
