#pragma once
// The scan engine: one whole scan of a video for the name template. It probes
// the video, checks the kill-feed Roi against it, prepares the template, then
// runs an ffmpeg decoder that writes only the Roi's pixels at the scan's frame
// rate into a pipe. The calling thread reads that pipe one frame at a time and
// hands the frames to a pool of matching workers through a bounded channel; a
// progress thread reports "detect-progress" while they work. Once the decoder
// ends (or the scan is cancelled or fails) every thread is joined, and the
// per-frame matches are grouped into kill events by one of the trackers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "detect/ncc.hpp"
#include "detect/template.hpp"
#include "detect/types.hpp"
#include "media/frame.hpp"
#include "media/probe.hpp"

namespace vls::detect {

// At most one worker per this many frames expected.
inline constexpr std::uint64_t FRAMES_PER_WORKER = 250;
// The default worker count never exceeds this; VLS_SCAN_WORKERS may.
inline constexpr std::uint64_t MAX_DEFAULT_WORKERS = 8;
// The default when the processor count is unknown.
inline constexpr std::uint64_t FALLBACK_WORKERS = 4;
// Channel capacity per worker.
inline constexpr std::uint64_t QUEUE_FRAMES_PER_WORKER = 2;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{150};

inline constexpr std::string_view DETECT_PROGRESS_EVENT = "detect-progress";

struct ScanOutput {
    VideoInfo info;
    std::vector<KillEvent> events;  // ordered by time; empty for a cancelled scan
};

// One whole scan. A cancelled scan succeeds with no events. Every thread and
// the decoder have ended when this returns, whatever the outcome. A worker or
// progress thread that fails, or one that cannot be started, makes this throw
// once everything is joined, so the job ends abnormally instead of answering
// a result it cannot vouch for.
Result<ScanOutput> scan_video(std::string_view ffmpeg, std::string_view ffprobe, const std::string& video,
                              const Roi& roi, const std::string& template_path, const DetectOpts& opts,
                              const CancelFlag& cancel, EventSink& events);

// ---- The steps of a scan, for the engine and its tests ----

// The Roi lies within the frame; an edge exactly at the frame's border passes.
// Sums are taken in 64 bits, so a Roi cannot wrap around into the frame.
Status check_roi_in_frame(const Roi& roi, std::uint32_t width, std::uint32_t height);

// floor(duration * fps) as an unsigned count, saturating (negative or NaN
// gives 0), and at least 1.
std::uint64_t expected_frames(double duration, double fps);

// min(processors, 8), or 4 when the processor count is unknown (0).
std::uint64_t default_worker_count(unsigned processors);

// The number of workers: the knob's value when set (uncapped), else the
// default; then at least 1 and at most one per 250 expected frames.
std::uint64_t scan_worker_count(std::optional<std::uint64_t> knob, unsigned processors,
                                std::uint64_t frames_expected);

// The frame rate as the decoder's filter takes it: a whole value as a plain
// unsigned integer ("4"; negative whole values give "0"), else the shortest
// decimal that reads back exactly ("2.5").
std::string fps_filter_text(double fps);

// The decoder's 13 arguments for the Roi of `video` at `fps`, gray or RGB24.
std::vector<std::string> decoder_args(const std::string& video, const Roi& roi, double fps, bool rgb);

// Bytes of one decoded Roi frame (64-bit arithmetic).
std::uint64_t frame_size(const Roi& roi, bool rgb);

// What the workers of a scan of `roi` with `opts` are given of the prepared
// template, which the context then owns.
void set_up_workers(ScanWorkerContext& ctx, const Roi& roi, const DetectOpts& opts, PreparedTemplate prepared);

// {"frame":n,"t":t}, keys ascending; t is null when not finite.
std::string detect_progress_payload(std::uint64_t frame, double t);

// Emits one "detect-progress"; a failing sink is ignored.
void emit_detect_progress(EventSink& events, std::uint64_t frame, double t);

// Tells the progress thread that the reader has finished. Setting it also
// wakes a progress thread that is between two reports, so the last report
// is not held back by a full interval.
class ReaderDone {
public:
    void set();
    bool is_set() const { return done_.load(); }
    // Waits up to `interval`; true when the reader has finished meanwhile.
    bool wait_for(std::chrono::milliseconds interval);

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The progress thread's body: a report at once, one per interval while the
// reader works, and a last one after it has finished.
void report_progress(ReaderDone& reader_done, const std::atomic<std::uint64_t>& frames_done, EventSink& events,
                     double fps, std::chrono::milliseconds interval = PROGRESS_INTERVAL);

// The worker threads and the progress thread of one scan. Whatever happens
// on the job's thread, the destructor closes the channel, tells the progress
// thread that reading is over and joins everything that was started. A
// thread body that throws is caught and kept as the scan's fault; when the
// last worker is gone the channel is closed, so a reader waiting for room
// in it is never left waiting for ever.
class ScanThreads {
public:
    using WorkerBody = void (*)(ScanWorkerContext&);

    ScanThreads(ScanWorkerContext& ctx, ReaderDone& reader_done, WorkerBody body = scan_worker)
        : ctx_(ctx), reader_done_(reader_done), body_(body) {}
    ScanThreads(const ScanThreads&) = delete;
    ScanThreads& operator=(const ScanThreads&) = delete;
    ~ScanThreads() { finish(); }

    // `workers` worker threads, then the progress thread. Throws when a
    // thread cannot be started; those already running are joined later by
    // `finish` or the destructor.
    void start(std::uint64_t workers, EventSink& events, double fps);

    // Closes the channel (the workers finish the frames still queued, then
    // end), sets the reader's end and joins every thread. Safe to repeat.
    void finish();

    // The first fault of a thread body, or null.
    std::exception_ptr fault();

private:
    void worker_main();
    void record_fault();

    ScanWorkerContext& ctx_;
    ReaderDone& reader_done_;
    WorkerBody body_;
    std::vector<std::thread> workers_;
    std::thread progress_;
    std::atomic<std::uint64_t> alive_{0};
    std::mutex fault_mutex_;
    std::exception_ptr fault_;
};

// The tracking stage: the fingerprint tracker or the plain one, then one
// event per feed line (see one_event_per_line), the line being as tall as
// the suppression's row radius. Results are sorted by frame index.
std::vector<KillEvent> group_into_events(std::span<const FrameResult> results, const DetectOpts& opts,
                                         std::uint64_t frame_width, std::uint64_t template_width,
                                         std::uint64_t template_height);

// How the reading of the decoder's output ended.
struct DecodeEnd {
    enum class Kind {
        finished,   // output ended and the decoder exited with status 0
        cancelled,  // the cancel flag was seen between frames
        failed,     // `error` says why
        abandoned,  // the channel was closed under the reader: no worker is left
    };
    Kind kind = Kind::failed;
    std::string error;
    std::uint64_t frames = 0;  // whole frames handed to the channel
};

// Starts the decoder and feeds its output, in whole frames of `frame_bytes`
// bytes, into `channel`, testing `cancel` before the first frame and after
// every frame. The decoder has ended and been waited for when this returns.
DecodeEnd run_decoder(std::string_view ffmpeg, const std::vector<std::string>& args, std::uint64_t frame_bytes,
                      FrameChannel& channel, const CancelFlag& cancel);

}  // namespace vls::detect
