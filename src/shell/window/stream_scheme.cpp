/*
 * Turns a stream URL and its Range value into a slice of a local file and answers with it.
 * uri_path and local_path_from_uri_path reduce a URI to a local path by dropping the query, the
 * fragment and the leading slashes, then percent-decoding. choose_slice turns the Range value into
 * inclusive positions inside the file. open_stream_file opens and checks the file, caps the slice
 * and builds the 206 headers without reading anything. read_slice_part then fills a buffer, and
 * handle_stream_request chains these steps into one whole answer.
 */
#include "shell/window/stream_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/text.hpp"

namespace vls::window {
namespace {

// The ceiling for the overflow checks in read_position and choose_slice, where a sum that would
// pass it is refused or held at it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An optional single "+", then one or more ASCII digits and nothing else,
// within 64 bits.
std::optional<std::uint64_t> read_position(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits only while value <= (kMax - digit) / 10. After
        // 1844674407370955161 the digit 5 still fits, giving kMax, but 6 does not and the text is
        // refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool readable_as_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Any other byte, such as one of a UTF-8 sequence, makes choose_slice ignore the whole
        // Range value.
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// The failure still carries the CORS header, so the page can read the status.
SchemeAnswer failure(int status) { return SchemeAnswer{status, {{"Access-Control-Allow-Origin", "*"}}, {}}; }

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

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text: "%41" becomes "A", while a trailing "%4" and
        // "%zz" are copied as they stand.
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

std::string local_path_from_uri_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return decode_utf8_lenient(percent_decode(path));
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

StreamFile::~StreamFile() {
    if (fd_ >= 0) ::close(fd_);
}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken; the self check keeps a
        // self-move from closing its own descriptor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ByteSlice choose_slice(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t window) {
    // size is above zero (open_stream_file checks this first), so last is the final byte position.
    const std::uint64_t last = size - 1;
    // A window of n bytes spans start..start+n-1; a window of 0 is treated as a single byte.
    const std::uint64_t reach = window == 0 ? 0 : window - 1;
    if (!range || !readable_as_text(*range)) return {0, std::min(last, reach)};

    std::string_view value = *range;
    constexpr std::string_view prefix = "bytes=";
    while (value.substr(0, prefix.size()) == prefix) value.remove_prefix(prefix.size());

    std::string_view piece1 = value;
    std::optional<std::string_view> piece2;
    // Only the text between the first and second dash is the end; anything after a second dash is
    // dropped.
    if (const auto dash = value.find('-'); dash != std::string_view::npos) {
        piece1 = value.substr(0, dash);
        std::string_view after = value.substr(dash + 1);
        const auto second = after.find('-');
        piece2 = second == std::string_view::npos ? after : after.substr(0, second);
    }

    // An unreadable or empty start counts as 0, so "bytes=-500" gives 0..500 rather than the last
    // 500 bytes.
    const std::uint64_t start = read_position(piece1).value_or(0);
    std::optional<std::uint64_t> end = piece2 ? read_position(*piece2) : std::nullopt;
    std::uint64_t stop = end ? *end : (start > kMax - reach ? kMax : start + reach);
    stop = std::min(stop, last);
    // A start past the end collapses to one byte: with size 1000, "bytes=5000-" gives 999..999,
    // and "bytes=500-100" gives 100..100.
    return {std::min(start, stop), stop};
}

OpenedSlice open_stream_file(const std::string& local, std::optional<std::string_view> range,
                             SliceLimits limits) {
    OpenedSlice out;
    out.headers = {{"Access-Control-Allow-Origin", "*"}};
    // A decoded NUL would cut the path short and name another file.
    out.status = 404;
    if (local.empty() || local.find('\0') != std::string::npos) return out;
    // Non-blocking, so that a FIFO named by the page cannot stall the thread
    // that serves it in open(); regular files read the same either way.
    StreamFile file(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A file that cannot be opened answers 404, whatever the cause, a lack
    // of descriptors included. Descriptors for the files served are kept by
    // the server: it holds no more connections than leave one for each
    // connection's file.
    if (file.get() < 0) return out;

    struct stat info {};
    out.status = 500;
    if (::fstat(file.get(), &info) != 0) return out;
    // A folder opens on this system but is not a file that can be served.
    if (S_ISDIR(info.st_mode)) {
        out.status = 404;
        return out;
    }
    // An empty file answers 500, since it has no byte to slice and choose_slice needs a size above
    // zero.
    if (info.st_size <= 0) return out;
    const auto size = static_cast<std::uint64_t>(info.st_size);

    ByteSlice slice = choose_slice(range, size, limits.window);
    // The slice is longer than max_slice exactly when end - start >= max_slice. With a 64 MiB cap,
    // 0..100 MiB-1 becomes 0..67108863; a max_slice of 0 means no cap.
    if (limits.max_slice > 0 && slice.end - slice.start >= limits.max_slice)
        slice.end = slice.start + limits.max_slice - 1;

    out.status = 206;
    out.file = std::move(file);
    out.slice = slice;
    out.headers = {
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes " + std::to_string(slice.start) + "-" + std::to_string(slice.end) + "/" +
                              std::to_string(size)},
        {"Content-Length", std::to_string(out.length())},
        {"Access-Control-Allow-Origin", "*"},
    };
    return out;
}

bool read_slice_part(int fd, std::uint64_t offset, char* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        // pread leaves the shared file offset alone. The loop covers short reads and retries on
        // EINTR; 0 means the file ended early.
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

SchemeAnswer handle_stream_request(std::string_view path, std::optional<std::string_view> range) {
    OpenedSlice opened = open_stream_file(local_path_from_uri_path(path), range, SliceLimits{});
    // A refusal keeps its headers and goes out with an empty body.
    if (opened.status != 206) return SchemeAnswer{opened.status, std::move(opened.headers), {}};
    // The default SliceLimits cap this buffer at STREAM_MAX_SLICE_BYTES.
    std::string body(static_cast<std::size_t>(opened.length()), '\0');
    if (!read_slice_part(opened.file.get(), opened.slice.start, body.data(), body.size())) return failure(500);
    return SchemeAnswer{206, std::move(opened.headers), std::move(body)};
}

}  // namespace vls::window
