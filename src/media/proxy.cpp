#include "media/proxy.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "media/commands.hpp"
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

// Which job last set out to write each output path. A job that was cancelled
// removes its unfinished file only while no newer job has claimed that path:
// the interface writes every proxy to the same path, and the newer job's
// ffmpeg may already be writing there when the older job gets to clean up.
class OutputClaims {
public:
    static OutputClaims& instance() {
        static OutputClaims claims;
        return claims;
    }

    std::uint64_t claim(const std::string& key) {
        std::lock_guard lock(mutex_);
        const std::uint64_t token = ++last_token_;
        newest_[key] = token;
        return token;
    }

    void release(const std::string& key, std::uint64_t token) {
        std::lock_guard lock(mutex_);
        const auto it = newest_.find(key);
        if (it != newest_.end() && it->second == token) newest_.erase(it);
    }

    // The check and the removal happen under the lock, so a newer job cannot
    // claim the path in between.
    void remove_if_newest(const std::string& key, std::uint64_t token, const std::string& path) {
        std::lock_guard lock(mutex_);
        const auto it = newest_.find(key);
        if (it == newest_.end() || it->second != token) return;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

private:
    std::mutex mutex_;
    std::uint64_t last_token_ = 0;
    std::map<std::string, std::uint64_t> newest_;
};

std::string claim_key(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return absolute.lexically_normal().string();
}

class OutputClaim {
public:
    explicit OutputClaim(const std::string& path)
        : path_(path), key_(claim_key(path)), token_(OutputClaims::instance().claim(key_)) {}
    ~OutputClaim() { OutputClaims::instance().release(key_, token_); }
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;

    void remove_unfinished() { OutputClaims::instance().remove_if_newest(key_, token_, path_); }

private:
    std::string path_;
    std::string key_;
    std::uint64_t token_;
};

void announce_encoder(std::string_view name) {
    // One write, so lines of jobs on other threads do not interleave.
    const std::string line = "proxy encoder: " + std::string(name) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Status cancelled(process::StreamingRun& run, OutputClaim& claim) {
    run.kill();
    (void)run.wait();
    claim.remove_unfinished();
    return make_error("proxy cancelled");
}

Status read_failed(process::StreamingRun& run, std::string text) {
    run.kill();
    (void)run.wait();
    return make_error(std::move(text));
}

}  // namespace

std::vector<std::string> encoder_test_args(const ProxyEncoder& row) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=640x360:rate=30", "-frames:v", "3", "-an", "-vf",
                                     "format=" + std::string(row.pixel_format)};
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
    return "scale=-2:trunc(min(" + std::to_string(height) + "\\,ih)/2)*2,format=" + std::string(pixel_format);
}

std::vector<std::string> proxy_ffmpeg_args(std::string_view source, std::string_view out, std::uint32_t height,
                                           const ProxyEncoder& row) {
    // The input path follows "-i", so ffmpeg never reads it as an option; the
    // output is a bare argument and gets "./" before a leading dash.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-i", std::string(source), "-vf",
                                     proxy_filter_text(height, row.pixel_format)};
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
    const std::uint32_t lines = height.value_or(DEFAULT_PROXY_HEIGHT);
    // Not cancellable: a cancel meanwhile takes effect at ffmpeg's first line.
    const ProxyEncoder& row = choice.choose(ffmpeg);
    const std::vector<std::string> args = proxy_ffmpeg_args(source, out, lines, row);

    announce_encoder(row.name);
    emit_proxy_progress(flag, events, 0.0, row.name);

    OutputClaim claim(out);
    process::StreamingRun run(ffmpeg, args);
    if (!run.started()) return make_error("failed to spawn ffmpeg proxy (" + ffmpeg + ")");
    // ffmpeg may print nothing for a long while (a slow source, a long
    // first GOP); a cancel must not wait for its next line.
    const CancelWatch kill_on_cancel = flag.on_set([&run] { run.kill(); });

    std::string line;
    for (;;) {
        const bool got = run.read_line(line);
        const int read_error = run.read_error();
        if (!got && read_error == 0) break;  // end of output
        if (flag.is_set()) return cancelled(run, claim);
        if (!got) return read_failed(run, platform::os_error_text(read_error));
        if (!is_valid_utf8(line)) return read_failed(run, "stream did not contain valid UTF-8");
        if (const auto seconds = proxy_progress_seconds(line)) emit_proxy_progress(flag, events, *seconds, row.name);
    }
    if (flag.is_set()) return cancelled(run, claim);

    const process::Outcome end = run.wait();
    if (end.kind == process::Outcome::Kind::lost) return make_error(platform::os_error_text(end.code));
    if (!end.success())
        return make_error("ffmpeg proxy failed: " + decode_utf8_strict(run.stderr_text()).value_or(std::string()));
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
