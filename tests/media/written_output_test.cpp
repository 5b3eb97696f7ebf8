// What the media commands do with files that are not what they should be: a
// written result that ffmpeg reports as made but that does not play or has
// the wrong length, a source that is a pipe or a folder, an output reached
// through links, and the work folder's lock held by every tool of a render.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "media/commands.hpp"
#include "media/output_file.hpp"
#include "media/probe.hpp"
#include "media/render.hpp"
#include "media_support.hpp"
#include "support/event_sinks.hpp"

namespace vls {
namespace {

using nlohmann::json;
using test::EnvOverride;
using test::ScratchDir;

// A 2 s source with sound and a 1 s one, made once.
struct Sources {
    ScratchDir dir{"vls-written-src"};
    std::string two_seconds = dir.file("two.mp4");
    std::string one_second = dir.file("one.mp4");

    Sources() {
        test::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=duration=2",
                          "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", two_seconds});
        test::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "1", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", one_second});
    }
};

const Sources& sources() {
    static const Sources made;
    return made;
}

// An ffmpeg that does the real work except for its MP4 outputs (the montage
// and the proxy), where it runs `mp4_body` (sh, $out the output) and ends
// with status 0, as ffmpeg does after "Error writing trailer" on a full disk.
std::string ffmpeg_that_fakes_mp4(const ScratchDir& dir, const std::string& mp4_body) {
    const std::string path = dir.file("ffmpeg-mp4");
    test::write_script(path, "#!/bin/sh\n"
                             "for out in \"$@\"; do :; done\n"
                             "case \"$out\" in\n"
                             "  *.mp4) " + mp4_body + "\n    exit 0 ;;\n"
                             "esac\n"
                             "exec /usr/bin/ffmpeg \"$@\"\n");
    return path;
}

json render_args(const ScratchDir& dir, const std::string& source) {
    return {{"source", source},
            {"clips", json::array({json::array({0, 1}), json::array({1, 2})})},
            {"out", dir.file("montage.mp4")},
            {"preset", "youtube-1080p"},
            {"tmpDir", dir.file("_segs")},
            {"transition", "none"},
            {"transitionDur", 0.4}};
}

// make_proxy of the two-second source into `out` answers ok, and `out` then
// holds a video of that length.
void expect_two_second_proxy_at(const std::string& out) {
    test::TestApp app;
    testing::internal::CaptureStderr();
    const Reply reply = make_proxy_command({{"source", sources().two_seconds}, {"out", out}}, app.handle);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto info = probe_media("/usr/bin/ffprobe", out);
    ASSERT_TRUE(info) << info.message();
    EXPECT_NEAR(info->duration, 2, 0.1);
}

