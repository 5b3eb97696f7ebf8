/*
 * Serves byte ranges of local files named by a stream URL. The URL's path is cut out, its leading
 * slashes dropped and its percent escapes decoded to give a filesystem path, and the Range header
 * picks which bytes to send. handle_stream_request opens the file without blocking and sizes it
 * with fstat. It asks choose_slice for an inclusive start and end, caps the slice at
 * STREAM_MAX_SLICE_BYTES and reads exactly those bytes into a 206 answer whose Content-Range names
 * the slice and the full size. Each failure answers with a bare status and the same open CORS
 * header.
 */
#include "shell/stream_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/text.hpp"

namespace vls::shell {
namespace {

// Largest 64-bit value; it bounds both digit parsing and the window end so that neither wraps.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Value of one hex digit, or -1 for anything else; -1 makes percent_decode keep the '%' literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only case-insensitive compare, so a header named "range" or "RANGE" is found as Range.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An optional single "+", then one or more ASCII digits and nothing else,
// within 64 bits.
std::optional<std::uint64_t> read_position(std::string_view text) {
    // Only one '+' is dropped, so "++5" fails on the second '+'.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying. With value 1844674407370955161 and digit 6, (kMax - 6) / 10
        // is 1844674407370955160, so the next step would pass 2^64 - 1 and the text is refused;
        // with digit 5 the value becomes exactly kMax.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Only tab and printable ASCII pass; a Range header with any other byte is ignored as a whole, and
// the default window is served.
bool readable_as_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// A bodyless answer carrying only the open CORS header, so a cross-origin page can still read the
// status.
SchemeAnswer failure(int status) { return SchemeAnswer{status, {{"Access-Control-Allow-Origin", "*"}}, {}}; }

// Closes the descriptor on every path out of the handler.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    // A negative descriptor, as a failed open returns, is held but never closed.
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string uri_path(std::string_view uri) {
    std::string_view rest = uri;
    const auto scheme_end = uri.find("://");
    const bool has_scheme = scheme_end != std::string_view::npos;
    if (has_scheme) {
        rest = uri.substr(scheme_end + 3);
        const auto path_start = rest.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    const auto path_end = rest.find_first_of("?#");
    if (path_end != std::string_view::npos) rest = rest.substr(0, path_end);
    if (rest.empty() && has_scheme) return "/";
    return std::string(rest);
}

// Turns each '%' followed by two hex digits into one byte. A '%' without two valid hex digits
// after it is copied unchanged, so "%4g" and a trailing "%4" pass through as they are.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// All leading slashes are removed before decoding, so an absolute path must arrive encoded:
// "/%2Fhome%2Fv.mp4" becomes "/home/v.mp4", while "/home/v.mp4" becomes the relative "home/v.mp4".
std::string local_path_from_uri_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return decode_utf8_lenient(percent_decode(path));
}

// Returns the value of the first header whose name matches; later duplicates are ignored.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

// size must be nonzero, because last is size - 1; the handler rejects empty files first. Without a
// usable header, the first STREAM_WINDOW_BYTES of the file are chosen, or the whole file if it is
// smaller.
ByteSlice choose_slice(std::optional<std::string_view> range, std::uint64_t size) {
    const std::uint64_t last = size - 1;
    if (!range || !readable_as_text(*range)) return {0, std::min(last, STREAM_WINDOW_BYTES - 1)};

    std::string_view value = *range;
    // Repeated "bytes=" prefixes are all stripped; any other text that is not digits then fails in
    // read_position below.
    constexpr std::string_view prefix = "bytes=";
    while (value.substr(0, prefix.size()) == prefix) value.remove_prefix(prefix.size());

    std::string_view piece1 = value;
    std::optional<std::string_view> piece2;
    // Splits at the first dash, and anything after a second dash is dropped, so "bytes=1-2-3"
    // reads as 1-2.
    if (const auto dash = value.find('-'); dash != std::string_view::npos) {
        piece1 = value.substr(0, dash);
        std::string_view after = value.substr(dash + 1);
        const auto second = after.find('-');
        piece2 = second == std::string_view::npos ? after : after.substr(0, second);
    }

    // An unreadable or empty start counts as 0, so "bytes=-500" reads as bytes 0 to 500. With no
    // end, one window from start is taken, saturating at kMax. Worked example with size 1000:
    // "bytes=5000-" gives stop 999 and start 999, a single byte, and "bytes=500-200" gives 200 to
    // 200.
    const std::uint64_t start = read_position(piece1).value_or(0);
    std::optional<std::uint64_t> end = piece2 ? read_position(*piece2) : std::nullopt;
    std::uint64_t stop = end ? *end : (start > kMax - (STREAM_WINDOW_BYTES - 1) ? kMax : start + (STREAM_WINDOW_BYTES - 1));
    stop = std::min(stop, last);
    return {std::min(start, stop), stop};
}

SchemeAnswer handle_stream_request(std::string_view path, std::optional<std::string_view> range) {
    const std::string local = local_path_from_uri_path(path);
    // A decoded NUL would cut the path short and name another file.
    if (local.empty() || local.find('\0') != std::string::npos) return failure(404);
    // Non-blocking, so that a FIFO named by the page cannot stall the UI
    // thread in open(); regular files read the same either way.
    FileHandle file(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Any failure to open, whether a missing file or denied access, answers 404.
    if (file.get() < 0) return failure(404);

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return failure(500);
    // A folder opens on this system but is not a file that can be served.
    if (S_ISDIR(info.st_mode)) return failure(404);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // An empty file has no byte to serve, and its size would underflow last in choose_slice.
    if (info.st_size <= 0) return failure(500);

    ByteSlice slice = choose_slice(range, size);
    // A slice holds end - start + 1 bytes; this cap applies however large a range was asked for.
    if (slice.end - slice.start >= STREAM_MAX_SLICE_BYTES) slice.end = slice.start + STREAM_MAX_SLICE_BYTES - 1;

    // The seek offset lies inside the file because choose_slice clamps both ends to size - 1.
    if (::lseek(file.get(), static_cast<off_t>(slice.start), SEEK_SET) == static_cast<off_t>(-1)) return failure(500);
    std::string body(static_cast<std::size_t>(slice.end - slice.start + 1), '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        const ssize_t n = ::read(file.get(), body.data() + got, body.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // End of file before the slice is full means the file shrank after fstat, and partial
            // bytes would contradict Content-Range.
            return failure(500);
        } else if (errno != EINTR) {
            return failure(500);
        }
    }

    // The answer is 206 even when the slice covers the whole file.
    SchemeAnswer answer;
    answer.status = 206;
    answer.headers = {
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes " + std::to_string(slice.start) + "-" + std::to_string(slice.end) + "/" +
                              std::to_string(size)},
        {"Content-Length", std::to_string(body.size())},
        {"Access-Control-Allow-Origin", "*"},
    };
    answer.body = std::move(body);
    return answer;
}

}  // namespace vls::shell
