// Where a scan worker's CPU goes, per frame, on real decoded frames: the
// edge map (or other preprocessing), the grid search with its rejection
// bound and refinement, suppression and fingerprints. The frames are the
// scan decoder's own output for a video and area given on the command line,
// decoded once before any timing; the template goes through the scan's own
// template stage. Each stage is timed on one thread with the thread's CPU
// clock, over every frame, and printed as microseconds per frame.
//
//   ./build/bench/scan_stages_bench VIDEO TEMPLATE X Y W H [FPS] [--gray]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/fingerprint.hpp"
#include "detect/ncc.hpp"
#include "detect/scan.hpp"
#include "detect/template.hpp"
#include "media/tools.hpp"

namespace {

using namespace vls::detect;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool gray = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gray")
            gray = true;
        else
            positional.push_back(a);
    }
    if (positional.size() < 6) {
        std::fprintf(stderr, "usage: %s VIDEO TEMPLATE X Y W H [FPS] [--gray]\n", argv[0]);
        return 2;
    }
    const std::string video = positional[0], template_path = positional[1];
    const vls::Roi roi{static_cast<std::uint32_t>(std::stoul(positional[2])),
                       static_cast<std::uint32_t>(std::stoul(positional[3])),
                       static_cast<std::uint32_t>(std::stoul(positional[4])),
                       static_cast<std::uint32_t>(std::stoul(positional[5]))};
    DetectOpts opts;  // the interface's defaults
    opts.fps = positional.size() > 6 ? std::stod(positional[6]) : 4.0;
    opts.threshold = 0.4f;
    opts.edge = !gray;
    opts.fingerprint = true;

    const std::string ffmpeg = vls::resolve_tool("ffmpeg", "FFMPEG_PATH");
    const std::string ffprobe = vls::resolve_tool("ffprobe", "FFPROBE_PATH");
    auto prepared = prepare_template(ffmpeg, ffprobe, template_path, opts, roi);
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.message().c_str());
        return 1;
    }
    const auto decoded = vls::run_tool(ffmpeg, decoder_args(video, roi, opts.fps, prepared->rgb));
    if (!decoded || !decoded->success()) {
        std::fprintf(stderr, "the decoder failed\n");
        return 1;
    }
    const std::size_t size = static_cast<std::size_t>(frame_size(roi, prepared->rgb));
    const std::size_t frames = decoded->out.size() / size;

    ScanWorkerContext ctx(1);
    set_up_workers(ctx, roi, opts, std::move(*prepared));

    MatchScratch scratch;
    std::size_t mask_pixels = 0, mask_runs = 0;
    for (std::size_t j = 0; j < ctx.model.height; ++j)
        for (std::size_t i = 0; i < ctx.model.width; ++i) {
            const bool on = ctx.model.mask[j * ctx.model.width + i] != 0;
            mask_pixels += on;
            mask_runs += on && (i == 0 || !ctx.model.mask[j * ctx.model.width + i - 1]);
        }
    double t_pre = 0, t_match = 0, t_suppress = 0, t_fp = 0, t_copy = 0;
    std::size_t candidates = 0, hits = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        double t0 = thread_seconds();
        Bytes frame(decoded->out.begin() + static_cast<std::ptrdiff_t>(k * size),
                    decoded->out.begin() + static_cast<std::ptrdiff_t>((k + 1) * size));
        double t1 = thread_seconds();
        const Bytes image = preprocess_frame(std::move(frame), ctx);
        double t2 = thread_seconds();
        const auto found = match_frame(image, ctx.width, ctx.height, ctx.model, ctx.step, ctx.threshold, scratch);
        double t3 = thread_seconds();
        const auto kept = suppress(found, ctx.model.width, ctx.model.height);
        double t4 = thread_seconds();
        for (const Candidate& c : kept)
            (void)extract_fingerprint(image, roi.w, roi.h, static_cast<std::size_t>(ctx.template_height), c.x, c.y);
        double t5 = thread_seconds();
        t_copy += t1 - t0;
        t_pre += t2 - t1;
        t_match += t3 - t2;
        t_suppress += t4 - t3;
        t_fp += t5 - t4;
        candidates += found.size();
        hits += kept.size();
    }
    const double per = frames ? 1e6 / static_cast<double>(frames) : 0;
    std::printf("%zu frames of %ux%u, template %llux%llu, %s, kernel %s\n", frames, roi.w, roi.h,
                static_cast<unsigned long long>(ctx.model.width), static_cast<unsigned long long>(ctx.model.height),
                gray ? "gray" : "edge", match_kernel_name(best_match_kernel()));
    std::printf("us per frame: copy %.1f, preprocess %.1f, match %.1f, suppress %.1f, fingerprints %.1f\n",
                t_copy * per, t_pre * per, t_match * per, t_suppress * per, t_fp * per);
    std::printf("mask: %zu pixels in %zu runs\n", mask_pixels, mask_runs);
    std::printf("candidates per frame %.2f, hits per frame %.2f\n", static_cast<double>(candidates) / frames,
                static_cast<double>(hits) / frames);
    return 0;
}
