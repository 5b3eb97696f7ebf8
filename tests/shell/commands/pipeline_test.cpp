// The user's whole road through the native side, driven through the headless
// runner with the same commands and arguments the interface sends: prepare
// the workspace, probe the source, make a smaller proxy, capture the
// kill-feed strip and the name from the proxy, scan the proxy, keep the
// events in the project file, and render a montage from the source around
// the kills that were found.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace vls {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::EnvOverride;
using test::ScratchDir;

// One run of the runner: the events it printed, in order, and its answer.
struct Invocation {
    int status = -1;
    std::vector<std::pair<std::string, json>> events;
    bool ok = false;
    json answer;
    std::string output;  // everything printed, for failure messages
};

Invocation invoke(const std::string& name, const json& args = json::object()) {
    Invocation run;
    run.status = test::run_program({VLS_INVOKE_PATH, name, args.dump()}, &run.output);
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("event ", 0) == 0) {
            const std::size_t space = line.find(' ', 6);
            if (space == std::string::npos) continue;
            run.events.emplace_back(line.substr(6, space - 6), json::parse(line.substr(space + 1)));
        } else if (line.rfind("ok ", 0) == 0) {
            run.ok = true;
            run.answer = json::parse(line.substr(3));
        } else if (line.rfind("err ", 0) == 0) {
            run.answer = json::parse(line.substr(4));
        }
    }
    return run;
}

// Payloads of the events of one name.
std::vector<json> events_named(const Invocation& run, const std::string& name) {
    std::vector<json> payloads;
    for (const auto& [event, payload] : run.events)
        if (event == name) payloads.push_back(payload);
    return payloads;
}

// The generated capture. Everything is laid out in proxy pixels: the source
// is exactly twice the proxy's size, so the proxy step halves every shape.
constexpr int SCALE = 2;
constexpr int SOURCE_W = 1280, SOURCE_H = 720;
constexpr std::uint32_t PROXY_HEIGHT = 360;
constexpr int PROXY_W = 640;
constexpr double SOURCE_SECONDS = 10.0;
constexpr int SOURCE_FPS = 30;

// The kill-feed area, and the name box with the margin the user draws
// around it; the template's corner is 4 pixels up and left of the name's.
constexpr int ROI_X = 400, ROI_Y = 16, ROI_W = 224, ROI_H = 96;
constexpr int NAME_W = 48, NAME_H = 16, MARGIN = 4;

// One kill-feed line naming the player: the name's top-left corner in proxy
// pixels, shown from `from` up to (not including) `to`.
struct FeedLine {
    int x, y;
    double from, to;
};
// Three kills, the second one feed row lower. The gaps are longer than the
// tracker's end gap, and the lines end a few seconds before the capture.
const FeedLine KILLS[] = {{500, 30, 1.0, 2.5}, {480, 60, 4.0, 5.5}, {500, 30, 7.0, 8.0}};
// The name is captured in the first kill.
constexpr double CAPTURE_TIME = 1.5;

// The interface's scan options. The edge pipeline is on, as by default;
// the threshold is raised above the default candidate floor so that the
// dull boxes of the feed line (the weapon and the victim) stay below it.
constexpr double SCAN_FPS = 4.0;
const json SCAN_OPTS = {
    {"threshold", 0.7}, {"fps", SCAN_FPS}, {"binarize", false}, {"edge", true}, {"fingerprint", true}};

// The lavfi filter that draws the feed lines onto the source. The name is a
// white block with two dark holes, large enough to survive the proxy's lossy
// encode; a dull weapon box sits on its left and a victim box on its right.
std::string feed_filter() {
    std::string filter;
    for (const auto& k : KILLS) {
        // A hair before each boundary, so frames that fall exactly on it are
        // decided the intended way.
        std::ostringstream on;
        on << ":enable='gte(t," << k.from - 0.005 << ")*lt(t," << k.to - 0.005 << ")'";
        auto box = [&](int x, int y, int w, int h, const char* color) {
            if (!filter.empty()) filter += ",";
            filter += "drawbox=x=" + std::to_string(x * SCALE) + ":y=" + std::to_string(y * SCALE) +
                      ":w=" + std::to_string(w * SCALE) + ":h=" + std::to_string(h * SCALE) + ":color=" + color +
                      ":t=fill" + on.str();
        };
        box(k.x, k.y, NAME_W, NAME_H, "white");
        box(k.x + 6, k.y + 4, 12, 8, "0x181818");
        box(k.x + 30, k.y + 4, 8, 8, "0x181818");
        box(k.x - 36, k.y + 2, 24, 12, "0x707070");
        box(k.x + 56, k.y, 40, 16, "0x585858");
    }
    return filter;
}

