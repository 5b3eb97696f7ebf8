/*
 * Checks the two scan dumps written from a list of per-frame results: a text file with one "frame
 * count" line per frame, and a little-endian binary stream. Each test writes into a ScratchDir and
 * reads the file back. Binary files are decoded by Reader, which parses each field on its own, so
 * a layout mistake in the writer is not repeated by the check. These tests expect a 20-byte header
 * (an f64, the value 1024, then the two integer arguments as u32). Each frame adds a u32 frame
 * number and a u16 hit count, and each hit adds u16 x, u16 y, an f32 score and 1024 fingerprint
 * bytes.
 */
#include "detect/dumps.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frame_hits.hpp"
#include "support/test_support.hpp"

namespace vls::detect {
namespace {

using test_hits::frame_hit;
using test_hits::frame_result;
using vls::test::EnvOverride;
using vls::test::read_file;
using vls::test::ScratchDir;
using vls::test::write_file;

// Reads the dump back field by field, independently of the writer.
class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    // Builds the value from width bytes, least significant first. A read past the end records a
    // failure through EXPECT_LE but still returns. The loop stops at the last byte, so the value
    // holds only the bytes that were there, and the cursor never passes the end.
    std::uint64_t le(int width) {
        EXPECT_LE(pos_ + width, bytes_.size());
        std::uint64_t v = 0;
        for (int i = 0; i < width && pos_ < bytes_.size(); ++i, ++pos_)
            v |= std::uint64_t(static_cast<unsigned char>(bytes_[pos_])) << (8 * i);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    // Rebuilds the float from its raw bits, so the comparisons below test exact values.
    float f32() { return std::bit_cast<float>(u32()); }
    double f64() { return std::bit_cast<double>(le(8)); }
    // Returns at most n bytes. Near the end it returns fewer and advances only by what it got, so
    // at_end stays accurate after a short read.
    std::string take(std::size_t n) {
        std::string part = bytes_.substr(pos_, n);
        pos_ += part.size();
        return part;
    }
    bool at_end() const { return pos_ == bytes_.size(); }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

// Each byte is seed + 7 * i wrapped to a byte: seed 5 gives 5, 12, 19, and so on. Fingerprints
// with different seeds differ, so a fingerprint copied into the wrong record is caught.
Bytes ramp_fingerprint(std::uint8_t seed) {
    Bytes fp(FINGERPRINT_LEN);
    for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(seed + i * 7);
    return fp;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lines keep the input order. The 64-bit frame 12345678901 is written in full with no saturation,
// and an empty list gives an empty file.
TEST(ScanDumps, PeaksListsEveryFrameWithItsHitCount) {
    ScratchDir dir("dumps");
    const struct {
        std::vector<FrameResult> results;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{frame_result(0), frame_result(1, {frame_hit(1, 2, 0.9f), frame_hit(3, 4, 0.8f)}), frame_result(2)}, "0 0\n1 2\n2 0\n"},
        {{frame_result(7, {frame_hit(0, 0, 1)}), frame_result(12345678901ull)}, "7 1\n12345678901 0\n"},
    };
    // The same path is reused, so each case also depends on dump_peaks replacing the previous
    // case's content.
    for (const auto& c : cases) {
        const std::string path = dir.file("peaks.txt");
        dump_peaks(path, c.results);
        EXPECT_EQ(read_file(path), c.text);
    }
}

TEST(ScanDumps, StreamOfThreeFramesHasExactLayout) {
    ScratchDir dir("dumps");
    const std::string path = dir.file("stream.bin");
    const std::vector<FrameResult> results = {
        frame_result(0),
        frame_result(1, {frame_hit(10, 3, 0.75f), frame_hit(300, 513, -0.5f)}),
        frame_result(2),
    };
    dump_stream(path, results, 3.0, 400, 80);
    const std::string bytes = read_file(path);
    // The header is 20 bytes, frame 0 adds 6, frame 1 adds 6 + 2 * 1032 = 2070 and frame 2 adds 6,
    // giving 2102.
    ASSERT_EQ(bytes.size(), 2102u);

    Reader r(bytes);
    EXPECT_EQ(r.f64(), 3.0);
    EXPECT_EQ(r.u32(), 1024u);
    EXPECT_EQ(r.u32(), 400u);
    EXPECT_EQ(r.u32(), 80u);

    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u16(), 0u);

    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.u16(), 10u);
    EXPECT_EQ(r.u16(), 3u);
    EXPECT_EQ(r.f32(), 0.75f);
    // A hit built without a fingerprint still takes the full 1024 bytes, all zero.
    EXPECT_EQ(r.take(1024), std::string(1024, '\0'));
    EXPECT_EQ(r.u16(), 300u);
    EXPECT_EQ(r.u16(), 513u);
    EXPECT_EQ(r.f32(), -0.5f);
    EXPECT_EQ(r.take(1024), std::string(1024, '\0'));

    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_TRUE(r.at_end());
}

TEST(ScanDumps, StreamHeaderBytesAreLittleEndian) {
    ScratchDir dir("dumps");
    const std::string path = dir.file("stream.bin");
    dump_stream(path, {frame_result(0x01020304, {frame_hit(0x0a0b, 0x0c0d, 1.0f)})}, 2.5, 0x11223344, 0x55);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 20u + 6u + 1032u);
    // 2.5 is 0x4004000000000000; 1.0f is 0x3f800000.
    const std::string expected_head("\x00\x00\x00\x00\x00\x00\x04\x40"
                                    "\x00\x04\x00\x00"
                                    "\x44\x33\x22\x11"
                                    "\x55\x00\x00\x00"
                                    "\x04\x03\x02\x01"
                                    "\x01\x00"
                                    "\x0b\x0a\x0d\x0c"
                                    "\x00\x00\x80\x3f",
                                    34);
    // Only the first 34 bytes are compared: the 20-byte header, the 6-byte frame header, and the 8
    // bytes of x, y and score that come before the fingerprint.
    EXPECT_EQ(bytes.substr(0, 34), expected_head);
}

