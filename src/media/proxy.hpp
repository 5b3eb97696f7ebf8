#pragma once
// The editing proxy: one ffmpeg run that turns the imported recording into an
// H.264/AAC MP4 at 30 fps, no taller than the requested height, encoded with
// the first H.264 encoder that works on this machine. Calibration, the scan
// and every preview read this file instead of the (much larger) source.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace vls {

inline constexpr std::uint32_t DEFAULT_PROXY_HEIGHT = 1080;

// One way of encoding the proxy's video: the ffmpeg encoder name (also shown
// to the user), its settings as they go into the argument list, and the
// pixel format that encoder is fed.
struct ProxyEncoder {
    std::string_view name;
    std::span<const std::string_view> args;
    std::string_view pixel_format;
};

namespace proxy_detail {
inline constexpr std::array<std::string_view, 10> kNvenc{"-c:v", "h264_nvenc", "-preset", "fast",    "-b:v",
                                                         "16M",  "-maxrate",   "24M",     "-bufsize", "32M"};
inline constexpr std::array<std::string_view, 10> kQsv{"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v",
                                                       "16M",  "-maxrate", "24M",     "-bufsize", "32M"};
inline constexpr std::array<std::string_view, 10> kAmf{"-c:v", "h264_amf", "-quality", "speed",    "-b:v",
                                                       "16M",  "-maxrate", "24M",      "-bufsize", "32M"};
inline constexpr std::array<std::string_view, 6> kX264{"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"};
}  // namespace proxy_detail

// In order of preference: the three hardware encoders (NVIDIA, Intel Quick
// Sync, AMD), then the software encoder, which is always available.
inline constexpr std::array<ProxyEncoder, 4> PROXY_ENCODERS{{
    {"h264_nvenc", proxy_detail::kNvenc, "nv12"},
    {"h264_qsv", proxy_detail::kQsv, "nv12"},
    {"h264_amf", proxy_detail::kAmf, "nv12"},
    {"libx264", proxy_detail::kX264, "yuv420p"},
}};
inline constexpr std::size_t kSoftwareEncoderRow = 3;

// The short test encode that tells whether a hardware row works here.
std::vector<std::string> encoder_test_args(const ProxyEncoder& row);

// Tries the hardware rows in order with a three-frame test encode each and
// answers the first that ends with status 0, else the software row. Never
// fails: a tool that cannot start or a failing encode only rules its row out.
std::size_t detect_proxy_encoder(std::string_view ffmpeg);

// The encoder choice, made once and then kept. The first caller runs the
// tests with its own ffmpeg path while later callers wait for the answer;
// once made, the choice is read without a lock and the path is not used.
class ProxyEncoderChoice {
public:
    const ProxyEncoder& choose(std::string_view ffmpeg);
    // The row index once the choice is made.
    std::optional<std::size_t> chosen() const;

private:
    std::once_flag once_;
    std::atomic<int> row_{-1};
};

// The process's one choice (kept for the life of the process, never saved).
ProxyEncoderChoice& process_proxy_encoder_choice();
const ProxyEncoder& proxy_encoder_choice(std::string_view ffmpeg);

// "scale=trunc(oh*dar/2+0.5)*2:trunc(min({height}\,ih)/2)*2,format={pixel_format},setsar=1"
std::string proxy_filter_text(std::uint32_t height, std::string_view pixel_format);

// The whole argument list of the proxy encode.
std::vector<std::string> proxy_ffmpeg_args(std::string_view source, std::string_view out, std::uint32_t height,
                                           const ProxyEncoder& row);

// The seconds of one line of ffmpeg's progress output: the line
// "out_time_us={microseconds}" (a trailing carriage return allowed) gives the
// value divided by one million; every other line, and a placeholder such as
// "N/A" in place of the number, gives nothing.
std::optional<double> proxy_progress_seconds(std::string_view line);

// The "proxy-progress" payload: {"encoder":..., "seconds":...}, seconds null
// when not finite.
std::string proxy_progress_json(std::string_view encoder, double seconds);

// Emits one "proxy-progress" event unless `flag` is set; a failing sink is
// ignored.
void emit_proxy_progress(const CancelFlag& flag, EventSink& events, double seconds, std::string_view encoder);

// The blocking job: runs ffmpeg to write the proxy at `out`, reporting
// progress as it goes. When `flag` is set it kills ffmpeg, removes the
// unfinished output and fails with "proxy cancelled".
Status make_proxy_job(const std::string& source, const std::string& out, std::optional<std::uint32_t> height,
                      CancelFlag flag, EventSink& events, ProxyEncoderChoice& choice);
Status make_proxy_job(const std::string& source, const std::string& out, std::optional<std::uint32_t> height,
                      CancelFlag flag, EventSink& events);

}  // namespace vls
