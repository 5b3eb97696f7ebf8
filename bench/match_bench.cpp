// Matching cost of one kill-feed frame: the vector kernels against the plain
// scalar definition, for two kill-feed sizes and the gray, edge and colour
// modes at the default stride. After the table it prints the fast/scalar
// ratio of every case. The Match cases are the whole search (the rejection
// bound and the refinement included); the Grid cases score every grid
// position, the kernels' own speed against the scalar definition.
//
//   ./build-b/bench/match_bench                      # all cases
//   ./build-b/bench/match_bench --benchmark_filter=Match/400x120
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "detect/color.hpp"
#include "detect/filters.hpp"
#include "detect/ncc.hpp"

namespace {

using namespace vls::detect;

// Grid stride used by every match, grid and frame case and by grid_positions.
constexpr std::uint64_t STEP = 2;
constexpr float THRESHOLD = 0.55f;

// Frame width and height, then template width and height; the name goes into each benchmark's
// name.
struct Size {
    const char* name;
    std::uint64_t w, h, tw, th;
};
const Size SIZES[] = {{"400x120_80x14", 400, 120, 80, 14}, {"700x300_120x20", 700, 300, 120, 20}};
const char* MODES[] = {"gray", "edge", "colour"};

// The matching form of a prepared template, with the "auto" choice between
// the bright and the dark side of its Otsu split, or all pixels.
TemplateModel make_model(const Bytes& prepared, std::uint64_t tw, std::uint64_t th, bool full_mask) {
    // The mask starts as all pixels, which the edge mode keeps; the other modes narrow it below.
    TemplateModel m;
    m.width = tw;
    m.height = th;
    m.mask.assign(tw * th, 1);
    if (!full_mask) {
        // Pixels at or above the Otsu threshold count as bright.
        const std::uint8_t t = otsu_threshold(prepared);
        double bright = 0;
        for (std::uint8_t v : prepared) bright += v >= t;
        const double n = static_cast<double>(prepared.size()), dark = n - bright;
        // Keeps the side whose pixel count is nearer 35% of the template: for 80x14 = 1120 pixels
        // the target is 392, so 300 bright against 820 dark gives 92 against 428 and keeps the
        // bright side; a tie also keeps the bright side.
        const bool use_dark = std::fabs(dark - 0.35 * n) < std::fabs(bright - 0.35 * n);
        std::size_t marked = 0;
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            // Needs prepared.size() equal to tw * th, since the mask and values are sized from
            // those.
            m.mask[i] = use_dark ? prepared[i] < t : prepared[i] >= t;
            marked += m.mask[i];
        }
        // For 1120 pixels the limit is 22.4, so even 22 marked pixels fall back to the full mask.
        if (static_cast<double>(marked) < 0.02 * n) m.mask.assign(tw * th, 1);  // too few: all pixels
    }
    double sum = 0;
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (m.mask[i]) {
            ++m.count;
            sum += prepared[i];
        }
    // The mean of the masked pixels only; unmasked entries stay 0 below, so they add nothing to a
    // dot product with these values.
    const double mean = sum / static_cast<double>(m.count);
    m.values.assign(tw * th, 0.0f);
    double ss = 0;
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (m.mask[i]) {
            const double d = prepared[i] - mean;
            m.values[i] = static_cast<float>(d);
            ss += d * d;
        }
    // When every masked pixel has the same value the sum of squares is 0, and the norm is set to
    // 1e-9 so it is never zero.
    m.norm = ss == 0 ? 1e-9f : static_cast<float>(std::sqrt(ss));
    return m;
}

// A kill-feed-like RGB strip: a dark textured background with lines of
// coloured "letters"; the template is cut from one of the lines.
struct Scene {
    std::uint64_t w, h, tw, th;
    Bytes rgb, gray;          // the frame
    Bytes tpl_rgb, tpl_gray;  // the template
    // The key colour both paints the keyed strokes and serves as the colour mode's key in prepare
    // and bench_frame.
    Rgb key{226, 190, 90};

