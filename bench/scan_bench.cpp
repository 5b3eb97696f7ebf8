// One whole detect_kills scan of a 1080p proxy: the probe, the template
// stage, the ffmpeg Roi decoder, the matching workers and the tracker, as
// the command's job runs them. The video is 110 s of moving test picture
// at 30 frames per second, encoded the way the proxy maker encodes with
// libx264, with a kill feed drawn in its top right corner: 19 kills of the
// player (every other one scrolls one feed row down while it shows) among
// lines of other players. It is made once, before any timing, and removed
// at the end. The kill-feed Roi is 400x120, the name template 80x14.
//
// Each Scan case scans with the default options at 3 or 10 frames per second,
// matching gray frames ("gray") or edge maps ("edge", as the interface
// scans by default).
//
//   ./build-m/bench/scan_bench
//   VLS_SCAN_WORKERS=2 ./build-m/bench/scan_bench --benchmark_filter=Scan/gray
//
// The DecodeFloor cases time ffmpeg alone decoding the same area at the
// same rate (gray), the floor under a scan's time.
//
// Counters: frames (scanned per run), scan_fps (scanned frames per second of
// wall time), x_realtime (seconds of video per second of wall time), kills
// (the player's kills that an event starts within half a second of; a run
// that misses one stops the benchmark), events (all events: gray frames also
// match the moving picture behind the feed now and then).
//
// After the table: the scan against its floor, the way the interface scans
// (edge maps, fingerprints, floor 0.4, 4 frames per second) an area of odd
// place and size with the name box at an odd offset in it. The process is
// pinned to 8 and then to 2 cores (the scan's workers set to match), and each
// round runs the floor, the scan's start alone and the scan, so that all
// meet the same load: wall and CPU ratios per round and their medians. The
// start is what the scan runs before its decoder (the video's probe and the
// template's probe and decode, three tool runs); it costs the same for any
// length of video, so "w/o start" is the ratio that a long recording
// approaches.
//
//   ./build/bench/scan_bench --benchmark_filter=none --floor_rounds=7
//   taskset -c 0-7 ./build/bench/scan_bench --benchmark_filter=none
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "detect/scan.hpp"
#include "detect/template.hpp"
#include "media/frame.hpp"
#include "media/probe.hpp"
#include "media/tools.hpp"

namespace {

constexpr int SECONDS = 110;
constexpr int KILLS = 19;
// The kill-feed area and the feed's rows, in frame pixels.
const vls::Roi FEED{1480, 60, 400, 120};
constexpr int ROW_Y[] = {72, 96, 120, 144};
constexpr int NAME_X = 1500, NAME_W = 72, NAME_H = 10;

// Keeps the last "detect-progress" payload: its frame count is the number
// of frames the scan really matched.
class LastProgress : public vls::EventSink {
public:
    void emit(std::string_view, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        last_ = payload;
    }
    std::uint64_t frames() {
        std::lock_guard lock(mutex_);
        const auto parsed = nlohmann::json::parse(last_, nullptr, false);
        return parsed.is_object() ? parsed.value("frame", std::uint64_t{0}) : 0;
    }

private:
    std::mutex mutex_;
    std::string last_;
};

double kill_start(int k) { return 3.0 + 5.5 * k; }

// How many of the player's kills an event starts within half a second of.
int kills_found(const std::vector<vls::detect::KillEvent>& events) {
    int found = 0;
    for (int k = 0; k < KILLS; ++k)
        found += std::any_of(events.begin(), events.end(),
                             [&](const vls::detect::KillEvent& e) { return std::fabs(e.t - kill_start(k)) <= 0.5; });
    return found;
}

std::string box(int x, int y, int w, int h, const char* color, const std::string& on = "") {
    return "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
           ":h=" + std::to_string(h) + ":color=" + color + ":t=fill" + on;
}

// A name as letter-like strokes: each stroke is a full-height bar at an x
// offset, with a width and a tone. The pattern of offsets and tones tells
// one player's name from another's.
struct Stroke {
    int x, w;
    const char* tone;
};
using Name = std::vector<Stroke>;

// One feed line: the killer's name, a weapon icon and the victim's name in
// two parts.
void feed_line(std::string& f, int y, const Name& name, const std::string& on) {
    for (const auto& s : name) f += "," + box(NAME_X + s.x, y, s.w, NAME_H, s.tone, on);
    f += "," + box(NAME_X + 100, y + 2, 24, 6, "0x909090", on);
    f += "," + box(NAME_X + 136, y + 1, 30, 8, "0xb0b0b0", on);
    f += "," + box(NAME_X + 172, y + 1, 44, 8, "0xb0b0b0", on);
}

const char* W = "white";
const char* G = "0xa0a0a0";
const Name PLAYER = {{0, 3, W}, {6, 2, G}, {10, 4, W}, {18, 3, W}, {24, 2, G},
                     {30, 3, W}, {37, 5, G}, {46, 3, W}, {52, 2, W}, {58, 4, G}, {66, 6, W}};
const Name OTHER_A = {{0, 5, G}, {8, 3, W}, {14, 2, W}, {20, 4, G}, {28, 3, W}, {36, 3, G}, {44, 6, W}};
const Name OTHER_B = {{0, 2, W}, {4, 2, W}, {9, 6, G}, {19, 3, W}, {26, 3, W}, {33, 2, G},
                      {40, 4, W}, {48, 3, G}, {56, 2, W}, {62, 5, W}, {72, 3, G}, {80, 4, W}};

std::string feed_filter() {
    // The feed's dark panel (the moving picture shows faintly through it), then two other players' lines that stay.
    std::string f = box(FEED.x, FEED.y, FEED.w, FEED.h, "black@0.85");
    feed_line(f, ROW_Y[2], OTHER_A, "");
    feed_line(f, ROW_Y[3], OTHER_B, "");
    for (int k = 0; k < KILLS; ++k) {
        const double from = kill_start(k), to = from + 2.5;
        auto window = [](double a, double b) {
            char text[64];
            std::snprintf(text, sizeof text, ":enable='gte(t,%.3f)*lt(t,%.3f)'", a, b);
            return std::string(text);
        };
        if (k % 2 == 0) {
            feed_line(f, ROW_Y[0], PLAYER, window(from, to));
        } else {
            feed_line(f, ROW_Y[0], PLAYER, window(from, from + 1.2));
            feed_line(f, ROW_Y[1], PLAYER, window(from + 1.2, to));
        }
    }
    return f;
}

struct Media {
    std::filesystem::path dir;
    std::string video, name_template;
    std::string ffmpeg = vls::resolve_tool("ffmpeg", "FFMPEG_PATH");
    std::string ffprobe = vls::resolve_tool("ffprobe", "FFPROBE_PATH");
    std::string error;

