#include "media/proxy.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "media/commands.hpp"
#include "media/output_file.hpp"
#include "media/probe.hpp"
#include "media/process.hpp"
#include "media/tools.hpp"

namespace vls {
namespace {

constexpr std::string_view kProgressKey = "out_time_us=";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

void announce_encoder(std::string_view name) {
    // One write, so lines of jobs on other threads do not interleave.
    const std::string line = "proxy encoder: " + std::string(name) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// How far a whole proxy's length may be from the time ffmpeg last reported:
// its last report may come before the last frames, and sound may run on.
double proxy_length_tolerance(double seconds) { return std::fmax(0.5, 0.02 * seconds); }

// The unfinished temporary goes with the job; the proxy that was there
// before stays.
Status cancelled(process::StreamingRun& run) {
    run.kill();
    (void)run.wait();
    return make_error("proxy cancelled");
}

Status read_failed(process::StreamingRun& run, std::string text) {
    run.kill();
    (void)run.wait();
    return make_error(std::move(text));
}

}  // namespace

std::vector<std::string> encoder_test_args(const ProxyEncoder& row) {
    std::vector<std::string> args = ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v",
                                                 "3", "-an", "-vf", "format=" + std::string(row.pixel_format)});
    for (auto a : row.args) args.emplace_back(a);
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

std::size_t detect_proxy_encoder(std::string_view ffmpeg) {
    for (std::size_t row = 0; row < kSoftwareEncoderRow; ++row) {
        const std::vector<std::string> args = encoder_test_args(PROXY_ENCODERS[row]);
        if (process::run_discarding(ffmpeg, args).success()) return row;
    }
    return kSoftwareEncoderRow;
}

const ProxyEncoder& ProxyEncoderChoice::choose(std::string_view ffmpeg) {
    int row = row_.load(std::memory_order_acquire);
    if (row < 0) {
        // Callers that arrive while the tests run block here until they end.
        std::call_once(once_, [&] {
            row_.store(static_cast<int>(detect_proxy_encoder(ffmpeg)), std::memory_order_release);
        });
        row = row_.load(std::memory_order_acquire);
    }
    return PROXY_ENCODERS[static_cast<std::size_t>(row)];
}

std::optional<std::size_t> ProxyEncoderChoice::chosen() const {
    const int row = row_.load(std::memory_order_acquire);
    if (row < 0) return std::nullopt;
    return static_cast<std::size_t>(row);
}

ProxyEncoderChoice& process_proxy_encoder_choice() {
    static ProxyEncoderChoice choice;
    return choice;
}

const ProxyEncoder& proxy_encoder_choice(std::string_view ffmpeg) {
    return process_proxy_encoder_choice().choose(ffmpeg);
}

std::string proxy_filter_text(std::uint32_t height, std::string_view pixel_format) {
    // The width is the nearest even one to the source's shown shape (dar, so
    // a source with wide pixels keeps its look) and the pixels are made
    // square: when an odd source is rounded to even sides, the scale would
    // otherwise carry the tiny difference on as an aspect such as 1647:1648,
    // and this web view's player shows such a video as a red picture of
    // 1x2147483648 and locks up the page on play or seek.
    return "scale=trunc(oh*dar/2+0.5)*2:trunc(min(" + std::to_string(height) + "\\,ih)/2)*2,format=" +
           std::string(pixel_format) + ",setsar=1";
}

std::vector<std::string> proxy_ffmpeg_args(std::string_view source, std::string_view out, std::uint32_t height,
                                           const ProxyEncoder& row) {
    // The input path follows "-i", so ffmpeg never reads it as an option; the
    // output is a bare argument and gets "./" before a leading dash.
    std::vector<std::string> args = ffmpeg_args({"-i", source, "-vf", proxy_filter_text(height, row.pixel_format)});
    for (auto a : row.args) args.emplace_back(a);
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-r", "30", "-movflags", "+faststart", "-progress",
                             "pipe:1", "-nostats", "-y"});
    args.push_back(path_argument(out));
    return args;
}

std::optional<double> proxy_progress_seconds(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kProgressKey)) return std::nullopt;
    const auto micros = parse_decimal(trim(line.substr(kProgressKey.size())));
    if (!micros) return std::nullopt;
    return *micros / 1'000'000.0;
}

std::string proxy_progress_json(std::string_view encoder, double seconds) {
    return JsonObjectWriter().string("encoder", encoder).f64("seconds", seconds).finish();
}

void emit_proxy_progress(const CancelFlag& flag, EventSink& events, double seconds, std::string_view encoder) {
    if (flag.is_set()) return;
    try {
        events.emit("proxy-progress", proxy_progress_json(encoder, seconds));
    } catch (...) {
        // Progress is advisory; a sink that fails does not stop the encode.
    }
}

