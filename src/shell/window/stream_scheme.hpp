#pragma once
// The "stream" scheme: byte slices of local files for the page's video
// players. Everything here is independent of the web view, so the answers can
// be checked without a window; the backend only copies them into its own
// response objects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vls::window {

// An open-ended request is answered with at most this many bytes.
inline constexpr std::uint64_t STREAM_WINDOW_BYTES = 4194304;

// The largest slice one answer carries. An explicit range beyond it is
// served capped, with the capped end stated in Content-Range, so one request
// cannot make the UI thread allocate an arbitrary amount of memory.
inline constexpr std::uint64_t STREAM_MAX_SLICE_BYTES = 64ull * 1024 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a custom-scheme handler answers: status, headers in the order they
// are sent, and the whole body.
struct SchemeAnswer {
    int status = 500;
    Headers headers;
    std::string body;
};

// Inclusive byte positions of one slice.
struct ByteSlice {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The path of a URI without its query and fragment; "/" when a URI with a
// scheme has an empty path. A text without "://" is taken as a path already.
std::string uri_path(std::string_view uri);

// One left-to-right pass: "%" and two hexadecimal digits become that byte,
// everything else (a lone "%", "+") is copied unchanged.
std::string percent_decode(std::string_view text);

// The local path that a scheme URL names: every leading "/" removed, the rest
// percent-decoded and read as UTF-8 (invalid sequences become U+FFFD).
std::string local_path_from_uri_path(std::string_view path);

// The value of the first header called `name` (compared without regard to
// case), if any.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// The slice of a file of `size` bytes (size > 0) that a Range value asks for.
// No value, or one with a byte outside tab and 0x20..0x7E, gives the default
// window from 0. A request without a usable end runs `window` bytes from its
// start (saturating), capped at the end of the file.
ByteSlice choose_slice(std::optional<std::string_view> range, std::uint64_t size,
                       std::uint64_t window = STREAM_WINDOW_BYTES);

// An open file descriptor, closed when its owner goes.
class StreamFile {
public:
    StreamFile() = default;
    explicit StreamFile(int fd) : fd_(fd) {}
    ~StreamFile();
    StreamFile(StreamFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StreamFile& operator=(StreamFile&& other) noexcept;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// How far one answer may run: `window` bytes for a request without a usable
// end, and at most `max_slice` bytes in all (the end stated in Content-Range
// is then the capped one).
struct SliceLimits {
    std::uint64_t window = STREAM_WINDOW_BYTES;
    std::uint64_t max_slice = STREAM_MAX_SLICE_BYTES;
};

// One request for the local file `local_path` resolved up to the bytes: on
// success (status 206) the open file, the slice to send and the answer's
// headers; otherwise the failure status and its headers (404 when the file
// cannot be opened, for whatever reason). Nothing of the file has been read
// yet.
struct OpenedSlice {
    int status = 500;
    Headers headers;
    StreamFile file;
    ByteSlice slice;
    std::uint64_t length() const { return slice.end - slice.start + 1; }
};
OpenedSlice open_stream_file(const std::string& local_path, std::optional<std::string_view> range,
                             SliceLimits limits);

// Reads exactly `length` bytes at `offset` into `out`; false on a read error
// or when the file ends first (it shrank after it was opened).
bool read_slice_part(int fd, std::uint64_t offset, char* out, std::size_t length);

// Answers one request of the scheme from the URI's path and its first Range
// value. Never fails: every failure is a 404 or 500 answer with an empty body.
SchemeAnswer handle_stream_request(std::string_view path, std::optional<std::string_view> range);

}  // namespace vls::window