    Media() {
        dir = std::filesystem::temp_directory_path() / ("vls-scan-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        video = (dir / "proxy.mp4").string();
        name_template = (dir / "name.png").string();
        const std::vector<std::string> args = {
            "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=s=1920x1080:r=30:d=" + std::to_string(SECONDS), "-vf", feed_filter(), "-threads", "4",
            "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", video};
        const auto made = vls::run_tool(ffmpeg, args);
        if (!made || !made->success()) {
            error = "could not generate the video: " + (made ? made->err : made.message());
            return;
        }
        // The name of the first kill, 4 pixels of margin each side, 2 above
        // and below: 80 x 14.
        const vls::Roi name{NAME_X - 4, ROW_Y[0] - 2, NAME_W + 8, NAME_H + 4};
        const auto cut = vls::extract_template_job(video, 4.0, name, name_template);
        if (!cut) error = "could not cut the template: " + cut.message();
    }
    ~Media() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const Media& media() {
    static const Media m;
    return m;
}

void BM_Scan(benchmark::State& state, double fps, bool edge) {
    const Media& m = media();
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    vls::detect::DetectOpts opts;
    opts.fps = fps;
    opts.edge = edge;
    std::uint64_t events = 0, frames = 0;
    int kills = 0;
    double wall = 0;
    for (auto _ : state) {
        const vls::CancelFlag cancel;
        LastProgress sink;
        const auto start = std::chrono::steady_clock::now();
        auto out = vls::detect::scan_video(m.ffmpeg, m.ffprobe, m.video, FEED, m.name_template, opts, cancel, sink);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) {
            state.SkipWithError(out.message().c_str());
            return;
        }
        events = out->events.size();
        frames = sink.frames();
        kills = kills_found(out->events);
        if (kills != KILLS) {
            state.SkipWithError(
                ("found " + std::to_string(kills) + " of the " + std::to_string(KILLS) + " kills").c_str());
            return;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["scan_fps"] = static_cast<double>(frames) * runs / wall;
    state.counters["x_realtime"] = SECONDS * runs / wall;
    state.counters["kills"] = kills;
    state.counters["events"] = static_cast<double>(events);
}

// The decode floor: ffmpeg alone, decoding the same area at the same rate
// with the scan's own decoder filter into the null device. A scan's time
// over this one is what the pipe, matching and tracking add to the decode.
void BM_DecodeFloor(benchmark::State& state, double fps, bool rgb) {
    const Media& m = media();
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    std::vector<std::string> args = vls::detect::decoder_args(m.video, FEED, fps, rgb);
    args.back() = "-y";
    args.emplace_back("/dev/null");
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto run = vls::run_tool(m.ffmpeg, args);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!run || !run->success()) {
            state.SkipWithError(run ? run->err.c_str() : run.message().c_str());
            return;
        }
    }
    state.counters["x_realtime"] = SECONDS * static_cast<double>(state.iterations()) / wall;
}

// ---- The scan's ratio to its floor ----

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Cost {
    double wall = 0, cpu = 0;
    double own = 0;  // of that, this process's own threads (the scan's workers, reader, tracker)
};

template <class Run>
Cost measure(Run&& run) {
    const double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    run();
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.own = cpu_seconds(RUSAGE_SELF) - self0;
    c.cpu = c.own + cpu_seconds(RUSAGE_CHILDREN) - children0;
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first `cores` processors of the ones this process may use.
bool pin_to(int cores, const cpu_set_t& allowed) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &set);
            ++taken;
        }
    return taken == cores && sched_setaffinity(0, sizeof set, &set) == 0;
}

