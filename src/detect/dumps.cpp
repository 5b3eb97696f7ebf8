/*
 * Writes optional debug dumps of a finished scan. write_scan_dumps asks the knobs for each path
 * and calls dump_peaks, the text dump written line by line, and dump_stream, the binary dump. The
 * binary dump goes through a StreamWriter that packs little-endian fields into a
 * STREAM_BUFFER_BYTES buffer and hands full chunks to the file. Files are opened without stdio
 * buffering, and failed writes are cleared and ignored, so a dump may end short but never aborts.
 * Each file is closed on scope exit by its unique_ptr.
 */
#include "detect/dumps.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <memory>

#include "detect/knobs.hpp"

namespace vls::detect {
namespace {

// Deleter for File. unique_ptr never calls it on a null pointer, so a failed fopen is never passed
// to fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Creates or empties the file; no stdio buffering, so every write below
// reaches the system as written.
File create_file(const std::string& path) {
    File file(std::fopen(path.c_str(), "wb"));
    // setvbuf must precede any write to the stream, which holds here because the file was just
    // opened.
    if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// Writes the bytes as one write; a failure is forgotten so the next write is
// still attempted.
void write_ignoring_failure(std::FILE* file, const void* data, std::size_t size) {
    if (size == 0) return;
    // Clearing the error indicator lets the stream accept later writes, so one failure only drops
    // this chunk.
    if (std::fwrite(data, 1, size, file) != size) std::clearerr(file);
}

template <class T>
T saturate(std::uint64_t value) {
    // For example, saturate<std::uint16_t>(70000) gives 65535.
    return static_cast<T>(std::min<std::uint64_t>(value, std::numeric_limits<T>::max()));
}

// Packs little-endian records into fixed-size chunks before they are written.
class StreamWriter {
public:
    explicit StreamWriter(std::FILE* file) : file_(file) {}

    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    // bit_cast takes the float's bit pattern, and le writes it byte by byte, so the output order
    // does not depend on the host.
    void f32(float v) { le(std::bit_cast<std::uint32_t>(v), 4); }
    void f64(double v) { le(std::bit_cast<std::uint64_t>(v), 8); }

    void bytes(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            // room is never 0 at loop start, because a full buffer is flushed before the next
            // pass.
            const std::size_t room = STREAM_BUFFER_BYTES - used_;
            const std::size_t take = std::min(room, size);
            std::copy(data, data + take, buffer_ + used_);
            used_ += take;
            data += take;
            size -= take;
            // Every chunk except the last handed to the file is exactly STREAM_BUFFER_BYTES.
            if (used_ == STREAM_BUFFER_BYTES) flush();
        }
    }

    void zeros(std::size_t size) {
        // One static block of FINGERPRINT_LEN zeros, so a missing fingerprint takes a single pass
        // of the loop.
        static const std::uint8_t zero[FINGERPRINT_LEN] = {};
        while (size > 0) {
            const std::size_t take = std::min(size, sizeof zero);
            bytes(zero, take);
            size -= take;
        }
    }

    void flush() {
        // used_ is reset even when the write failed, so the buffered bytes are dropped rather than
        // retried.
        write_ignoring_failure(file_, buffer_, used_);
        used_ = 0;
    }

private:
    void le(std::uint64_t v, int width) {
        std::uint8_t out[8];
        // Lowest byte first. For example, 1024 as a u32 is written as 00 04 00 00.
        for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(out, static_cast<std::size_t>(width));
    }

    std::FILE* file_;
    std::uint8_t buffer_[STREAM_BUFFER_BYTES];
    std::size_t used_ = 0;
};

}  // namespace

void dump_peaks(const std::string& path, const std::vector<FrameResult>& results) {
    const File file = create_file(path);
    if (!file) return;
    for (const FrameResult& result : results) {
        const std::string line = std::to_string(result.frame) + " " + std::to_string(result.hits.size()) + "\n";
        write_ignoring_failure(file.get(), line.data(), line.size());
    }
}

void dump_stream(const std::string& path, const std::vector<FrameResult>& results, double fps,
                 std::uint64_t roi_width, std::uint64_t template_width) {
    const File file = create_file(path);
    if (!file) return;
    // Allocated on the heap, which keeps the writer's 8192-byte buffer off the stack.
    auto writer = std::make_unique<StreamWriter>(file.get());
    writer->f64(fps);
    writer->u32(static_cast<std::uint32_t>(FINGERPRINT_LEN));
    writer->u32(saturate<std::uint32_t>(roi_width));
    writer->u32(saturate<std::uint32_t>(template_width));
    for (const FrameResult& result : results) {
        // The loop below runs to the saturated count, so the stored count matches the hit records
        // that follow.
        const std::uint16_t count = saturate<std::uint16_t>(result.hits.size());
        writer->u32(saturate<std::uint32_t>(result.frame));
        writer->u16(count);
        for (std::size_t i = 0; i < count; ++i) {
            const FrameHit& hit = result.hits[i];
            writer->u16(saturate<std::uint16_t>(hit.x));
            writer->u16(saturate<std::uint16_t>(hit.y));
            writer->f32(hit.score);
            // A hit whose fingerprint is not exactly FINGERPRINT_LEN bytes gets zeros, which keeps
            // every hit record STREAM_HIT_BYTES long.
            if (hit.fingerprint.size() == FINGERPRINT_LEN) {
                writer->bytes(hit.fingerprint.data(), FINGERPRINT_LEN);
            } else {
                writer->zeros(FINGERPRINT_LEN);
            }
        }
    }
    // The writer has no destructor flush, so the tail must be written here, before `file` closes
    // on return.
    writer->flush();
}

void write_scan_dumps(const std::vector<FrameResult>& results, double fps, std::uint64_t roi_width,
                      std::uint64_t template_width) {
    // Each path is read and written independently, so either dump can be set without the other.
    if (const auto path = read_dump_peaks_path()) dump_peaks(*path, results);
    if (const auto path = read_dump_stream_path()) dump_stream(*path, results, fps, roi_width, template_width);
}

}  // namespace vls::detect