void make_source(const std::string& path) {
    const std::string seconds = std::to_string(static_cast<int>(SOURCE_SECONDS));
    const std::vector<std::string> argv = {
        "/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
        "color=c=0x202020:s=" + std::to_string(SOURCE_W) + "x" + std::to_string(SOURCE_H) +
            ":r=" + std::to_string(SOURCE_FPS) + ":d=" + seconds,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-vf", feed_filter(),
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path};
    ASSERT_EQ(test::run_program(argv), 0) << "could not generate " << path;
}

// Mean gray level of a w x h crop of the video's frame at `time`.
double mean_gray(const std::string& video, double time, int x, int y, int w, int h) {
    std::string raw;
    const std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(time), "-i", video,
                                           "-frames:v", "1", "-vf",
                                           "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" +
                                               std::to_string(x) + ":" + std::to_string(y),
                                           "-f", "rawvideo", "-pix_fmt", "gray", "-"};
    EXPECT_EQ(test::run_program(argv, &raw), 0) << video << " at " << time;
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(w * h)) << video << " at " << time;
    if (raw.empty()) return -1;
    double sum = 0;
    for (unsigned char c : raw) sum += c;
    return sum / static_cast<double>(raw.size());
}

// The streams of a media file as ffprobe lists them.
json probe_streams(const std::string& path) {
    std::string out;
    const std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                           "stream=codec_type,codec_name,width,height:format=duration", "-of", "json",
                                           path};
    EXPECT_EQ(test::run_program(argv, &out), 0) << path;
    return json::parse(out, nullptr, false);
}