    explicit Scene(const Size& s) : w(s.w), h(s.h), tw(s.tw), th(s.th) {
        // Fixed seed: every Scene of a given Size is identical, so prepare and bench_frame, which
        // each build their own, see the same frame.
        std::mt19937 rng(1234);
        rgb.resize(w * h * 3);
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) {
                std::uint8_t* p = &rgb[(y * w + x) * 3];
                // The background runs from 30 to 63, the diagonal ramp adding 0..22 and the noise
                // 0..11; with the +4 and +8 on green and blue it stays under 72.
                const int base = 30 + static_cast<int>((x + 2 * y) % 23) + static_cast<int>(rng() % 12);
                p[0] = static_cast<std::uint8_t>(base);
                p[1] = static_cast<std::uint8_t>(base + 4);
                p[2] = static_cast<std::uint8_t>(base + 8);
                // Strokes on every feed line (a line every th + 6 rows).
                const std::uint64_t line = y % (th + 6);
                // With th 14 the period is 20 rows and strokes fill rows 2..13 of each; a pixel
                // there is a stroke when (7x + 3y) % 11 is below 4 or it lies in the first 3
                // columns of every 15.
                if (line >= 2 && line < th && ((x * 7 + y * 3) % 11 < 4 || (x / 3) % 5 == 0)) {
                    // Strokes in every third 40-pixel band (x 0..39, 120..159, ...) take the key
                    // colour, the rest near-white 235.
                    const bool keyed = (x / 40) % 3 == 0;
                    p[0] = keyed ? key.r : 235;
                    p[1] = keyed ? key.g : 235;
                    p[2] = keyed ? key.b : 235;
                }
            }
        gray.resize(w * h);
        for (std::size_t i = 0; i < w * h; ++i)
            gray[i] = static_cast<std::uint8_t>((rgb[3 * i] * 77 + rgb[3 * i + 1] * 150 + rgb[3 * i + 2] * 29) >> 8);
        // The template is cut from the second feed line's first th rows, from x 40; with th 14
        // that is rows 20..33, whose first two rows carry no strokes. The 80-wide template spans
        // columns 40..119, bands 1 and 2, so it has no keyed strokes; the 120-wide one reaches x
        // 120..159 and has some.
        const std::uint64_t x0 = 40, y0 = th + 6;
        for (std::uint64_t j = 0; j < th; ++j)
            for (std::uint64_t i = 0; i < tw; ++i) {
                const std::size_t src = (y0 + j) * w + x0 + i;
                tpl_gray.push_back(gray[src]);
                for (int c = 0; c < 3; ++c) tpl_rgb.push_back(rgb[src * 3 + c]);
            }
    }
};

struct Prepared {
    Bytes image;
    TemplateModel model;
};

// Each call builds its own Scene; edge matches edge maps with default options and a full mask,
// colour matches distance maps to the key at 70, and gray the plain gray frame, the last two with
// the automatic mask.
Prepared prepare(const Size& size, const std::string& mode) {
    const Scene scene(size);
    const EdgeOptions opts;
    Prepared p;
    if (mode == "edge") {
        p.image = build_edge_map(scene.gray, scene.w, scene.h, opts);
        p.model = make_model(build_edge_map(scene.tpl_gray, scene.tw, scene.th, opts), scene.tw, scene.th, true);
    } else if (mode == "colour") {
        p.image = color_distance_map(scene.rgb, scene.w * scene.h, scene.key, 70.0f);
        p.model = make_model(color_distance_map(scene.tpl_rgb, scene.tw * scene.th, scene.key, 70.0f), scene.tw,
                             scene.th, false);
    } else {
        p.image = scene.gray;
        p.model = make_model(scene.tpl_gray, scene.tw, scene.th, false);
    }
    return p;
}