void print_floor_ratios(int rounds) {
    const Media& m = media();
    if (!m.error.empty()) {
        std::printf("floor ratio: %s\n", m.error.c_str());
        return;
    }
    // Odd corner and sides; the template was cut at x 1496, y 70, so the name
    // lies 19 and 13 pixels into the area, between the grid's positions.
    const vls::Roi area{1477, 57, 413, 131};
    vls::detect::DetectOpts opts;
    opts.fps = 4;
    opts.threshold = 0.4f;
    opts.edge = true;
    opts.fingerprint = true;
    std::vector<std::string> floor_args = vls::detect::decoder_args(m.video, area, opts.fps, false);
    floor_args.back() = "-y";
    floor_args.emplace_back("/dev/null");

    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const char* before = std::getenv("VLS_SCAN_WORKERS");
    const std::string kept = before ? before : "";
    std::printf("\nScan of a %d s 1080p30 proxy, area %ux%u at %u,%u, interface defaults, %d interleaved rounds\n",
                SECONDS, area.w, area.h, area.x, area.y, rounds);
    std::printf("%-6s %8s %8s %8s %9s %9s %9s %9s %7s %7s %10s %7s\n", "cores", "floor s", "start s", "scan s",
                "floor cpu", "start cpu", "scan cpu", "scan own", "wall x", "cpu x", "w/o start", "events");
    for (int cores : {8, 2}) {
        if (!pin_to(cores, allowed)) {
            std::printf("%-6d (fewer processors allowed)\n", cores);
            continue;
        }
        setenv("VLS_SCAN_WORKERS", std::to_string(cores).c_str(), 1);
        std::vector<double> wall_ratio, cpu_ratio, steady_wall, steady_cpu;
        std::size_t events = 0;
        for (int r = 0; r < rounds; ++r) {
            bool ok = true;
            const Cost floor = measure([&] {
                const auto run = vls::run_tool(m.ffmpeg, floor_args);
                ok = run && run->success();
            });
            const Cost start = measure([&] {
                ok = ok && vls::probe_media(m.ffprobe, m.video) &&
                     vls::detect::prepare_template(m.ffmpeg, m.ffprobe, m.name_template, opts, area);
            });
            const Cost scan = measure([&] {
                const vls::CancelFlag cancel;
                LastProgress sink;
                auto out = vls::detect::scan_video(m.ffmpeg, m.ffprobe, m.video, area, m.name_template, opts,
                                                   cancel, sink);
                ok = ok && out;
                if (out) events = out->events.size();
            });
            if (!ok) {
                std::printf("%-6d a run failed\n", cores);
                break;
            }
            wall_ratio.push_back(scan.wall / floor.wall);
            cpu_ratio.push_back(scan.cpu / floor.cpu);
            steady_wall.push_back((scan.wall - start.wall) / floor.wall);
            steady_cpu.push_back((scan.cpu - start.cpu) / floor.cpu);
            std::printf("%-6d %8.2f %8.2f %8.2f %9.2f %9.2f %9.2f %9.2f %7.3f %7.3f %5.3f/%.3f %7zu\n", cores,
                        floor.wall, start.wall, scan.wall, floor.cpu, start.cpu, scan.cpu, scan.own,
                        wall_ratio.back(), cpu_ratio.back(), steady_wall.back(), steady_cpu.back(), events);
        }
        std::printf("%-6d median of %zu rounds: wall %.3f, cpu %.3f; without the start: wall %.3f, cpu %.3f\n",
                    cores, wall_ratio.size(), median(wall_ratio), median(cpu_ratio), median(steady_wall),
                    median(steady_cpu));
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    if (before)
        setenv("VLS_SCAN_WORKERS", kept.c_str(), 1);
    else
        unsetenv("VLS_SCAN_WORKERS");
}

BENCHMARK_CAPTURE(BM_DecodeFloor, gray_3fps, 3.0, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_DecodeFloor, gray_10fps, 10.0, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Scan, gray_3fps, 3.0, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Scan, gray_10fps, 10.0, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Scan, edge_3fps, 3.0, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Scan, edge_10fps, 10.0, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    // --floor_rounds=N (0 leaves the ratio out); the rest goes to the benchmark library.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--floor_rounds=";
        if (std::string_view(argv[i]).substr(0, flag.size()) == flag)
            rounds = std::atoi(argv[i] + flag.size());
        else
            argv[out++] = argv[i];
    }
    argc = out;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (rounds > 0) print_floor_ratios(rounds);
    return 0;
}