TEST(ScanDumps, StreamCopiesOnlyFullFingerprints) {
    ScratchDir dir("dumps");
    const std::string path = dir.file("stream.bin");
    const Bytes full = ramp_fingerprint(5);
    const Bytes partial(100, 0xAB);
    const Bytes oversized(FINGERPRINT_LEN + 1, 0xCD);
    // Only the fingerprint of exactly FINGERPRINT_LEN bytes is copied. The 100-byte one and the
    // one with FINGERPRINT_LEN + 1 bytes come out as zeros rather than truncated or padded, and
    // every record keeps its 1032 bytes.
    dump_stream(path, {frame_result(4, {frame_hit(1, 1, 0.6f, full), frame_hit(2, 2, 0.6f, partial), frame_hit(3, 3, 0.6f, oversized)})},
                3.0, 64, 16);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 20u + 6u + 3u * 1032u);
    // This is the offset of the first fingerprint: header 20, frame header 6, then x, y and score
    // 8.
    const std::size_t first = 20 + 6 + 8;
    EXPECT_EQ(bytes.substr(first, 1024), as_text(full));
    EXPECT_EQ(bytes.substr(first + 1032, 1024), std::string(1024, '\0'));
    EXPECT_EQ(bytes.substr(first + 2 * 1032, 1024), std::string(1024, '\0'));
}

TEST(ScanDumps, StreamSizeFollowsTheHitCountsAcrossBufferBoundaries) {
    // Enough hits that the records straddle many 8192-byte chunks at odd offsets.
    ScratchDir dir("dumps");
    const std::string path = dir.file("stream.bin");
    std::vector<FrameResult> results;
    std::size_t expected = 20;
    // Frame f gets f % 5 hits, so 40 frames hold 80 hits and the file is 20 + 40 * 6 + 80 * 1032 =
    // 82820 bytes.
    for (std::uint64_t f = 0; f < 40; ++f) {
        std::vector<FrameHit> hits;
        for (std::uint64_t i = 0; i < f % 5; ++i) hits.push_back(frame_hit(i, f, float(f) / 64, ramp_fingerprint(std::uint8_t(f + i))));
        expected += 6 + 1032 * hits.size();
        results.push_back(frame_result(f, std::move(hits)));
    }
    dump_stream(path, results, 3.0, 400, 80);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), expected);

    Reader r(bytes);
    r.take(20);
    for (const FrameResult& result : results) {
        ASSERT_EQ(r.u32(), result.frame);
        ASSERT_EQ(r.u16(), result.hits.size());
        for (const FrameHit& h : result.hits) {
            EXPECT_EQ(r.u16(), h.x);
            EXPECT_EQ(r.u16(), h.y);
            EXPECT_EQ(r.f32(), h.score);
            EXPECT_EQ(r.take(1024), as_text(h.fingerprint));
        }
    }
    EXPECT_TRUE(r.at_end());
}

TEST(ScanDumps, EmptyScanWritesHeaderOnlyAndEmptyPeaks) {
    ScratchDir dir("dumps");
    dump_peaks(dir.file("peaks.txt"), {});
    dump_stream(dir.file("stream.bin"), {}, 4.0, 320, 40);
    // An empty list still creates the peaks file, with no content.
    EXPECT_TRUE(std::filesystem::exists(dir.file("peaks.txt")));
    EXPECT_EQ(read_file(dir.file("peaks.txt")), "");
    Reader r(read_file(dir.file("stream.bin")));
    EXPECT_EQ(r.f64(), 4.0);
    EXPECT_EQ(r.u32(), 1024u);
    EXPECT_EQ(r.u32(), 320u);
    EXPECT_EQ(r.u32(), 40u);
    EXPECT_TRUE(r.at_end());
}