TEST(Pipeline, CaptureToMontageThroughTheRunner) {
    ScratchDir home("vls-pipeline-home");
    ScratchDir media("vls-pipeline-media");
    EnvOverride no_profile("USERPROFILE", std::nullopt);
    EnvOverride home_var("HOME", home.path().string());
    const std::string source = media.file("capture.mp4");
    make_source(source);
    if (HasFatalFailure()) return;

    // Import: the workspace, the source's probe, the proxy.
    const Invocation ws = invoke("prepare_workspace");
    ASSERT_EQ(ws.status, 0) << ws.output;
    const std::string workspace = (home.path() / "Desktop" / "VorlaneStudio").string();
    ASSERT_EQ(ws.answer, workspace);
    EXPECT_TRUE(std::filesystem::is_directory(workspace));
    const std::string proxy = workspace + "/_proxy.mp4";
    const std::string strip = workspace + "/_scancrop.png";
    const std::string name_template = workspace + "/_template.png";

    const Invocation probed = invoke("probe_video", {{"video", source}});
    ASSERT_EQ(probed.status, 0) << probed.output;
    EXPECT_EQ(probed.answer["width"], SOURCE_W);
    EXPECT_EQ(probed.answer["height"], SOURCE_H);
    EXPECT_NEAR(probed.answer["duration"].get<double>(), SOURCE_SECONDS, 0.05);
    EXPECT_EQ(probed.answer["fps"], 30.0);
    EXPECT_EQ(probed.answer["vcodec"], "h264");
    EXPECT_EQ(probed.answer["hasAudio"], true);
    EXPECT_EQ(probed.answer["vfr"], false);

    const Invocation made = invoke("make_proxy", {{"source", source}, {"out", proxy}, {"height", PROXY_HEIGHT}});
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(made.answer.is_null()) << made.output;
    const auto progress = events_named(made, "proxy-progress");
    ASSERT_GE(progress.size(), 2u) << made.output;
    EXPECT_EQ(progress.size(), made.events.size()) << made.output;
    const std::set<std::string> encoders = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
    const std::string encoder = progress.front()["encoder"].get<std::string>();
    EXPECT_TRUE(encoders.count(encoder)) << encoder;
    EXPECT_EQ(progress.front()["seconds"], 0.0);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["encoder"], encoder);
        EXPECT_GE(progress[i]["seconds"].get<double>(), progress[i - 1]["seconds"].get<double>()) << made.output;
    }
    EXPECT_NEAR(progress.back()["seconds"].get<double>(), SOURCE_SECONDS, 0.1) << made.output;

    const Invocation proxy_probe = invoke("probe_video", {{"video", proxy}});
    ASSERT_EQ(proxy_probe.status, 0) << proxy_probe.output;
    EXPECT_EQ(proxy_probe.answer["width"], PROXY_W);
    EXPECT_EQ(proxy_probe.answer["height"], PROXY_HEIGHT);
    EXPECT_NEAR(proxy_probe.answer["duration"].get<double>(), SOURCE_SECONDS, 0.05);
    EXPECT_EQ(proxy_probe.answer["fps"], 30.0);
    EXPECT_EQ(proxy_probe.answer["vcodec"], "h264");
    EXPECT_EQ(proxy_probe.answer["hasAudio"], true);

    // Calibrate: the strip, then the name box moved into proxy coordinates,
    // both cut from the proxy at the capture time.
    const json area = {{"x", ROI_X}, {"y", ROI_Y}, {"w", ROI_W}, {"h", ROI_H}};
    const json name_box = {{"x", KILLS[0].x - MARGIN},
                           {"y", KILLS[0].y - MARGIN},
                           {"w", NAME_W + 2 * MARGIN},
                           {"h", NAME_H + 2 * MARGIN}};
    struct Cut {
        json roi;
        std::string out;
    };
    for (const Cut& cut : {Cut{area, strip}, Cut{name_box, name_template}}) {
        const Invocation run =
            invoke("extract_template", {{"source", proxy}, {"time", CAPTURE_TIME}, {"roi", cut.roi}, {"out", cut.out}});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(run.answer.is_null()) << run.output;
        const Invocation image = invoke("probe_video", {{"video", cut.out}});
        ASSERT_EQ(image.status, 0) << image.output;
        EXPECT_EQ(image.answer["vcodec"], "png") << cut.out;
        EXPECT_EQ(image.answer["width"], cut.roi["w"]) << cut.out;
        EXPECT_EQ(image.answer["height"], cut.roi["h"]) << cut.out;
    }

    // Scan the proxy.
    const Invocation scan = invoke(
        "detect_kills", {{"video", proxy}, {"roi", area}, {"template", name_template}, {"opts", SCAN_OPTS}});
    ASSERT_EQ(scan.status, 0) << scan.output;
    const auto scan_progress = events_named(scan, "detect-progress");
    ASSERT_FALSE(scan_progress.empty()) << scan.output;
    // What the reports promise: counts that never go back, never beyond the
    // frames scanned, each with its time. The last report is sent when the
    // decoder has finished, while workers may still match queued frames, so
    // it can count fewer than all of them.
    const std::uint64_t scan_frames = static_cast<std::uint64_t>(SOURCE_SECONDS * SCAN_FPS);
    std::uint64_t reported = 0;
    for (const json& report : scan_progress) {
        const std::uint64_t frame = report["frame"].get<std::uint64_t>();
        EXPECT_GE(frame, reported) << scan.output;
        EXPECT_LE(frame, scan_frames) << scan.output;
        EXPECT_DOUBLE_EQ(report["t"].get<double>(), static_cast<double>(frame) / SCAN_FPS) << report.dump();
        reported = frame;
    }
    const json& found = scan.answer;
    ASSERT_TRUE(found.is_array()) << scan.output;
    ASSERT_EQ(found.size(), std::size(KILLS)) << scan.output;
    const double frame_time = 1.0 / SCAN_FPS;
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE("kill " + std::to_string(i) + ": " + found[i].dump());
        const FeedLine& k = KILLS[i];
        const double last_frame = std::ceil(k.to * SCAN_FPS) / SCAN_FPS - frame_time;
        const double t = found[i]["t"].get<double>(), t_end = found[i]["tEnd"].get<double>();
        EXPECT_NEAR(t, k.from, frame_time);
        EXPECT_NEAR(t_end, last_frame, frame_time);
        // Every scan frame of the line matched.
        EXPECT_EQ(found[i]["frameHits"].get<double>(), std::round((t_end - t) * SCAN_FPS) + 1);
        EXPECT_GE(found[i]["confidence"].get<double>(), 0.9);
        EXPECT_LE(found[i]["confidence"].get<double>(), 1.0);
        // The template's corner relative to the area; the line does not move.
        const double x = k.x - MARGIN - ROI_X, y = k.y - MARGIN - ROI_Y;
        EXPECT_EQ(found[i]["x"], x);
        EXPECT_EQ(found[i]["y"], y);
        EXPECT_EQ(found[i]["x0"], x);
        EXPECT_EQ(found[i]["y0"], y);
    }

    // The project with its events goes to project.json and comes back
    // unchanged; the resume check finds the proxy and the template.
    ordered_json project;
    project["workspace"] = workspace;
    project["sourcePath"] = source;
    project["proxyPath"] = proxy;
    project["videoInfo"] = probed.answer;
    project["roi"] = area;
    project["templatePath"] = name_template;
    project["threshold"] = SCAN_OPTS["threshold"];
    project["scanFps"] = SCAN_FPS;
    project["binarize"] = false;
    project["edge"] = true;
    project["fingerprint"] = true;
    project["events"] = ordered_json::parse(found.dump());
    project["preset"] = "youtube-1080p";
    project["encoder"] = "libx264";
    project["transition"] = "none";
    project["transitionDur"] = 0.4;
    const std::string project_text = project.dump(2) + "\n// Köln ✓";  // never parsed by the native side
    const Invocation saved = invoke("save_project", {{"dir", workspace}, {"json", project_text}});
    ASSERT_EQ(saved.status, 0) << saved.output;
    EXPECT_TRUE(saved.answer.is_null());
    EXPECT_EQ(test::read_file(workspace + "/project.json"), project_text);
    const Invocation loaded = invoke("load_project", {{"dir", workspace}});
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    ASSERT_EQ(loaded.answer, project_text);
    for (const std::string& path : {proxy, name_template}) {
        const Invocation exists = invoke("path_exists", {{"path", path}});
        EXPECT_EQ(exists.answer, true) << path;
    }
    const std::string loaded_text = loaded.answer.get<std::string>();
    const json events = json::parse(loaded_text.substr(0, loaded_text.rfind('\n')))["events"];
    ASSERT_EQ(events, found);

    // Export: one clip around each loaded kill, cut from the source.
    constexpr double LEAD_IN = 0.5, LEAD_OUT = 0.5;
    json clips = json::array();
    for (const auto& e : events) {
        const double t = e["t"].get<double>();
        clips.push_back({{"start", t - LEAD_IN}, {"end", t + LEAD_OUT}});
    }
    const std::string montage = workspace + "/montage.mp4";
    const Invocation render = invoke("render_montage", {{"source", source},
                                                        {"clips", clips},
                                                        {"out", montage},
                                                        {"preset", "youtube-1080p"},
                                                        {"encoder", "libx264"},
                                                        {"tmpDir", workspace + "/_segs"},
                                                        {"transition", "none"},
                                                        {"transitionDur", 0.4}});
    ASSERT_EQ(render.status, 0) << render.output;
    EXPECT_TRUE(render.answer.is_null()) << render.output;
    std::vector<json> expected_progress;
    for (std::size_t done = 1; done <= clips.size(); ++done)
        expected_progress.push_back({{"done", done}, {"total", clips.size()}});
    EXPECT_EQ(events_named(render, "render-progress"), expected_progress) << render.output;

    const json streams = probe_streams(montage);
    ASSERT_TRUE(streams.contains("streams")) << streams.dump();
    ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
    EXPECT_EQ(streams["streams"][0]["codec_type"], "video");
    EXPECT_EQ(streams["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(streams["streams"][0]["width"], 1920);
    EXPECT_EQ(streams["streams"][0]["height"], 1080);
    EXPECT_EQ(streams["streams"][1]["codec_type"], "audio");
    EXPECT_EQ(streams["streams"][1]["codec_name"], "aac");
    const double clip_seconds = LEAD_IN + LEAD_OUT;
    // Each segment's AAC track may run up to one 1024-sample frame (21 ms at
    // 48 kHz) past its picture.
    EXPECT_NEAR(std::stod(streams["format"]["duration"].get<std::string>()), clip_seconds * clips.size(), 0.1)
        << streams.dump();

    // Each clip shows its kill's name from LEAD_IN seconds in, and not
    // before: the times found on the proxy hold on the source. The montage
    // is 1920x1080, three times the proxy, so the sample is a solid part of
    // the name (between its holes) at three times its proxy position.
    constexpr int MONTAGE_SCALE = 3;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE("clip " + std::to_string(i));
        const int x = (KILLS[i].x + 20) * MONTAGE_SCALE, y = (KILLS[i].y + 2) * MONTAGE_SCALE;
        const double clip_start = clip_seconds * static_cast<double>(i);
        EXPECT_LT(mean_gray(montage, clip_start + LEAD_IN - 0.25, x, y, 24, 36), 80.0);
        EXPECT_GT(mean_gray(montage, clip_start + LEAD_IN + 0.25, x, y, 24, 36), 200.0);
    }
}

}  // namespace
}  // namespace vls
