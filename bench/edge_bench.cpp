// Edge preprocessing of one kill-feed frame, as every worker runs it per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "detect/filters.hpp"

namespace {

using vls::detect::Bytes;

// Dark background with bright text-like strokes and mild noise, close to a
// captured kill feed.
Bytes feed_like_frame(std::size_t w, std::size_t h) {
    // A fixed seed makes every case and every run time the same frame, so the cases stay
    // comparable.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> noise(-6, 6);
    Bytes img(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // The background is 30 plus noise, so 24 to 36, and a stroke pixel is 220 plus noise,
            // so 214 to 226; the cast below therefore never wraps.
            int v = 30 + noise(rng);
            // Strokes fill rows 6..11 of every 18, leave out every fifth group of 4 columns, and
            // keep 4 of every 7 diagonals; at y 7, x 7 gives (7+7)%7 = 0 and is bright, while x 4
            // gives 11%7 = 4 and stays dark.
            if ((y / 6) % 3 == 1 && (x / 4) % 5 != 0 && ((x + y) % 7) < 4) v = 220 + noise(rng);
            img[y * w + x] = static_cast<std::uint8_t>(v);
        }
    return img;
}

void BM_BuildEdgeMap(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    // The frame is built before the timed loop, so only the edge map's cost is measured.
    const Bytes frame = feed_like_frame(w, h);
    const vls::detect::EdgeOptions opts;  // the defaults of unset knobs
    for (auto _ : state) {
        // A new result buffer each iteration, so the time includes its allocation;
        // BM_BuildEdgeMapReused leaves that out.
        Bytes edges = vls::detect::build_edge_map(frame, w, h, opts);
        // DoNotOptimize on the data and ClobberMemory keep the compiler from dropping the map's
        // writes as unused.
        benchmark::DoNotOptimize(edges.data());
        benchmark::ClobberMemory();
    }
    // One item per iteration, so the reported items per second is frames per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A worker's loop: scratch memory and result buffer kept across frames.
void BM_BuildEdgeMapReused(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    const Bytes frame = feed_like_frame(w, h);
    const vls::detect::EdgeOptions opts;
    // Kept outside the loop, as a worker keeps them, so each frame after the first is handed the
    // memory the previous one left.
    vls::detect::EdgeScratch scratch;
    Bytes edges;
    for (auto _ : state) {
        vls::detect::build_edge_map_into(frame, w, h, opts, scratch, edges);
        benchmark::DoNotOptimize(edges.data());
        benchmark::ClobberMemory();
    }
}

void BM_BuildEdgeMapStrongBlur(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    const Bytes frame = feed_like_frame(w, h);
    vls::detect::EdgeOptions opts;
    // Blur and strong are turned on over the other defaults.
    opts.blur = true;
    opts.strong = true;
    for (auto _ : state) {
        Bytes edges = vls::detect::build_edge_map(frame, w, h, opts);
        benchmark::DoNotOptimize(edges.data());
        benchmark::ClobberMemory();
    }
}

// The pipeline's stages on their own, to see where the time goes.
template <Bytes (*Stage)(const Bytes&, std::size_t, std::size_t)>
void BM_Stage(benchmark::State& state) {
    const auto w = static_cast<std::size_t>(state.range(0));
    const auto h = static_cast<std::size_t>(state.range(1));
    const Bytes frame = feed_like_frame(w, h);
    for (auto _ : state) {
        Bytes out = Stage(frame, w, h);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Fixed parameters fit each stage to the plain (frame, width, height) signature that BM_Stage
// takes as its template argument.
Bytes denoise(const Bytes& f, std::size_t w, std::size_t h) { return vls::detect::denoise_3x3(f, w, h, 40); }
Bytes sharpen(const Bytes& f, std::size_t w, std::size_t h) { return vls::detect::sharpen_3x3(f, w, h, 0.65f); }
Bytes blur(const Bytes& f, std::size_t w, std::size_t h) { return vls::detect::box_blur_3x3(f, w, h); }
Bytes sobel(const Bytes& f, std::size_t w, std::size_t h) { return vls::detect::sobel_magnitude(f, w, h); }
Bytes percentile(const Bytes& f, std::size_t w, std::size_t h) {
    vls::detect::EdgeOptions o;
    // With denoise and sharpen off, the rest of build_edge_map is timed, for comparison with the
    // stages timed alone.
    o.denoise = o.sharpen = false;
    return vls::detect::build_edge_map(f, w, h, o);
}

}  // namespace

// Each Args pair becomes range(0) and range(1), the width and height; the stage cases use only the
// 400x120 size.
BENCHMARK(BM_Stage<denoise>)->Name("Denoise")->Args({400, 120})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage<sharpen>)->Name("Sharpen")->Args({400, 120})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage<blur>)->Name("BoxBlur")->Args({400, 120})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage<sobel>)->Name("Sobel")->Args({400, 120})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage<percentile>)->Name("PercentileEdges")->Args({400, 120})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildEdgeMap)->Args({400, 120})->Args({700, 300})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildEdgeMapReused)->Args({400, 120})->Args({700, 300})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildEdgeMapStrongBlur)->Args({400, 120})->Args({700, 300})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