TEST(ScanDumps, ExistingFilesAreEmptiedFirst) {
    ScratchDir dir("dumps");
    // Old content longer than the new output must not survive, so each writer has to truncate the
    // file rather than overwrite its start.
    write_file(dir.file("peaks.txt"), std::string(5000, 'x'));
    write_file(dir.file("stream.bin"), std::string(5000, 'x'));
    dump_peaks(dir.file("peaks.txt"), {frame_result(3)});
    dump_stream(dir.file("stream.bin"), {frame_result(3)}, 3.0, 1, 1);
    EXPECT_EQ(read_file(dir.file("peaks.txt")), "3 0\n");
    // The 26 bytes are the 20-byte header plus 6 for the single frame, with no hits.
    EXPECT_EQ(read_file(dir.file("stream.bin")).size(), 26u);
}

TEST(ScanDumps, WideValuesSaturateAndCountsStayConsistent) {
    ScratchDir dir("dumps");
    const std::string path = dir.file("stream.bin");
    // 65536 hits is one more than a u16 count can hold.
    std::vector<FrameHit> many(65536, frame_hit(1, 2, 0.5f));
    many.back() = frame_hit(9, 9, 0.25f);  // beyond the count's range: not recorded
    const std::vector<FrameResult> results = {
        frame_result(0x1'0000'0005ull, {frame_hit(70000, 65535, 0.5f), frame_hit(65536, 1u << 20, 0.5f)}),
        frame_result(1, std::move(many)),
    };
    // Both integer header arguments exceed 32 bits and saturate to 0xFFFFFFFF, and so does frame
    // number 0x1'0000'0005.
    dump_stream(path, results, 3.0, 1ull << 40, 5'000'000'000ull);
    const std::string bytes = read_file(path);
    // The oversized frame writes 65535 hit records, matching its saturated count, so a reader that
    // trusts the count stays aligned with the file.
    ASSERT_EQ(bytes.size(), 20u + (6u + 2u * 1032u) + (6u + 65535u * 1032u));

    Reader r(bytes);
    r.take(12);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    // The coordinates 70000, 65536 and 1 << 20 all clamp to 65535, and 65535 itself is kept.
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.u16(), 65535u);
    EXPECT_EQ(r.u16(), 65535u);
    r.take(1028);
    EXPECT_EQ(r.u16(), 65535u);
    EXPECT_EQ(r.u16(), 65535u);
    r.take(1028);
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.u16(), 65535u);
    // Skips the first 65534 full records to reach the last one that was written.
    r.take(65534u * 1032u);
    EXPECT_EQ(r.u16(), 1u);  // the last recorded hit is the 65535th, not the dropped one
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.f32(), 0.5f);
    r.take(1024);
    EXPECT_TRUE(r.at_end());
}

TEST(ScanDumps, UncreatableFileIsSkippedSilently) {
    ScratchDir dir("dumps");
    // A path under a folder that does not exist, and an empty path, must not throw, and the folder
    // must not be created.
    const std::string missing = dir.file("no-such-folder/peaks.txt");
    dump_peaks(missing, {frame_result(0)});
    dump_stream(missing, {frame_result(0)}, 3.0, 1, 1);
    dump_peaks("", {frame_result(0)});
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

// The knob-driven entry: each dump only when its variable is set.
TEST(ScanDumps, KnobsChooseWhichDumpsAreWritten) {
    ScratchDir dir("dumps");
    const std::vector<FrameResult> results = {frame_result(0), frame_result(1, {frame_hit(4, 5, 0.9f)})};
    const std::string peaks = dir.file("peaks.txt");
    const std::string stream = dir.file("stream.bin");
    // In the fifth case the peaks file cannot be opened and only the stream is written. The last
    // case gives the stream variable an empty value and expects no stream file, while peaks is
    // still written.
    const struct {
        std::optional<std::string> peaks_var, stream_var;
        bool peaks_written, stream_written;
    } cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {peaks, std::nullopt, true, false},
        {std::nullopt, stream, false, true},
        {peaks, stream, true, true},
        // one dump failing to open leaves the other unaffected
        {dir.file("missing/peaks.txt"), stream, false, true},
        {peaks, "", true, false},
    };
    // Both outputs are removed before each case, so exists() reflects only this case's call.
    for (const auto& c : cases) {
        std::filesystem::remove(peaks);
        std::filesystem::remove(stream);
        EnvOverride p("VLS_DUMP_PEAKS", c.peaks_var);
        EnvOverride s("VLS_DUMP_STREAM", c.stream_var);
        write_scan_dumps(results, 3.0, 400, 80);
        EXPECT_EQ(std::filesystem::exists(peaks), c.peaks_written);
        EXPECT_EQ(std::filesystem::exists(stream), c.stream_written);
        if (c.peaks_written) {
            EXPECT_EQ(read_file(peaks), "0 0\n1 1\n");
        }
        if (c.stream_written) {
            // Frame 0 has no hits and frame 1 has one: 20 + 6 + 6 + 1032 bytes.
            EXPECT_EQ(read_file(stream).size(), 20u + 6u + 6u + 1032u);
        }
    }
}

}  // namespace
}  // namespace vls::detect