TEST(WrittenOutput, MontageThatDoesNotPlayOrIsCutShortIsNotReportedAndKeepsTheEarlierOne) {
    struct Case {
        const char* what;
        std::string mp4_body;
        std::string want_tail;  // after "render_montage: the written montage "
    };
    const Case cases[] = {
        {"junk", "printf 'no moov atom here' > \"$out\"", "is not a playable video"},
        {"nothing", ":", "is not a playable video"},
        {"a whole video of the wrong length", "cp '" + sources().one_second + "' \"$out\"", "lasts 1s instead of 2s"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        EnvOverride ffmpeg("FFMPEG_PATH", ffmpeg_that_fakes_mp4(dir, c.mp4_body));
        EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
        const json args = render_args(dir, sources().two_seconds);
        const std::string out = args["out"];
        test::write_file(out, "the earlier montage");
        test::TestApp app;
        const std::string text = test::failure_text(render_montage_command(args, app.handle));
        EXPECT_EQ(text, "render_montage: the written montage " + c.want_tail + "; " + out + " was left as it was")
            << c.what;
        EXPECT_EQ(test::read_file(out), "the earlier montage") << c.what;
        EXPECT_TRUE(test::temporaries_in(dir.path().string()).empty()) << c.what;
    }
}

TEST(WrittenOutput, ProxyThatDoesNotPlayOrIsCutShortIsNotReportedAndKeepsTheOneInUse) {
    struct Case {
        const char* what;
        std::string mp4_body;
        std::string want_tail;  // after "ffmpeg proxy failed: the written proxy "
    };
    const Case cases[] = {
        {"junk", "printf 'no moov atom here' > \"$out\"", "is not a playable video"},
        // ffmpeg said it wrote 2 s; the file holds 1 s.
        {"a whole video of the wrong length",
         "printf 'out_time_us=2000000\\nprogress=end\\n'; cp '" + sources().one_second + "' \"$out\"",
         "lasts 1s instead of 2s"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        EnvOverride ffmpeg("FFMPEG_PATH", ffmpeg_that_fakes_mp4(dir, c.mp4_body));
        EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
        const std::string out = dir.file("_proxy.mp4");
        test::write_file(out, "the proxy in use");
        test::TestApp app;
        testing::internal::CaptureStderr();
        const Reply reply = make_proxy_command({{"source", sources().two_seconds}, {"out", out}}, app.handle);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(test::failure_text(reply),
                  "ffmpeg proxy failed: the written proxy " + c.want_tail + "; " + out + " was left as it was")
            << c.what;
        EXPECT_EQ(test::read_file(out), "the proxy in use") << c.what;
        EXPECT_TRUE(test::temporaries_in(dir.path().string()).empty()) << c.what;
    }
}

TEST(WrittenOutput, AWholeProxyReplacesTheOneInUse) {
    ScratchDir dir;
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    const std::string out = dir.file("_proxy.mp4");
    test::write_file(out, "the proxy of the video before");
    expect_two_second_proxy_at(out);
    EXPECT_EQ(test::folder_names(dir.path().string()), std::vector<std::string>{"_proxy.mp4"});
}

TEST(WrittenOutput, WithoutFfprobeTheResultCannotBeCheckedAndIsTakenAsWritten) {
    // ffprobe cannot be started: cuts and fades are rendered and the proxy
    // is made, unchecked; only the crossfade needs ffprobe, for its lengths.
    struct Case {
        const char* transition;
        bool made;
    };
    const Case cases[] = {{"none", true}, {"fade", true}, {"crossfade", false}};
    for (const Case& c : cases) {
        ScratchDir dir;
        EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
        EnvOverride ffprobe("FFPROBE_PATH", dir.file("no-ffprobe"));
        json args = render_args(dir, sources().two_seconds);
        args["transition"] = c.transition;
        test::TestApp app;
        const Reply reply = render_montage_command(args, app.handle);
        if (!c.made) {
            EXPECT_EQ(test::failure_text(reply),
                      "Failed to spawn \"" + dir.file("no-ffprobe") + "\": No such file or directory (os error 2)");
            EXPECT_FALSE(std::filesystem::exists(dir.file("montage.mp4"))) << c.transition;
            continue;
        }
        ASSERT_TRUE(reply.ok) << c.transition << ": " << reply.json;
        EXPECT_EQ(reply.json, "null");
        const auto info = probe_media("/usr/bin/ffprobe", dir.file("montage.mp4"));
        ASSERT_TRUE(info) << c.transition << ": " << info.message();
        EXPECT_NEAR(info->duration, 2, 0.15) << c.transition;
    }

    ScratchDir dir;
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", dir.file("no-ffprobe"));
    const std::string out = dir.file("_proxy.mp4");
    expect_two_second_proxy_at(out);
}

// A named pipe that nobody writes: a tool that opened it would wait for ever.
// Should it be opened all the same, a writer comes after a few seconds, so
// that the test fails instead of hanging.
struct Fifo {
    std::string path;
    std::promise<void> finished;
    std::future<void> unblock;

    explicit Fifo(const ScratchDir& dir) : path(dir.file("pipe.mp4")) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        unblock = std::async(std::launch::async, [p = path, done = finished.get_future()] {
            (void)done.wait_for(std::chrono::seconds(5));
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
    }
    ~Fifo() { finished.set_value(); }
};

TEST(SourceFile, APipeOrAFolderIsRefusedByEveryCommandThatReadsASource) {
    ScratchDir dir;
    Fifo fifo(dir);
    const std::string folder = dir.file("a folder.mp4");
    std::filesystem::create_directory(folder);
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    for (const std::string& source : {fifo.path, folder}) {
        const std::string why = source + " is not a regular file";
        test::TestApp app;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::failure_text(probe_video_command({{"video", source}}, app.handle)), why);
        EXPECT_EQ(test::failure_text(extract_frame_command(
                      {{"source", source}, {"time", 0}, {"out", dir.file("f.png")}}, app.handle)),
                  "extract_frame failed: " + why);
        EXPECT_EQ(test::failure_text(extract_template_command(
                      {{"source", source}, {"time", 0}, {"roi", {0, 0, 8, 8}}, {"out", dir.file("t.png")}},
                      app.handle)),
                  "extract_frame failed: " + why);
        testing::internal::CaptureStderr();
        EXPECT_EQ(test::failure_text(make_proxy_command({{"source", source}, {"out", dir.file("p.mp4")}}, app.handle)),
                  "ffmpeg proxy failed: " + why);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(test::failure_text(render_montage_command(render_args(dir, source), app.handle)),
                  "render_montage: " + why);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << source << ": a tool read it";
        EXPECT_FALSE(std::filesystem::exists(dir.file("_segs"))) << "refused before the work folder";
    }
}

// An `out` that cannot be replaced (a folder, a pipe, a link to a pipe) is
// refused by every command that writes one before any tool runs, not after
// minutes of encoding at the final rename, and is left as it was.
TEST(OutputFile, AnOutputThatCannotBeReplacedIsRefusedBeforeAnyToolRuns) {
    ScratchDir dir;
    const std::string ran = dir.file("a tool ran");
    const std::string tool = dir.file("tool");
    test::write_script(tool, "#!/bin/sh\n: > '" + ran + "'\nexit 1\n");
    EnvOverride ffmpeg("FFMPEG_PATH", tool);
    EnvOverride ffprobe("FFPROBE_PATH", tool);
    const std::string source = dir.file("source.mp4");
    test::write_file(source, "not looked at");
    Fifo fifo(dir);
    const std::string folder = dir.file("a folder.mp4");
    std::filesystem::create_directory(folder);
    const std::string link = dir.file("link.mp4");
    std::filesystem::create_symlink(fifo.path, link);
    const std::pair<std::string, std::string> outs[] = {
        {folder, platform::os_error_text(EISDIR)},
        {fifo.path, fifo.path + " is not a regular file"},
        {link, link + " is not a regular file"},
    };
    for (const auto& [out, why] : outs) {
        SCOPED_TRACE(out);
        test::TestApp app;
        EXPECT_EQ(test::failure_text(extract_frame_command({{"source", source}, {"time", 0}, {"out", out}}, app.handle)),
                  "extract_frame failed: cannot write " + out + ": " + why);
        EXPECT_EQ(test::failure_text(extract_template_command(
                      {{"source", source}, {"time", 0}, {"roi", {0, 0, 8, 8}}, {"out", out}}, app.handle)),
                  "extract_frame failed: cannot write " + out + ": " + why);
        EXPECT_EQ(test::failure_text(make_proxy_command({{"source", source}, {"out", out}}, app.handle)),
                  "ffmpeg proxy failed: cannot write " + out + ": " + why);
        json render = render_args(dir, source);
        render["out"] = out;
        EXPECT_EQ(test::failure_text(render_montage_command(render, app.handle)),
                  "render_montage: cannot write " + out + ": " + why);
        EXPECT_FALSE(std::filesystem::exists(ran));
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Names up to the system's limit work: the temporary beside them is kept
// within it.
TEST(OutputFile, TheLongestLegalNamesAreWritten) {
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    for (const std::size_t length : {222u, 240u, 255u}) {
        SCOPED_TRACE(length);
        ScratchDir dir;
        const std::string frame = dir.file(std::string(length - 4, 'f') + ".png");
        const std::string proxy = dir.file(std::string(length - 4, 'p') + ".mp4");
        json render = render_args(dir, sources().two_seconds);
        render["out"] = dir.file(std::string(length - 4, 'm') + ".mp4");
        test::TestApp app;
        const Reply extracted = extract_frame_command(
            {{"source", sources().two_seconds}, {"time", 0.5}, {"out", frame}}, app.handle);
        EXPECT_TRUE(extracted.ok) << extracted.json;
        testing::internal::CaptureStderr();
        const Reply made = make_proxy_command({{"source", sources().one_second}, {"out", proxy}}, app.handle);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(made.ok) << made.json;
        const Reply rendered = render_montage_command(render, app.handle);
        EXPECT_TRUE(rendered.ok) << rendered.json;
        for (const std::string& out : {frame, proxy, render["out"].get<std::string>()})
            EXPECT_GT(std::filesystem::file_size(out), 0u) << out;
    }
}

// ffmpeg cuts an output path longer than it takes to its first 1023 bytes
// and writes there, ending with success: every output of a long path is
// written whole, and the file of the user's that the cut names stays as it
// was. Sources of such a path are read whole (it holds a smaller video that
// a cut input would read).
TEST(OutputFile, AnOutputPathLongerThanFfmpegTakesIsWrittenWhereItNames) {
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    ScratchDir dir;
    const std::string folder = test::folder_cut_inside(dir, 1191, LONGEST_WHOLE_TOOL_PATH);
    const std::string users = folder.substr(0, LONGEST_WHOLE_TOOL_PATH);
    test::make_media({"-f", "lavfi", "-i", "testsrc2=size=32x24:rate=30", "-t", "1", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p", "-f", "mp4", users});
    const std::string users_bytes = test::read_file(users);
    const std::string source = folder + "/source.mp4";
    std::filesystem::copy_file(sources().two_seconds, source);

    const auto size_of = [](const std::string& path) {
        const auto info = probe_media("/usr/bin/ffprobe", path);
        EXPECT_TRUE(info) << path << ": " << info.message();
        return info ? std::to_string(info->width) + "x" + std::to_string(info->height) : std::string("none");
    };
    test::TestApp app;
    const Reply frame =
        extract_frame_command({{"source", source}, {"time", 0.5}, {"out", folder + "/frame.png"}}, app.handle);
    ASSERT_TRUE(frame.ok) << frame.json;
    EXPECT_EQ(size_of(folder + "/frame.png"), "160x120");
    const Reply crop = extract_template_command(
        {{"source", source}, {"time", 0.5}, {"roi", {8, 8, 40, 30}}, {"out", folder + "/_template.png"}}, app.handle);
    ASSERT_TRUE(crop.ok) << crop.json;
    EXPECT_EQ(size_of(folder + "/_template.png"), "40x30");
    testing::internal::CaptureStderr();
    const Reply proxy = make_proxy_command({{"source", source}, {"out", folder + "/_proxy.mp4"}}, app.handle);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(proxy.ok) << proxy.json;
    EXPECT_EQ(size_of(folder + "/_proxy.mp4"), "160x120");
    json render = render_args(dir, source);
    render["out"] = folder + "/montage.mp4";
    render["tmpDir"] = folder + "/_segs";
    const Reply montage = render_montage_command(render, app.handle);
    ASSERT_TRUE(montage.ok) << montage.json;
    const auto info = probe_media("/usr/bin/ffprobe", folder + "/montage.mp4");
    ASSERT_TRUE(info) << info.message();
    EXPECT_NEAR(info->duration, 2, 0.15);
    EXPECT_EQ(test::folder_names(folder + "/_segs"),
              (std::vector<std::string>{".render.lock", "list.txt", "seg_0000.ts", "seg_0001.ts"}));

    EXPECT_EQ(test::read_file(users), users_bytes) << "a tool wrote the file that the cut path names";
    EXPECT_EQ(test::folder_names(folder), (std::vector<std::string>{"_proxy.mp4", "_segs", "_template.png",
                                                                    "frame.png", "montage.mp4", "source.mp4"}));
}

// Where /proc cannot reach the temporary (here a mount namespace with an
// empty /proc, where the system allows one), a long output is refused
// before any tool runs, and nothing is left beside it.
TEST(OutputFile, ALongOutputThatNoPathShortEnoughReachesIsRefusedBeforeAnyToolRuns) {
    ScratchDir dir;
    const std::string folder = test::folder_cut_inside(dir, 1191, LONGEST_WHOLE_TOOL_PATH);
    const std::string ran = dir.file("a tool ran");
    const std::string tool = dir.file("tool");
    test::write_script(tool, "#!/bin/sh\n: > '" + ran + "'\nexit 1\n");
    const std::string source = dir.file("source.mp4");
    test::write_file(source, "not looked at");
    const std::string out = folder + "/frame.png";
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        const Status done = write_frame_image(tool, source, 0, std::nullopt, out);
        const std::string text = done ? std::string("ok") : done.message();
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(answer[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
    const std::string head =
        "extract_frame failed: cannot write " + out + ": its temporary's path is longer than ffmpeg takes (";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(" bytes, at most 1023)")) << text;
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(test::folder_names(folder).empty());
}

// An output folder that may be written and entered but not read, as an
// ordinary user: each tool's result is renamed into its place and only the
// folder cannot be flushed, so each command answers that it is done.
TEST(OutputFile, AFolderThatCannotBeReadTakesEveryOutput) {
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    const Sources& source = sources();
    ScratchDir dir;
    const std::string out = dir.file("videos");
    test::make_write_only_folder(out);
    // The render's work folder, which the same user must be able to read.
    const std::string work = dir.file("work");
    test::make_write_only_folder(work);
    ASSERT_EQ(::chmod(work.c_str(), 0700), 0);
    json render = render_args(dir, source.two_seconds);
    render["out"] = out + "/montage.mp4";
    render["tmpDir"] = work + "/_segs";
    const std::string answer = test::run_as_ordinary_user([&] {
        test::TestApp app;
        const auto said = [](const char* what, const Reply& reply) {
            return std::string(what) + ": " + (reply.ok ? std::string("ok") : reply.json) + "\n";
        };
        std::string all = said("extract_frame", extract_frame_command({{"source", source.two_seconds}, {"time", 0.5},
                                                                       {"out", out + "/frame.png"}},
                                                                      app.handle));
        testing::internal::CaptureStderr();
        all += said("make_proxy",
                    make_proxy_command({{"source", source.one_second}, {"out", out + "/_proxy.mp4"}}, app.handle));
        testing::internal::GetCapturedStderr();
        all += said("render_montage", render_montage_command(render, app.handle));
        return all;
    });
    EXPECT_EQ(answer, "extract_frame: ok\nmake_proxy: ok\nrender_montage: ok\n");
    ASSERT_EQ(::chmod(out.c_str(), 0700), 0);
    for (const char* name : {"frame.png", "_proxy.mp4", "montage.mp4"})
        EXPECT_GT(std::filesystem::file_size(out + "/" + name), 0u) << name;
    EXPECT_EQ(test::folder_names(out), (std::vector<std::string>{"_proxy.mp4", "frame.png", "montage.mp4"}));
}

TEST(OutputLinks, ALinkIntoTheWorkFolderIsRefusedOnceTheFolderExists) {
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    // A link to the folder that the render is about to make, and a link at
    // the end of the path that points into it.
    for (const bool whole_folder : {true, false}) {
        ScratchDir dir;
        json args = render_args(dir, sources().two_seconds);
        std::string out;
        if (whole_folder) {
            std::filesystem::create_directory_symlink(dir.file("_segs"), dir.file("later"));
            out = dir.file("later/montage.mp4");
        } else {
            std::filesystem::create_symlink(dir.file("_segs/seg_0000.ts"), dir.file("montage.mp4"));
            out = dir.file("montage.mp4");
        }
        args["out"] = out;
        test::TestApp app;
        EXPECT_EQ(test::failure_text(render_montage_command(args, app.handle)),
                  "render_montage: the output " + out + " lies inside the work folder " + dir.file("_segs") +
                      "; choose another place")
            << whole_folder;
        EXPECT_FALSE(std::filesystem::exists(dir.file("_segs/seg_0000.ts"))) << "no segment was rendered";
    }
}

TEST(OutputLinks, AMontageWrittenThroughALinkLandsWhereTheLinkPoints) {
    ScratchDir dir;
    EnvOverride ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
    EnvOverride ffprobe("FFPROBE_PATH", "/usr/bin/ffprobe");
    std::filesystem::create_directory(dir.file("videos"));
    std::filesystem::create_symlink(dir.file("videos/montage.mp4"), dir.file("montage.mp4"));
    test::TestApp app;
    const Reply reply = render_montage_command(render_args(dir, sources().two_seconds), app.handle);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("montage.mp4")));
    const auto info = probe_media("/usr/bin/ffprobe", dir.file("videos/montage.mp4"));
    ASSERT_TRUE(info) << info.message();
    EXPECT_NEAR(info->duration, 2, 0.15);
}

TEST(RenderLock, EveryToolOfARenderHoldsTheWorkFoldersLock) {
    ScratchDir dir;
    // Each run notes how many of its descriptors lead to the lock file.
    const std::string log = dir.file("held.log");
    const auto counting = [&](const std::string& name, const std::string& real) {
        const std::string path = dir.file(name);
        test::write_script(path, "#!/bin/sh\n"
                                 "n=$(ls -l /proc/$$/fd | grep -c 'render.lock')\n"
                                 "echo \"" + name + " $n\" >> '" + log + "'\n"
                                 "exec " + real + " \"$@\"\n");
        return path;
    };
    EnvOverride ffmpeg("FFMPEG_PATH", counting("ffmpeg", "/usr/bin/ffmpeg"));
    EnvOverride ffprobe("FFPROBE_PATH", counting("ffprobe", "/usr/bin/ffprobe"));
    test::TestApp app;
    ASSERT_TRUE(render_montage_command(render_args(dir, sources().two_seconds), app.handle).ok);
    // A probe outside a render holds nothing.
    ASSERT_TRUE(probe_video_command({{"video", sources().two_seconds}}, app.handle).ok);
    EXPECT_EQ(test::read_file(log),
              // The rate and the source are only read; the two segments,
              // their lengths and the join hold the lock; the check of the
              // written montage reads beside `out`; then the lone probe.
              "ffprobe 0\nffprobe 0\nffmpeg 1\nffmpeg 1\nffprobe 1\nffprobe 1\nffmpeg 1\nffprobe 0\nffprobe 0\n");
}

}  // namespace
}  // namespace vls