Status make_proxy_job(const std::string& source, const std::string& out, std::optional<std::uint32_t> height,
                      CancelFlag flag, EventSink& events, ProxyEncoderChoice& choice) {
    const std::string ffmpeg = resolve_tool("ffmpeg", "FFMPEG_PATH");
    const std::string ffprobe = resolve_tool("ffprobe", "FFPROBE_PATH");
    const std::uint32_t lines = height.value_or(DEFAULT_PROXY_HEIGHT);
    if (Status regular = require_regular_file(source); !regular)
        return make_error("ffmpeg proxy failed: " + regular.message());
    // The new proxy is written beside the one in use and replaces it only
    // once it is whole and checked: a cancel, a failure or a crash keeps the
    // earlier proxy. Each job has a temporary of its own, so a cancelled job
    // never touches what a newer one writes. An `out` that cannot be
    // replaced (a folder) is refused here, before any encoder is tried.
    auto proxy = OutputFile::beside(out);
    if (!proxy) return make_error("ffmpeg proxy failed: cannot write " + out + ": " + proxy.message());

    // Not cancellable: a cancel meanwhile takes effect at ffmpeg's first line.
    const ProxyEncoder& row = choice.choose(ffmpeg);

    announce_encoder(row.name);
    emit_proxy_progress(flag, events, 0.0, row.name);
    const std::vector<std::string> args = proxy_ffmpeg_args(source, proxy->tool_path(), lines, row);
    process::StreamingRun run(ffmpeg, args, proxy->tool_descriptors());
    if (!run.started()) return make_error("failed to spawn ffmpeg proxy (" + ffmpeg + ")");
    // ffmpeg may print nothing for a long while (a slow source, a long
    // first GOP); a cancel must not wait for its next line.
    const CancelWatch kill_on_cancel = flag.on_set([&run] { run.kill(); });

    std::string line;
    double written = 0;  // proxy time that ffmpeg last reported
    for (;;) {
        const bool got = run.read_line(line);
        const int read_error = run.read_error();
        if (!got && read_error == 0) break;  // end of output
        if (flag.is_set()) return cancelled(run);
        if (!got) return read_failed(run, platform::os_error_text(read_error));
        if (!is_valid_utf8(line)) return read_failed(run, "stream did not contain valid UTF-8");
        if (const auto seconds = proxy_progress_seconds(line)) {
            if (std::isfinite(*seconds)) written = *seconds;
            emit_proxy_progress(flag, events, *seconds, row.name);
        }
    }
    if (flag.is_set()) return cancelled(run);

    const process::Outcome end = run.wait();
    if (end.kind == process::Outcome::Kind::lost) return make_error(platform::os_error_text(end.code));
    if (!end.success())
        return make_error("ffmpeg proxy failed: " + decode_utf8_strict(run.stderr_text()).value_or(std::string()));
    // ffmpeg can end with success after failing to write the file's index
    // (a full disk): the file must play, as long as ffmpeg said it wrote.
    const std::optional<double> expected = written > 0 ? std::optional<double>(written) : std::nullopt;
    if (Status whole = check_written_video(ffprobe, proxy->path(), expected, proxy_length_tolerance(written)); !whole)
        return make_error("ffmpeg proxy failed: the written proxy " + whole.message() + "; " + out +
                          " was left as it was");
    if (flag.is_set()) return make_error("proxy cancelled");
    if (Status placed = proxy->commit(); !placed)
        return make_error("ffmpeg proxy failed: cannot write " + out + ": " + placed.message());
    return {};
}

Status make_proxy_job(const std::string& source, const std::string& out, std::optional<std::uint32_t> height,
                      CancelFlag flag, EventSink& events) {
    return make_proxy_job(source, out, height, std::move(flag), events, process_proxy_encoder_choice());
}

Result<CommandJob> start_make_proxy(const nlohmann::json& args, AppHandle& app) {
    const CallArgs call("make_proxy", args);
    auto source = call.string("source");
    if (!source) return source.error();
    auto out = call.string("out");
    if (!out) return out.error();
    const auto height = call.optional("height", read_u32, DEFAULT_PROXY_HEIGHT);
    if (!height) return height.error();

    const CancelFlag flag = app.proxy_state.install_cancel_flag();
    return CommandJob([handle = app, flag, source = std::move(*source), out = std::move(*out), height = *height]() {
        bool returned = false;
        const Status done = handle.runtime.run_blocking([&]() {
            Status status = make_proxy_job(source, out, height, flag, handle.events);
            returned = true;
            return status;
        });
        // A job that ended abnormally leaves its flag installed until the
        // next proxy replaces it.
        if (returned) handle.proxy_state.release_cancel_flag(flag);
        return to_reply(done);
    });
}

Reply make_proxy_command(const nlohmann::json& args, AppHandle& app) {
    return run_started(start_make_proxy, args, app);
}

}  // namespace vls
