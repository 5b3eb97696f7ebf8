/*
 * Checks the stream scheme. handle_stream_request takes a URL path holding a percent-encoded local
 * file path and an optional Range value. It answers with a 206 slice of that file or a bodiless
 * 404 or 500, always with a wildcard Access-Control-Allow-Origin. Bodies are compared with a
 * position-dependent byte pattern, so a slice from the wrong offset fails.
 * local_path_from_uri_path, uri_path and first_header are checked on their own at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/window/stream_scheme.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using test::ScratchDir;

// Every byte differs from its neighbours' positions, so a body taken from the
// wrong offset cannot pass for the right one.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) % 256); }

// Produces the bytes a pattern file holds from offset start onward. For example, byte 251 is (1757
// + 1) % 256 = 222, so any slice can be rebuilt without reading the file.
std::string pattern(std::uint64_t start, std::uint64_t length) {
    std::string out(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) out[i] = pattern_byte(start + i);
    return out;
}

void write_pattern_file(const std::string& path, std::uint64_t size) { test::write_file(path, pattern(0, size)); }

// "/" + the path encoded as one URI component, as the page builds it.
std::string url_path_of(const std::string& local) {
    // Characters outside the kept set are escaped, so a path such as "/tmp/a b" becomes
    // "/%2Ftmp%2Fa%20b".
    std::string out = "/";
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : local) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high and low four bits of the byte pick two hex digits; a space (0x20) becomes
            // "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string header(const SchemeAnswer& a, const std::string& name) {
    auto v = first_header(a.headers, name);
    return v ? std::string(*v) : std::string("<none>");
}

class StreamScheme : public ::testing::Test {
protected:
    // One 10,000,000-byte file is shared by all tests of this fixture, and its name holds a space
    // so every request exercises escaping.
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir("vls-stream");
        big_ = scratch_->file("big file.mp4");
        write_pattern_file(big_, 10'000'000);
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    static ScratchDir* scratch_;
    static std::string big_;
};
ScratchDir* StreamScheme::scratch_ = nullptr;
std::string StreamScheme::big_;

TEST_F(StreamScheme, RangeValuesChooseTheSlice) {
    struct Case {
        std::optional<std::string> range;
        std::uint64_t start, end;
    };
    // Each row gives the byte range the answer must report. With no usable start, the slice is
    // 4194304 bytes from 0 (end 4194303). An open-ended start such as 5 also gets 4194304 bytes (5
    // to 4194308). A start past the end is clamped to the last byte, and a start too big for 64
    // bits falls back to the default. A leading space, a second plus or upper-case "BYTES" lose
    // the start but keep the end. A trailing tab loses the end.
    const Case cases[] = {
        {std::nullopt, 0, 4194303},
        {"bytes=4194304-", 4194304, 8388607},
        {"bytes=9000000-", 9000000, 9999999},
        {"bytes=100-199", 100, 199},
        {"bytes=0-9999999", 0, 9999999},
        {"bytes=-500", 0, 500},
        {"bytes=500-100", 100, 100},
        {"bytes=20000000-", 9999999, 9999999},
        {"bytes=0-99,200-299", 0, 4194303},
        {"bytes=bytes=0-9", 0, 9},
        {"bytes=+5-+9", 5, 9},
        {"bytes= 5-9", 0, 9},
        {"bytes=x", 0, 4194303},
        {"bytes=99999999999999999999-", 0, 4194303},
        {"bytes=18446744073709551615-", 9999999, 9999999},
        {"bytes=5-9-12", 5, 9},
        {"bytes=++5-9", 0, 9},
        {"bytes=5-", 5, 4194308},
        {"BYTES=5-9", 0, 9},
        {std::string("bytes=5-9\x80"), 0, 4194303},
        {"bytes=5-9\t", 5, 4194308},
        {"", 0, 4194303},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? *c.range : std::string("<no header>"));
        std::optional<std::string_view> range;
        if (c.range) range = *c.range;
        const SchemeAnswer a = handle_stream_request(url_path_of(big_), range);
        ASSERT_EQ(a.status, 206);
        EXPECT_EQ(header(a, "Content-Range"),
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/10000000");
        // The expected length comes from the inclusive range, so for 100-199 it is 100 bytes.
        const std::uint64_t length = c.end - c.start + 1;
        EXPECT_EQ(header(a, "Content-Length"), std::to_string(length));
        ASSERT_EQ(a.body.size(), length);
        EXPECT_TRUE(a.body == pattern(c.start, length)) << "body is not bytes " << c.start << ".." << c.end;
    }
}

TEST_F(StreamScheme, SuccessHeadersInOrder) {
    const SchemeAnswer a = handle_stream_request(url_path_of(big_), std::string_view("bytes=100-199"));
    const Headers expected = {
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes 100-199/10000000"},
        {"Content-Length", "100"},
        {"Access-Control-Allow-Origin", "*"},
    };
    EXPECT_EQ(a.status, 206);
    // Headers are compared as a whole sequence, so order and count both matter.
    EXPECT_EQ(a.headers, expected);
}

TEST(StreamSchemeFiles, SmallFilesAndFailures) {
    ScratchDir scratch("vls-stream-small");
    const std::string small = scratch.file("small.bin");
    write_pattern_file(small, 1000);
    const std::string empty = scratch.file("empty.mp4");
    write_pattern_file(empty, 0);
    const std::string folder = scratch.file("folder");
    std::filesystem::create_directory(folder);
    const std::string fifo = scratch.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        int status;
        std::string content_range;
    };
    // A missing file, a folder, or the bare "/" gives 404, as does a name with an encoded NUL
    // added. An empty file or a FIFO (which opens but holds nothing) gives 500.
    const Case cases[] = {
        {url_path_of(small), 206, "bytes 0-999/1000"},
        {url_path_of(scratch.file("missing.mp4")), 404, "<none>"},
        {url_path_of(folder), 404, "<none>"},
        {url_path_of(empty), 500, "<none>"},
        {url_path_of(fifo), 500, "<none>"},  // opens without blocking, holds nothing
        {"/", 404, "<none>"},
        {url_path_of(small) + "%00.txt", 404, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const SchemeAnswer a = handle_stream_request(c.path, std::nullopt);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(header(a, "Content-Range"), c.content_range);
        EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
        if (c.status != 206) {
            EXPECT_TRUE(a.body.empty());
            // Every failure carries exactly one header, the Access-Control-Allow-Origin shown
            // above.
            EXPECT_EQ(a.headers.size(), 1u);
        } else {
            EXPECT_TRUE(a.body == pattern(0, 1000));
        }
    }
}

// With every descriptor taken the file is there but cannot be opened, and
// is answered as a file that cannot be opened; once descriptors are free
// again the same file is served, and the handler has kept none of its own.
TEST(StreamSchemeFiles, OutOfDescriptorsTheFileCannotBeOpenedAndIsServedOnceTheyAreFree) {
    ScratchDir scratch("vls-stream-fds");
    const std::string small = scratch.file("small.bin");
    write_pattern_file(small, 1000);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    {
        rlimit low = saved;
        // Room for what is open now; the rest is taken below.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        // errno is saved right away, because the handler call and the close calls after it may
        // overwrite it.
        const int why = errno;
        const SchemeAnswer refused = handle_stream_request(url_path_of(small), std::nullopt);
        // Descriptors are closed and the limit restored before any ASSERT, so a failing check does
        // not leave the process unable to open files.
        for (int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_EQ(why, EMFILE);
        // A file that cannot be opened is answered as one, whatever the cause.
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(header(refused, "Retry-After"), "<none>");
        EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(refused.body.empty());
    }
    EXPECT_EQ(handle_stream_request(url_path_of(scratch.file("missing.mp4")), std::nullopt).status, 404);
    const SchemeAnswer served = handle_stream_request(url_path_of(small), std::nullopt);
    EXPECT_EQ(served.status, 206);
    EXPECT_EQ(header(served, "Retry-After"), "<none>");
}

TEST(StreamSchemeFiles, LeadingSlashesAndRelativePaths) {
    ScratchDir scratch("vls-stream-rel");
    write_pattern_file(scratch.file("clip.mp4"), 10);
    // Several leading slashes all go, so an encoded absolute path survives
    // any number of them.
    const std::string encoded = url_path_of(scratch.file("clip.mp4"));
    // The encoded path already starts with one slash; dropping it and adding three checks that any
    // number of leading slashes is accepted.
    EXPECT_EQ(handle_stream_request("///" + encoded.substr(1), std::nullopt).status, 206);

    // A relative path is taken relative to the working folder.
    const auto saved = std::filesystem::current_path();
    // The working folder is restored before the checks, so a failed expectation cannot leave later
    // tests running in the scratch folder.
    std::filesystem::current_path(scratch.path());
    const SchemeAnswer relative = handle_stream_request("/clip.mp4", std::string_view("bytes=2-3"));
    std::filesystem::current_path(saved);
    EXPECT_EQ(relative.status, 206);
    EXPECT_TRUE(relative.body == pattern(2, 2));
}

TEST(StreamSchemeFiles, OversizedExplicitRangeIsCappedAndSaysSo) {
    ScratchDir scratch("vls-stream-cap");
    const std::string path = scratch.file("sparse.mp4");
    {
        // Seeking past the end and writing one byte gives a file of STREAM_MAX_SLICE_BYTES + 11
        // bytes without writing each byte.
        std::ofstream out(path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(STREAM_MAX_SLICE_BYTES + 10));
        out.put('z');
    }
    // The two literals join into one range, bytes=1-999999999999, far beyond the cap. The answer
    // must stop at byte STREAM_MAX_SLICE_BYTES, which is exactly STREAM_MAX_SLICE_BYTES bytes
    // counted from offset 1.
    const SchemeAnswer a = handle_stream_request(url_path_of(path), std::string_view("bytes=1-"
                                                                                      "999999999999"));
    ASSERT_EQ(a.status, 206);
    const std::uint64_t size = STREAM_MAX_SLICE_BYTES + 11;
    EXPECT_EQ(header(a, "Content-Range"),
              "bytes 1-" + std::to_string(STREAM_MAX_SLICE_BYTES) + "/" + std::to_string(size));
    EXPECT_EQ(a.body.size(), STREAM_MAX_SLICE_BYTES);
}

TEST(StreamPath, PercentDecoding) {
    struct Case {
        std::string in, out;
    };
    // All leading slashes go, and escapes decode in either hex case. A broken escape ("%4", "%",
    // "%G1") is kept as written. "%252F" is decoded only once, to "%2F", and "+" stays a plus.
    const Case cases[] = {
        {"/C%3A%5CUsers%5Cme%5CDesktop%5CVorlaneStudio%2F_proxy.mp4", "C:\\Users\\me\\Desktop\\VorlaneStudio/_proxy.mp4"},
        {"////a%20b", "a b"},
        {"/a%4", "a%4"},
        {"/a%", "a%"},
        {"/%G1x", "%G1x"},
        {"/%2f%2F", "//"},
        {"/%252F", "%2F"},
        {"/a+b", "a+b"},
        {"/%e2%82%ac", "\xe2\x82\xac"},
        {"/%ff.mp4", "\xef\xbf\xbd.mp4"},  // invalid UTF-8 becomes U+FFFD
        {"/%4a%4A", "JJ"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(local_path_from_uri_path(c.in), c.out) << c.in;
}

TEST(StreamPath, PathOfUri) {
    struct Case {
        std::string uri, path;
    };
    // The scheme and host are dropped, and a query or fragment is cut off. An empty path becomes
    // "/", and a value that is already a path keeps its path part.
    const Case cases[] = {
        {"stream://localhost/%2Ftmp%2Fa.mp4", "/%2Ftmp%2Fa.mp4"},
        {"stream://localhost/%2Ftmp%2Fa.mp4?t=5#x", "/%2Ftmp%2Fa.mp4"},
        {"stream://localhost", "/"},
        {"stream://localhost?q", "/"},
        {"stream://", "/"},
        {"/already/a/path?q=1", "/already/a/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_path(c.uri), c.path) << c.uri;
}

TEST(StreamPath, FirstHeaderIgnoresCase) {
    // The name matches in any case and the first match in list order wins, so "range" beats
    // "Range". A prefix such as "Rang" does not match.
    const Headers headers = {{"Accept", "*/*"}, {"range", "bytes=1-2"}, {"Range", "bytes=3-4"}};
    ASSERT_TRUE(first_header(headers, "Range"));
    EXPECT_EQ(*first_header(headers, "Range"), "bytes=1-2");
    EXPECT_FALSE(first_header(headers, "Rang"));
}

}  // namespace
}  // namespace vls::window