// Scratch lives across iterations as in a worker; the counters report the last iteration's
// candidate count and the template's masked pixel count.
void bench_match(benchmark::State& state, Size size, std::string mode, MatchKernel kernel) {
    const Prepared p = prepare(size, mode);
    MatchScratch scratch;
    std::size_t candidates = 0;
    const bool fast = kernel != MatchKernel::Scalar;
    for (auto _ : state) {
        // The Scalar case runs the separate reference search rather than match_frame, so the ratio
        // compares against the plain definition.
        auto c = fast ? match_frame(p.image, size.w, size.h, p.model, STEP, THRESHOLD, scratch, kernel)
                      : match_frame_reference(p.image, size.w, size.h, p.model, STEP, THRESHOLD);
        candidates = c.size();
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["candidates"] = static_cast<double>(candidates);
    state.counters["mask_px"] = static_cast<double>(p.model.count);
    state.SetLabel(match_kernel_name(kernel));
}

// The scores of every grid position with no position skipped: the kernels'
// own speed, without refinement and without the rejection bound.
void bench_grid(benchmark::State& state, Size size, std::string mode, MatchKernel kernel) {
    const Prepared p = prepare(size, mode);
    MatchScratch scratch;
    const float every = -std::numeric_limits<float>::infinity();
    // The grid's x and y positions at STEP; the scalar branch scores them row by row, y outer and
    // x inner.
    const auto xs = grid_positions(size.w, size.tw, STEP), ys = grid_positions(size.h, size.th, STEP);
    std::vector<float> scores(xs.size() * ys.size());
    for (auto _ : state) {
        if (kernel == MatchKernel::Scalar) {
            std::size_t i = 0;
            for (std::uint64_t y : ys)
                for (std::uint64_t x : xs) scores[i++] = score_position_reference(p.image, size.w, x, y, p.model);
            benchmark::DoNotOptimize(scores.data());
        } else {
            // Here the scores land in scratch.grid, which is what DoNotOptimize keeps alive.
            score_grid(p.image, size.w, size.h, p.model, STEP, every, scratch, kernel);
            benchmark::DoNotOptimize(scratch.grid.data());
        }
    }
    state.SetLabel(match_kernel_name(kernel));
}

// The whole per-frame work of a worker: preprocessing, matching, suppression
// and fingerprints.
void bench_frame(benchmark::State& state, Size size, std::string mode) {
    // This Scene supplies the RGB frame and the key; prepare builds an identical one for the
    // model.
    const Scene scene(size);
    const Prepared p = prepare(size, mode);
    vls::detect::ScanWorkerContext ctx(1);
    ctx.width = size.w;
    ctx.height = size.h;
    ctx.step = STEP;
    ctx.template_height = size.th;
    ctx.model = p.model;
    ctx.threshold = THRESHOLD;
    ctx.edge = mode == "edge";
    // Colour mode feeds the RGB frame and edge mode sets edge, so the preprocessing happens inside
    // the timed call.
    ctx.rgb = mode == "colour";
    ctx.key = scene.key;
    ctx.fingerprint = true;
    const Bytes& frame = ctx.rgb ? scene.rgb : scene.gray;
    MatchScratch scratch;
    std::size_t hits = 0;
    for (auto _ : state) {
        FrameResult r = process_frame({0, frame}, ctx, scratch);
        hits = r.hits.size();
        benchmark::DoNotOptimize(r.hits.data());
    }
    state.counters["hits"] = static_cast<double>(hits);
}

// Prints the usual table, then the fast/scalar ratio of each matching case.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Tabular output, in colour when main finds stdout is a terminal.
    explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Failed runs and aggregate rows such as means are skipped, so only plain iteration
            // runs are stored.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            // Keyed by full name, kept sorted by the map; the time is in the run's unit,
            // milliseconds for every case registered in main, matching the ms printed.
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nfast = %s on this machine; ratio = scalar time / kernel time per frame\n",
                    match_kernel_name(MatchKernel::Auto));
        for (const auto& [name, scalar] : times_) {
            // Each name containing /scalar is a reference, and its prefix pairs it with every
            // other stored name under that prefix, e.g. Match/400x120_80x14/gray/scalar with
            // .../gray/fast, giving scalar time over fast time.
            const auto pos = name.rfind("/scalar");
            if (pos == std::string::npos) continue;
            const std::string base = name.substr(0, pos);
            for (const auto& [other, t] : times_) {
                // A zero or negative time is skipped so the ratio never divides by zero.
                if (other.rfind(base + "/", 0) != 0 || other == name || t <= 0) continue;
                std::printf("%-30s %-16s %8.3f ms  scalar %8.3f ms  ratio %5.1fx\n", base.c_str(),
                            other.substr(base.size() + 1).c_str(), t, scalar, scalar / t);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Every case is registered before Initialize parses the flags, so --benchmark_filter can
    // select among them.
    for (const Size& size : SIZES)
        for (const char* mode : MODES) {
            const std::string base = std::string("Match/") + size.name + "/" + mode;
            // The Auto kernel's case is named fast.
            benchmark::RegisterBenchmark((base + "/fast").c_str(), bench_match, size, std::string(mode),
                                         MatchKernel::Auto)
                ->Unit(benchmark::kMillisecond);
            // The other kernels a different machine may fall back to.
            for (MatchKernel k : {MatchKernel::Avx2, MatchKernel::Portable})
                if (k != best_match_kernel() && match_kernel_supported(k))
                    benchmark::RegisterBenchmark((base + "/fast-" + match_kernel_name(k)).c_str(), bench_match, size,
                                                 std::string(mode), k)
                        ->Unit(benchmark::kMillisecond);
            // The scalar case shares the Match prefix, which is how the reporter pairs it with the
            // fast cases.
            benchmark::RegisterBenchmark((base + "/scalar").c_str(), bench_match, size, std::string(mode),
                                         MatchKernel::Scalar)
                ->Unit(benchmark::kMillisecond);
            const std::string grid = std::string("Grid/") + size.name + "/" + mode;
            // The grid registers every supported kernel, Avx512 included, each named by
            // match_kernel_name.
            for (MatchKernel k : {MatchKernel::Avx512, MatchKernel::Avx2, MatchKernel::Portable, MatchKernel::Scalar})
                if (match_kernel_supported(k))
                    benchmark::RegisterBenchmark((grid + "/" + match_kernel_name(k)).c_str(), bench_grid, size,
                                                 std::string(mode), k)
                        ->Unit(benchmark::kMillisecond);
            // One Frame case per size and mode, with no kernel choice.
            benchmark::RegisterBenchmark((std::string("Frame/") + size.name + "/" + mode).c_str(), bench_frame,
                                         size, std::string(mode))
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    // Arguments that Initialize did not consume end the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
