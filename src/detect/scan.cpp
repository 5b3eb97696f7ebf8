/*
 * Runs one scan of a video end to end: it probes the video, checks the Roi, prepares the template,
 * sizes the worker pool, and then decodes on the calling thread while workers match frames. The
 * decoder loop (run_decoder) feeds whole frames into the channel held by ScanWorkerContext.
 * ScanThreads runs the workers that drain that channel into ctx.results and the progress thread
 * that reads ctx.frames_done. ReaderDone carries the end of reading from the job's thread to the
 * progress thread. The threads must be started before the decoder runs, and finished and joined
 * before the results are read, sorted by frame and grouped into events.
 */
#include "detect/scan.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/json_writer.hpp"
#include "core/number_format.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "detect/dumps.hpp"
#include "detect/fingerprint_track.hpp"
#include "detect/knobs.hpp"
#include "detect/template.hpp"
#include "detect/track.hpp"
#include "media/crop.hpp"
#include "media/process.hpp"
#include "media/tools.hpp"

namespace vls::detect {

Status check_roi_in_frame(const Roi& roi, std::uint32_t width, std::uint32_t height) {
    // Example: x 1900 and w 20 in a 1920-wide frame gives right 1920, which passes; w 21 gives
    // 1921, which is refused.
    const std::uint64_t right = std::uint64_t{roi.x} + roi.w;
    const std::uint64_t bottom = std::uint64_t{roi.y} + roi.h;
    if (right > width || bottom > height)
        return make_error("ROI " + std::to_string(roi.x) + "," + std::to_string(roi.y) + "," + std::to_string(roi.w) +
                          "," + std::to_string(roi.h) + " is outside the " + std::to_string(width) + "x" +
                          std::to_string(height) + " video");
    return {};
}

std::uint64_t expected_frames(double duration, double fps) {
    const double product = std::floor(duration * fps);
    std::uint64_t frames = 0;
    // A comparison with NaN is false, so the negation sends both NaN and negative products to 0.
    if (!(product >= 0))  // negative or NaN
        frames = 0;
    else if (product >= 18446744073709551616.0)  // 2^64
        frames = std::numeric_limits<std::uint64_t>::max();
    else
        frames = static_cast<std::uint64_t>(product);
    // A zero-length or unprobed duration still counts as one frame, so the worker count and
    // reserve below never see 0. For example, 10.5 s at 4 fps floors to 42.
    return std::max<std::uint64_t>(frames, 1);
}

std::uint64_t default_worker_count(unsigned processors) {
    if (processors == 0) return FALLBACK_WORKERS;
    return std::min<std::uint64_t>(processors, MAX_DEFAULT_WORKERS);
}

std::uint64_t scan_worker_count(std::optional<std::uint64_t> knob, unsigned processors,
                                std::uint64_t frames_expected) {
    const std::uint64_t request = knob ? *knob : default_worker_count(processors);
    // Example: 1000 expected frames allow 4 workers, so a knob of 16 still gives 4; 100 frames
    // give 1. A knob of 0 is raised to 1.
    const std::uint64_t by_frames = std::max<std::uint64_t>(1, frames_expected / FRAMES_PER_WORKER);
    return std::min(by_frames, std::max<std::uint64_t>(1, request));
}

std::string fps_filter_text(double fps) {
    if (std::isfinite(fps) && std::trunc(fps) == fps) {
        // Covers -0 and negative whole values, which must not be cast to unsigned.
        if (fps <= 0) return "0";
        if (fps >= 18446744073709551616.0) return std::to_string(std::numeric_limits<std::uint64_t>::max());
        return std::to_string(static_cast<std::uint64_t>(fps));
    }
    return format_number(fps);
}

std::vector<std::string> decoder_args(const std::string& video, const Roi& roi, double fps, bool rgb) {
    const std::string pix = rgb ? "rgb24" : "gray";
    // Frames are read as w x h (x 3) bytes each, so the cut must be exact:
    // one pixel more or less per row would shear every frame after the first.
    const std::string filter = "fps=" + fps_filter_text(fps) + "," + exact_crop_filter(roi, pix);
    // A video path beginning with '-' is passed as "./path": "-" alone would
    // make ffmpeg read the application's own standard input.
    return ffmpeg_args({"-i", path_argument(video), "-an", "-vf", filter, "-f", "rawvideo", "-pix_fmt", pix, "pipe:1"});
}

std::uint64_t frame_size(const Roi& roi, bool rgb) {
    // Each factor is widened first, so w * h * 3 cannot wrap in 32 bits.
    return std::uint64_t{roi.w} * std::uint64_t{roi.h} * (rgb ? 3u : 1u);
}

void set_up_workers(ScanWorkerContext& ctx, const Roi& roi, const DetectOpts& opts, PreparedTemplate prepared) {
    ctx.width = roi.w;
    ctx.height = roi.h;
    ctx.step = opts.step;
    // Copied before the model is moved out on the next line, so it does not depend on a moved-from
    // model.
    ctx.template_height = prepared.model.height;
    ctx.model = std::move(prepared.model);
    ctx.edge_options = prepared.edge;
    ctx.colorTol = opts.colorTol;
    ctx.key = prepared.key;
    ctx.threshold = opts.threshold;
    ctx.edge = opts.edge;
    ctx.rgb = prepared.rgb;
    ctx.binarize = opts.binarize;
    ctx.fingerprint = opts.fingerprint;
}

std::string detect_progress_payload(std::uint64_t frame, double t) {
    return JsonObjectWriter().u64("frame", frame).f64("t", t).finish();
}

void emit_detect_progress(EventSink& events, std::uint64_t frame, double t) {
    try {
        events.emit(DETECT_PROGRESS_EVENT, detect_progress_payload(frame, t));
    } catch (...) {
        // Progress is advisory; a listener that fails must not end the scan.
    }
}

void ReaderDone::set() {
    {
        // done_ is stored under the mutex so a waiter that has just tested the predicate and is
        // about to sleep cannot miss the notify that follows.
        std::lock_guard lock(mutex_);
        done_.store(true);
    }
    changed_.notify_all();
}

bool ReaderDone::wait_for(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups; on timeout, wait_for returns the predicate's value,
    // so a set that lands at the deadline still counts.
    return changed_.wait_for(lock, interval, [&] { return done_.load(); });
}

void report_progress(ReaderDone& reader_done, const std::atomic<std::uint64_t>& frames_done, EventSink& events,
                     double fps, std::chrono::milliseconds interval) {
    auto report = [&] {
        const std::uint64_t n = frames_done.load();
        // t is the video time reached; for example, 10 frames at 4 fps give 2.5 s.
        emit_detect_progress(events, n, static_cast<double>(n) / fps);
    };
    // When the reader has already finished, the loop is skipped and only the closing report below
    // is sent.
    if (!reader_done.is_set()) {
        for (;;) {
            report();
            if (reader_done.wait_for(interval)) break;
        }
    }
    report();
}

DecodeEnd run_decoder(std::string_view ffmpeg, const std::vector<std::string>& args, std::uint64_t frame_bytes,
                      FrameChannel& channel, const CancelFlag& cancel) {
    // Starts as failed, so every early return must set its kind explicitly.
    DecodeEnd end;
    process::StreamingRun run(ffmpeg, process::Args(args));
    if (!run.started()) {
        end.kind = DecodeEnd::Kind::failed;
        end.error = "failed to spawn ffmpeg (" + std::string(ffmpeg) + ")";
        return end;
    }
    // Kill first, then wait: the decoder may still be writing frames.
    auto stop = [&](DecodeEnd::Kind kind, std::string error = {}) {
        run.kill();
        (void)run.wait();
        end.kind = kind;
        end.error = std::move(error);
        return end;
    };

    // A decoder that writes nothing for a while (a slow seek, a stalled
    // source) would hold the read below; a cancel ends it at once instead.
    const CancelWatch kill_on_cancel = cancel.on_set([&run] { run.kill(); });

    // An empty frame would be "read" for ever without the decoder writing a byte.
    if (frame_bytes == 0) return stop(DecodeEnd::Kind::failed, "the frame to decode has no pixels");
    if (cancel.is_set()) return stop(DecodeEnd::Kind::cancelled);

    const auto size = static_cast<std::size_t>(frame_bytes);
    for (;;) {
        // Each frame is read straight into the buffer its message will own.
        Bytes frame(size);
        const std::size_t got = run.read_exact(frame.data(), size);
        // The read error is checked before the byte count, so a failing pipe is reported as failed
        // rather than as a short, normal end.
        if (const int error = run.read_error(); error != 0)
            return stop(DecodeEnd::Kind::failed, platform::os_error_text(error));
        if (got < size) break;  // the output ended; a partial frame is dropped
        // send fails only once the channel is closed, which worker_main does when the last worker
        // exits, so blocking here would otherwise never end.
        if (!channel.send(FrameMessage{end.frames, std::move(frame)})) return stop(DecodeEnd::Kind::abandoned);
        ++end.frames;
        if (cancel.is_set()) return stop(DecodeEnd::Kind::cancelled);
    }
    // The output also ends when a cancel killed the decoder.
    if (cancel.is_set()) return stop(DecodeEnd::Kind::cancelled);

    const process::Outcome outcome = run.wait();
    if (outcome.kind == process::Outcome::Kind::lost) {
        end.kind = DecodeEnd::Kind::failed;
        end.error = platform::os_error_text(outcome.code);
        return end;
    }
    if (!outcome.success()) {
        const std::string& err = run.stderr_text();
        end.kind = DecodeEnd::Kind::failed;
        // stderr is attached only when it is valid UTF-8; otherwise the message keeps just its
        // prefix.
        end.error = "ffmpeg exited with failure: " + (is_valid_utf8(err) ? err : std::string());
        return end;
    }
    end.kind = DecodeEnd::Kind::finished;
    return end;
}

void ScanThreads::start(std::uint64_t workers, EventSink& events, double fps) {
    workers_.reserve(static_cast<std::size_t>(workers));
    for (std::uint64_t i = 0; i < workers; ++i) {
        // Counted before the thread exists, so a worker that ends at once cannot drop alive_ to
        // zero and close the channel while others are still being started.
        alive_.fetch_add(1);
        try {
            workers_.emplace_back([this] { worker_main(); });
        } catch (...) {
            // The count is undone for the thread that never started; the rethrow leaves the
            // started threads for finish or the destructor to join.
            alive_.fetch_sub(1);
            throw;
        }
    }
    progress_ = std::thread([this, &events, fps] {
        try {
            report_progress(reader_done_, ctx_.frames_done, events, fps);
        } catch (...) {
            record_fault();
        }
    });
}

void ScanThreads::finish() {
    // Closing first lets the workers drain what is queued and return, so the joins below can
    // complete.
    ctx_.frames.close();
    reader_done_.set();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    if (progress_.joinable()) progress_.join();
}

std::exception_ptr ScanThreads::fault() {
    std::lock_guard lock(fault_mutex_);
    return fault_;
}

void ScanThreads::worker_main() {
    try {
        body_(ctx_);
    } catch (...) {
        record_fault();
    }
    // Only the last worker to leave closes the channel, whether it ended normally or by a fault.
    if (alive_.fetch_sub(1) == 1) ctx_.frames.close();
}

void ScanThreads::record_fault() {
    std::lock_guard lock(fault_mutex_);
    // Only the first fault is kept; later ones are dropped.
    if (!fault_) fault_ = std::current_exception();
}

std::vector<KillEvent> group_into_events(std::span<const FrameResult> results, const DetectOpts& opts,
                                         std::uint64_t frame_width, std::uint64_t template_width,
                                         std::uint64_t template_height) {
    std::vector<TrackedEvent> tracked = opts.fingerprint
                                            ? run_fp_tracked(results, opts, frame_width, template_width)
                                            : run_plain_tracked(results, opts);
    // Overlapping tracked events are merged per feed line, using the row radius derived from the
    // template size.
    return one_event_per_line(std::move(tracked), suppression_radii(template_width, template_height).ry);
}

namespace {

// Room for the expected results when that is a modest amount; only a hint.
void reserve_results(std::vector<FrameResult>& results, std::uint64_t frames) {
    // 2^20 entries at most, since the expected count may be huge or saturated.
    constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 20;
    try {
        results.reserve(static_cast<std::size_t>(std::min(frames, kMostReserved)));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

}  // namespace

Result<ScanOutput> scan_video(std::string_view ffmpeg, std::string_view ffprobe, const std::string& video,
                              const Roi& roi, const std::string& template_path, const DetectOpts& opts,
                              const CancelFlag& cancel, EventSink& events) {
    auto info = probe_media(ffprobe, video);
    if (!info) return info.error();
    if (Status inside = check_roi_in_frame(roi, info->width, info->height); !inside) return inside.error();

    auto prepared = prepare_template(ffmpeg, ffprobe, template_path, opts, roi);
    if (!prepared) return prepared.error();

    const std::uint64_t frames_expected = expected_frames(info->duration, opts.fps);
    const std::uint64_t workers =
        scan_worker_count(read_scan_workers_knob(), std::thread::hardware_concurrency(), frames_expected);
    // Read before `*prepared` is moved into the context at set_up_workers.
    const std::uint64_t template_width = prepared->model.width;
    const std::uint64_t template_height = prepared->model.height;
    const bool rgb = prepared->rgb;

    // For example, 4 workers give room for 8 queued frames, so the decoder runs at most that far
    // ahead of matching.
    ScanWorkerContext ctx(static_cast<std::size_t>(QUEUE_FRAMES_PER_WORKER * workers));
    set_up_workers(ctx, roi, opts, std::move(*prepared));
    reserve_results(ctx.results, frames_expected);

    ReaderDone reader_done;
    DecodeEnd end;
    {
        // The scope ensures the destructor joins every thread even when start or run_decoder
        // throws.
        ScanThreads threads(ctx, reader_done);
        threads.start(workers, events, opts.fps);
        end = run_decoder(ffmpeg, decoder_args(video, roi, opts.fps, rgb), frame_size(roi, rgb), ctx.frames, cancel);
        threads.finish();
        // A thread's fault outranks any decode outcome, so partial results are never reported.
        if (auto fault = threads.fault()) std::rethrow_exception(fault);
    }
    // Reached only when the workers quit without a fault, which still leaves frames unmatched.
    if (end.kind == DecodeEnd::Kind::abandoned)
        throw std::runtime_error("every scan worker ended before the decoder's output did");

    if (end.kind == DecodeEnd::Kind::failed) return make_error(end.error);
    // A cancel seen after a finished decode also yields no events.
    if (end.kind == DecodeEnd::Kind::cancelled || cancel.is_set()) return ScanOutput{std::move(*info), {}};

    std::vector<FrameResult>& results = ctx.results;
    // Workers append in completion order, and both the dumps and the trackers expect frame order.
    std::sort(results.begin(), results.end(),
              [](const FrameResult& a, const FrameResult& b) { return a.frame < b.frame; });
    write_scan_dumps(results, opts.fps, roi.w, template_width);

    ScanOutput out{std::move(*info), {}};
    out.events = group_into_events(results, opts, roi.w, template_width, template_height);
    return out;
}

}  // namespace vls::detect
