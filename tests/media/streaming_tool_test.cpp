/*
 * Runs ffmpeg through StreamingRun and reads its standard output while it is still running, either
 * in fixed-size pieces with read_exact or line by line with read_line. Each test reads until the
 * reader reports the end, then calls wait for the Outcome and checks the collected stderr_text. A
 * run can also be ended early with kill before wait, which then reports the signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "media/process.hpp"
#include "media_support.hpp"

namespace vls::process {
namespace {

// The two ways ffmpeg is read as it runs: raw frames in exact pieces, and
// progress blocks line by line.

TEST(StreamingFfmpeg, RawFramesArriveInWholeFrameSizedPieces) {
    const auto& media = test::sample_media();
    StreamingRun run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", media.video, "-f", "rawvideo",
                                         "-pix_fmt", "gray", "pipe:1"});
    ASSERT_TRUE(run.started());
    // One byte per pixel in gray, so a 64x48 frame gives 3072 bytes.
    const std::size_t frame_size = 64 * 48;
    std::vector<unsigned char> frame(frame_size);
    std::vector<unsigned char> first;
    int frames = 0;
    bool all_same = true;
    for (;;) {
        const std::size_t got = run.read_exact(frame.data(), frame_size);
        // A return of 0 marks the end of the stream. A shorter nonzero count means a partial last
        // frame.
        if (got == 0) break;
        ASSERT_EQ(got, frame_size) << "a frame was cut short";
        if (frames == 0) first = frame;
        else if (frame != first) all_same = false;
        ++frames;
    }
    EXPECT_EQ(frames, 25);
    EXPECT_FALSE(all_same) << "the moving test picture should give different frames";
    // Streaming the error to the test output shows ffmpeg's reason if the run fails.
    EXPECT_TRUE(run.wait().success()) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), "");
}

TEST(StreamingFfmpeg, ProgressLinesEndWithTheEndMarker) {
    const auto& media = test::sample_media();
    StreamingRun run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", media.video, "-progress", "pipe:1",
                                         "-nostats", "-f", "null", "-"});
    std::string line;
    std::vector<std::string> lines;
    while (run.read_line(line)) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // Reading until read_line returns false must reach the final block's closing line.
    EXPECT_EQ(lines.back(), "progress=end");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("out_time_us="); }));
    EXPECT_TRUE(run.wait().success());
}

TEST(StreamingFfmpeg, FailureLeavesItsErrorTextAfterTheEnd) {
    test::ScratchDir dir;
    StreamingRun run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", dir.file("absent.mp4"), "-f",
                                         "rawvideo", "pipe:1"});
    char byte;
    // The input is missing, so standard output closes with no bytes at all.
    EXPECT_EQ(run.read_exact(&byte, 1), 0u);
    const Outcome end = run.wait();
    EXPECT_EQ(end.kind, Outcome::Kind::exited);
    EXPECT_NE(end.code, 0);
    // The error text is read after wait, so it holds everything ffmpeg wrote.
    EXPECT_NE(run.stderr_text().find("absent.mp4"), std::string::npos) << run.stderr_text();
}

TEST(StreamingFfmpeg, CancelledDecodeIsKilledAndReaped) {
    // An endless source: only a kill ends it.
    StreamingRun run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                         "testsrc2=size=32x24:rate=25", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    std::vector<unsigned char> frame(32 * 24);
    // One whole frame shows the decode is running before kill. The -re option paces it at real
    // time.
    ASSERT_EQ(run.read_exact(frame.data(), frame.size()), frame.size());
    run.kill();
    const Outcome end = run.wait();
    EXPECT_EQ(end.kind, Outcome::Kind::signaled);
    // For a signaled end, code holds the signal number.
    EXPECT_EQ(end.code, SIGKILL);
}

}  // namespace
}  // namespace vls::process
