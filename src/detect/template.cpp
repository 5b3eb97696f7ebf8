/*
 * Turns a template image file into the TemplateModel that the frame workers correlate against.
 * prepare_template probes the file, refuses one larger than the Roi, decodes it as gray or RGB24
 * as template_uses_rgb decides, and passes it to prepare_template_from_image. That step maps
 * colour pixels to a distance map from a key colour, applies the same edge map or Otsu
 * binarisation that frames get, and picks a mask mode. It then builds zero-mean masked values with
 * their norm. The edge settings it reads are stored with the result so frames can reuse them.
 */
#include "detect/template.hpp"

#include <cmath>
#include <string>

#include "core/text.hpp"
#include "detect/color.hpp"
#include "detect/filters.hpp"
#include "detect/knobs.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"

namespace vls::detect {

bool template_uses_rgb(const DetectOpts& opts) { return opts.color && !opts.edge; }

Bytes preprocess_template(Bytes image, std::uint64_t w, std::uint64_t h, const DetectOpts& opts,
                          const EdgeOptions& edge) {
    // Edge mode returns the edge map alone, so binarisation is skipped even when both options are
    // set.
    if (opts.edge) return build_edge_map(image, static_cast<std::size_t>(w), static_cast<std::size_t>(h), edge);
    if (opts.binarize) {
        // Pixels at or above the Otsu threshold become 255 and the rest 0, so the template keeps
        // only two values.
        const std::uint8_t t = otsu_threshold(image);
        for (auto& v : image) v = v >= t ? 255 : 0;
    }
    return image;
}

Bytes template_mask(std::span<const std::uint8_t> prepared, std::string_view mode) {
    const std::size_t n = prepared.size();
    const bool bright = mode == "bright";
    const bool dark = mode == "dark";
    const bool aut = mode == "auto";
    if (!bright && !dark && !aut) return Bytes(n, 1);  // "none" and every unknown text

    // One Otsu split serves every mode: "bright" keeps pixels at or above t, and "dark" keeps
    // those below it.
    const std::uint8_t t = otsu_threshold(prepared);
    bool keep_bright = bright;
    if (aut) {
        std::size_t b = 0;
        for (std::uint8_t v : prepared) b += v >= t;
        // "auto" keeps the side whose size is closer to the target share. For n = 1000 the target
        // is 350, and b = 300 gives b_gap 50 and d_gap 350, so bright is kept. n - b cannot wrap
        // because b never exceeds n.
        const double target = MASK_TARGET_SHARE * static_cast<double>(n);
        const double d_gap = std::fabs(static_cast<double>(n - b) - target);
        const double b_gap = std::fabs(static_cast<double>(b) - target);
        keep_bright = !(d_gap < b_gap);  // a tie keeps the bright pixels
    }
    Bytes mask(n);
    std::size_t marked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_bright = prepared[i] >= t;
        mask[i] = is_bright == keep_bright ? 1 : 0;
        marked += mask[i];
    }
    // Too few pixels would make the correlation meaningless; use them all.
    if (static_cast<double>(marked) < MASK_MIN_SHARE * static_cast<double>(n)) std::fill(mask.begin(), mask.end(), 1);
    return mask;
}

TemplateModel build_template_model(std::span<const std::uint8_t> prepared, Bytes mask, std::uint64_t w,
                                   std::uint64_t h) {
    TemplateModel model;
    model.width = w;
    model.height = h;
    const std::size_t n = prepared.size();
    std::uint64_t count = 0;
    double sum = 0.0;
    // mask must have at least prepared.size() entries, since it is indexed by the prepared length.
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i]) {
            ++count;
            sum += static_cast<double>(prepared[i]);
        }
    }
    model.count = count;
    // Unmasked positions stay 0, so they add nothing to any product summed over the values.
    model.values.assign(n, 0.0f);
    double ss = 0.0;
    if (count > 0) {
        const double mean = sum / static_cast<double>(count);
        for (std::size_t i = 0; i < n; ++i) {
            if (!mask[i]) continue;
            const double d = static_cast<double>(prepared[i]) - mean;
            model.values[i] = static_cast<float>(d);
            ss += d * d;
        }
    }
    // ss is 0 when count is 0 or every masked pixel equals the mean, for example an all-128
    // template. The floor then keeps the norm above zero so dividing by it is defined.
    model.norm = ss == 0.0 ? static_cast<float>(NORM_FLOOR) : static_cast<float>(std::sqrt(ss));
    model.mask = std::move(mask);
    return model;
}

