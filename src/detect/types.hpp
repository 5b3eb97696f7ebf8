#pragma once
// The records that the detector's stages hand to each other.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vls::detect {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Settings of the edge pipeline, filled once per scan from the VLS_EDGE_* knobs.
struct EdgeOptions {
    double pctl = 0.99;
    std::uint32_t denoise_sigma = 40;
    float sharp_amt = 0.65f;
    bool blur = false;
    bool denoise = true;
    bool sharpen = true;
    bool strong = false;
};

// The name template in the form every worker correlates against.
struct TemplateModel {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Bytes mask;                 // width * height, 1 where the pixel takes part
    std::uint64_t count = 0;    // number of mask bytes that are 1
    std::vector<float> values;  // masked value minus masked mean; 0 where unmasked
    float norm = 0;             // never 0
};

inline constexpr std::size_t FINGERPRINT_ROWS = 16;
inline constexpr std::size_t FINGERPRINT_COLS = 64;
inline constexpr std::size_t FINGERPRINT_LEN = FINGERPRINT_ROWS * FINGERPRINT_COLS;

// One match of the template in one frame; fingerprint is empty or 1024 bytes.
struct FrameHit {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    float score = 0;
    Bytes fingerprint;
};

// One frame's matches, ordered by y then x.
struct FrameResult {
    std::uint64_t frame = 0;
    std::vector<FrameHit> hits;
};

// The options of one scan, in the order of their array form.
struct DetectOpts {
    double fps = 3.0;
    float threshold = 0.55f;
    std::uint64_t step = 2;
    std::string maskMode = "auto";
    bool color = false;
    float colorTol = 70.0f;
    std::optional<Rgb> tanColor;
    bool track = true;
    double endGap = 1.0;
    double assocDx = 24.0;
    double slideDown = 70.0;
    bool binarize = false;
    bool edge = false;
    bool fingerprint = true;
};

// One detected kill. Positions are the template's top-left corner relative to the Roi.
struct KillEvent {
    double t = 0;
    double tEnd = 0;
    float confidence = 0;
    std::uint32_t frameHits = 0;
    double x = 0, y = 0;
    double x0 = 0, y0 = 0;
};

}  // namespace vls::detect