Result<PreparedTemplate> prepare_template_from_image(TemplateImage image, const DetectOpts& opts) {
    PreparedTemplate out;
    out.rgb = template_uses_rgb(opts);
    const std::uint64_t tw = image.width, th = image.height;
    const std::uint64_t n = tw * th;

    const std::uint64_t need = out.rgb ? n * 3 : n;
    // Extra bytes are accepted; gray mode cuts the buffer to n below.
    if (image.pixels.size() < need)
        return make_error("image data too short: " + std::to_string(image.pixels.size()) + " < " +
                          std::to_string(need));

    Bytes gray;
    if (out.rgb) {
        // An explicit tanColor wins; otherwise the key is searched for in the pixels.
        out.key = opts.tanColor ? *opts.tanColor : search_key_color(image.pixels, static_cast<std::size_t>(n));
        gray = color_distance_map(image.pixels, static_cast<std::size_t>(n), out.key, opts.colorTol);
        // Swapping with an empty vector frees the RGB buffer once the distance map exists.
        Bytes().swap(image.pixels);
    } else {
        gray = std::move(image.pixels);
        gray.resize(static_cast<std::size_t>(n));
    }

    // An empty template would match everywhere with no pixel to compare.
    if (n == 0) return make_error("template " + std::to_string(tw) + "x" + std::to_string(th) + " has no pixels");

    // Read once and stored in out.edge, so the template and every frame use the same edge
    // settings.
    out.edge = read_edge_options();
    const Bytes prepared = preprocess_template(std::move(gray), tw, th, opts, out.edge);

    std::string mode;
    // The knob overrides everything. Binarised and edge templates fall back to "none", which keeps
    // every pixel. Otherwise the option's mode is used.
    if (auto knob = read_mask_knob())
        mode = std::move(*knob);
    else if (opts.binarize || opts.edge)
        mode = "none";
    else
        mode = opts.maskMode;

    // The mask is computed from the preprocessed bytes, not from the raw gray image.
    out.model = build_template_model(prepared, template_mask(prepared, mode), tw, th);
    return out;
}

namespace {

// The probed size, without pixels yet.
Result<TemplateImage> probe_template(std::string_view ffprobe, std::string_view image_path) {
    // Only the size is filled in; decode_template adds the pixels later.
    auto info = probe_media(ffprobe, image_path);
    if (!info.ok()) return info.error();
    TemplateImage image;
    image.width = info->width;
    image.height = info->height;
    return image;
}

Status decode_template(std::string_view ffmpeg, std::string_view image_path, bool rgb, TemplateImage& image) {
    // ffmpeg converts to gray or rgb24 and writes raw bytes to standard output. Only the first
    // width * height * channels bytes are kept.
    const std::string pix = rgb ? "rgb24" : "gray";
    const std::string path(image_path);
    const std::string filter = "format=" + pix;
    auto run =
        run_tool(ffmpeg, ffmpeg_args({"-i", path, "-vf", filter, "-f", "rawvideo", "-pix_fmt", pix, "pipe:1"}));
    // A failed run means the tool could not be started. A run without success means ffmpeg itself
    // failed, and its stderr is quoted.
    if (!run.ok()) return make_error("failed to run ffmpeg to load image (" + path + ")");
    if (!run->success()) return make_error("ffmpeg image decode failed: " + decode_utf8_lenient(run->err));

    const std::uint64_t need = image.width * image.height * (rgb ? 3u : 1u);
    const std::uint64_t got = run->out.size();
    if (got < need)
        return make_error("image data too short: " + std::to_string(got) + " < " + std::to_string(need));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(run->out.data());
    image.pixels.assign(bytes, bytes + need);
    return {};
}

}  // namespace

Result<TemplateImage> load_template_image(std::string_view ffmpeg, std::string_view ffprobe,
                                          std::string_view image_path, bool rgb, const Roi& roi) {
    auto image = probe_template(ffprobe, image_path);
    if (!image.ok()) return image.error();
    // The size check comes before decoding, using only the probed size.
    if (image->width > roi.w || image->height > roi.h)
        return make_error("template " + std::to_string(image->width) + "x" + std::to_string(image->height) +
                          " is larger than ROI " + std::to_string(roi.w) + "x" + std::to_string(roi.h));
    if (Status decoded = decode_template(ffmpeg, image_path, rgb, *image); !decoded) return decoded.error();
    return image;
}

Result<PreparedTemplate> prepare_template(std::string_view ffmpeg, std::string_view ffprobe,
                                          std::string_view template_path, const DetectOpts& opts, const Roi& roi) {
    // The decode form comes from template_uses_rgb, so the bytes match what
    // prepare_template_from_image expects.
    auto image = load_template_image(ffmpeg, ffprobe, template_path, template_uses_rgb(opts), roi);
    if (!image.ok()) return image.error();
    return prepare_template_from_image(std::move(image).value(), opts);
}

}  // namespace vls::detect
