/*
 * Tests the stream server in two ways: by calling open_http_request directly, and against a
 * running StreamServer through libsoup clients and raw loopback sockets. The helpers fetch,
 * connect_to, exchange_on and exchange send requests and collect replies. settled_counts, FdLimit
 * and ServerUnderLimit measure or change the process's descriptors and threads. The live tests
 * share one large file whose bytes are predictable from their offset, so any answered range can be
 * checked byte for byte. The load tests cover the connection cap, pushing out idle connections
 * with a 503, idle timeouts, running out of descriptors, stopping the server and malformed input.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/stream_server.hpp"
#include "support/test_support.hpp"

namespace vls::window {
namespace {

using test::percent_encoded;
using test::ScratchDir;

// Every byte differs from its neighbours', so a body taken from the wrong
// offset cannot pass for the right one.
std::string pattern(std::uint64_t start, std::uint64_t length) {
    // Each byte depends only on its absolute offset `at`, so pattern(100, 100) equals bytes 100 to
    // 199 of the file written from pattern(0, kSize).
    std::string out(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t at = start + i;
        out[i] = static_cast<char>((at * 7 + at / 251) % 256);
    }
    return out;
}

// Reads opened.length() bytes starting at slice.start. On failure it returns a marker that no
// expected body equals, so the comparison fails and shows why.
std::string read_opened(OpenedSlice& opened) {
    std::string body(static_cast<std::size_t>(opened.length()), '\0');
    if (!read_slice_part(opened.file.get(), opened.slice.start, body.data(), body.size())) return "<read failed>";
    return body;
}

// Calls open_http_request with no sockets involved. Every case checks the status and the wildcard
// CORS header. 206 answers also check the body and Content-Range, and 405 answers check Allow.
TEST(StreamServerHttp, TokenGuardsEveryFileAndOpenRangesRunToTheEnd) {
    ScratchDir scratch("vls-server-token");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string good = "/" + token + "/" + file;
    struct Case {
        std::string method, target;
        std::optional<std::string> range;
        int status;
        std::string body, content_range;
    };
    // Per these expectations, a multi-range header is answered with the whole file and "bytes=-4"
    // with bytes 0-4. Any malformed target gets 404, including a wrong token, a missing separator,
    // a missing token, an empty file part or a doubled leading slash.
    const Case cases[] = {
        {"GET", good, "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"HEAD", good, "bytes=2-4", 206, "234", "bytes 2-4/10"},
        // Open-ended and header-less requests are answered to the end of the file.
        {"GET", good, "bytes=2-", 206, "23456789", "bytes 2-9/10"},
        {"GET", good, std::nullopt, 206, "0123456789", "bytes 0-9/10"},
        {"GET", good, "bytes=0-3,5-6", 206, "0123456789", "bytes 0-9/10"},
        {"GET", good, "bytes=-4", 206, "01234", "bytes 0-4/10"},
        {"GET", "/" + token + "/" + file + ".missing", "bytes=2-4", 404, "", ""},
        {"GET", "/" + token.substr(1) + "x/" + file, "bytes=2-4", 404, "", ""},
        {"GET", "/" + token + "x" + file, "bytes=2-4", 404, "", ""},  // no separator after the token
        {"GET", file, "bytes=2-4", 404, "", ""},
        {"GET", "/" + token + "/", "bytes=2-4", 404, "", ""},
        {"GET", "//" + token + "/" + file, "bytes=2-4", 404, "", ""},
        {"POST", good, "bytes=2-4", 405, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The opened slice is the same for HEAD and GET here, so the HEAD case still reads "234"
        // from the file.
        OpenedSlice opened = open_http_request(c.method, c.target, c.range, token);
        EXPECT_EQ(opened.status, c.status);
        auto allowed_origin = first_header(opened.headers, "Access-Control-Allow-Origin");
        // The header is required on every answer, including 404 and 405.
        EXPECT_TRUE(allowed_origin && *allowed_origin == "*");
        if (c.status == 206) {
            EXPECT_EQ(read_opened(opened), c.body);
            EXPECT_EQ(first_header(opened.headers, "Content-Range").value_or("<none>"), c.content_range);
        }
        if (c.status == 405) {
            EXPECT_EQ(first_header(opened.headers, "Allow").value_or("<none>"), "GET, HEAD");
        }
    }
    // With an empty token, a target that starts with "//" still opens nothing.
    EXPECT_EQ(open_http_request("GET", "//" + file, std::nullopt, "").status, 404);
}

// One answer as a client library sees it.
struct Fetched {
    guint status = 0;
    std::string content_range, content_length, connection;
    std::string body;
};

// Uses a fresh session per call, so the parallel readers share no client state. The whole body is
// read into memory before returning. If the URL cannot be parsed, the result keeps status 0 and no
// failure is recorded here.
Fetched fetch(const std::string& url, const char* method = "GET", std::optional<std::string> range = std::nullopt) {
    SoupSession* session = soup_session_new();
    SoupMessage* msg = soup_message_new(method, url.c_str());
    Fetched out;
    if (!msg) {
        g_object_unref(session);
        return out;
    }
    if (range) soup_message_headers_append(soup_message_get_request_headers(msg), "Range", range->c_str());
    GError* error = nullptr;
    // Blocks until the full body has arrived. On a transport error it records a failure, but still
    // reports whatever status and headers the message holds.
    GBytes* bytes = soup_session_send_and_read(session, msg, nullptr, &error);
    if (bytes) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        out.body.assign(data ? data : "", size);
        g_bytes_unref(bytes);
    } else {
        ADD_FAILURE() << url << ": " << (error ? error->message : "no answer");
        if (error) g_error_free(error);
    }
    out.status = soup_message_get_status(msg);
    SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
    auto one = [&](const char* name) {
        const char* v = soup_message_headers_get_one(headers, name);
        return std::string(v ? v : "<none>");
    };
    out.content_range = one("Content-Range");
    out.content_length = one("Content-Length");
    out.connection = one("Connection");
    // The message is released before the session that sent it.
    g_object_unref(msg);
    g_object_unref(session);
    return out;
}

// A client socket connected to the server, or -1.
int connect_to(std::uint16_t port) {
    // SOCK_CLOEXEC keeps these client sockets out of the child that ServerUnderLimit spawns.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};  // no test waits for ever on a server that does not answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Because of SO_RCVTIMEO, a recv on this socket returns -1 after 10 s without data. That ends
    // every read loop in these tests.
    return fd;
}

// Sends `text` on `fd` and reads until the server closes the connection.
std::string exchange_on(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // With empty text nothing is sent, which turns this into a pure drain. The loop stops at a
    // close (0) or at an error or timeout (-1), keeping whatever arrived.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Uses one connection per exchange and returns a marker string if connecting fails.
std::string exchange(std::uint16_t port, const std::string& text) {
    const int fd = connect_to(port);
    if (fd < 0) return "<connect failed>";
    std::string out = exchange_on(fd, text);
    ::close(fd);
    return out;
}

// The request for bytes 2-4 of `file` and the answer's body it must end with.
std::string small_request(const StreamServer& server, const std::string& file) {
    // Taking the origin's length off base_url leaves the path prefix that carries the token. The
    // request target must be that path plus the percent-encoded file name.
    return "GET " + server.base_url().substr(server.origin().size()) + percent_encoded(file) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-4\r\n\r\n";
}

bool answered_234(const std::string& response) {
    // ends_with on the whole received text means the body "234" must be the last thing sent before
    // the server closed the connection.
    return response.starts_with("HTTP/1.1 206") && response.ends_with("\r\n\r\n234");
}

// Skips names that start with '.', which excludes "." and "..".
std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') ++n;
        ::closedir(dir);
    }
    return n;
}
std::size_t open_fds() { return count_entries("/proc/self/fd") - 1; }  // less the listing's own
// Each entry in /proc/self/task is one thread of this process, server threads included.
std::size_t threads() { return count_entries("/proc/self/task"); }

// Descriptors and threads once they have stopped changing (a closed
// connection is released by the server shortly after it ends).
std::pair<std::size_t, std::size_t> settled_counts() {
    // Samples every 25 ms until four samples in a row equal the one before, or until 200 rounds
    // have passed. It returns the last sample even if the counts never settled.
    std::pair<std::size_t, std::size_t> last{open_fds(), threads()};
    for (int same = 0, rounds = 0; same < 4 && rounds < 200; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::pair<std::size_t, std::size_t> now{open_fds(), threads()};
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Raises the soft descriptor limit for the test's scope.
class FdLimit {
public:
    // Only the soft limit is raised, and never above the hard limit. For example, with a hard
    // limit of 1024 and 4096 wanted, the soft limit becomes 1024 and ok_ is false.
    explicit FdLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= wanted;
    }
    // Restores the saved limits whether or not raising them succeeded.
    ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// The 30 MB file is written once per suite, not once per test. The scratch directory lives on the
// heap so that it is removed in TearDownTestSuite.
class StreamServerLive : public ::testing::Test {
protected:
    static constexpr std::uint64_t kSize = 30'000'000;
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir("vls-server-live");
        big_ = scratch_->file("a b%41.mp4");  // a literal "%41" must not be decoded twice
        test::write_file(big_, pattern(0, kSize));
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    static ScratchDir* scratch_;
    static std::string big_;
};
ScratchDir* StreamServerLive::scratch_ = nullptr;
std::string StreamServerLive::big_;

TEST_F(StreamServerLive, ServesA30MegabyteFileWholeAndByteExactFromAnyOffset) {
    StreamServer server;
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 0);
    const std::string base = server.base_url();
    // base_url must be the origin followed by a '/' path.
    ASSERT_EQ(base.substr(0, server.origin().size() + 1), server.origin() + "/");
    const std::string url = base + percent_encoded(big_);

    struct Case {
        std::optional<std::string> range;
        std::uint64_t start, end;
    };
    // A start past the end, as in "bytes=99999999-", is expected to be answered with just the last
    // byte, the same as "bytes=29999999-".
    const Case cases[] = {
        {std::nullopt, 0, kSize - 1},
        {"bytes=0-", 0, kSize - 1},
        {"bytes=4194304-", 4194304, kSize - 1},
        {"bytes=12345677-", 12345677, kSize - 1},
        {"bytes=29999999-", kSize - 1, kSize - 1},
        {"bytes=99999999-", kSize - 1, kSize - 1},
        {"bytes=100-199", 100, 199},
        {"bytes=5000000-25000000", 5000000, 25000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("no Range"));
        const Fetched got = fetch(url, "GET", c.range);
        EXPECT_EQ(got.status, 206u);
        // Ranges are inclusive: for example, 100-199 gives 100 bytes.
        const std::uint64_t length = c.end - c.start + 1;
        EXPECT_EQ(got.content_range,
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(kSize));
        EXPECT_EQ(got.content_length, std::to_string(length));
        ASSERT_EQ(got.body.size(), length);
        // EXPECT_TRUE on == keeps gtest from printing both 30 MB strings on a mismatch.
        EXPECT_TRUE(got.body == pattern(c.start, length)) << "body differs from the file";
    }

    // For HEAD the headers describe the range, with 30000000 - 10 = 29999990 bytes, but no body is
    // sent.
    const Fetched head = fetch(url, "HEAD", "bytes=10-");
    EXPECT_EQ(head.status, 206u);
    EXPECT_EQ(head.content_range, "bytes 10-29999999/30000000");
    EXPECT_EQ(head.content_length, "29999990");
    EXPECT_EQ(head.body, "");

    EXPECT_EQ(fetch(url + ".missing").status, 404u);
    // The file path straight under the origin, with no token, is not served.
    EXPECT_EQ(fetch(server.origin() + "/" + percent_encoded(big_)).status, 404u);
    EXPECT_EQ(fetch(url, "POST").status, 405u);

    // Another server has another token: one's URLs do not open the other's files.
    StreamServer other;
    ASSERT_TRUE(other.start());
    EXPECT_NE(other.base_url().substr(other.origin().size()), base.substr(server.origin().size()));
    // The first server's token path sent to the second server's origin must not open the file.
    EXPECT_EQ(fetch(other.origin() + base.substr(server.origin().size()) + percent_encoded(big_)).status, 404u);
}

TEST_F(StreamServerLive, FiftyParallelReadersEachGetTheirOwnBytes) {
    StreamServer server;
    ASSERT_TRUE(server.start());
    const std::string url = server.base_url() + percent_encoded(big_);
    constexpr int kReaders = 50;
    // Each thread writes only its own slot, so no lock is needed, and the results are checked on
    // the main thread after the joins.
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            // The largest start is 49 × 577211 = 28283339, which is below kSize, so every reader
            // gets a non-empty tail.
            const std::uint64_t start = static_cast<std::uint64_t>(i) * 577'211;
            const Fetched got = fetch(url, "GET", "bytes=" + std::to_string(start) + "-");
            if (got.status != 206 || got.body.size() != kSize - start || got.body != pattern(start, kSize - start))
                failures[static_cast<std::size_t>(i)] = "reader " + std::to_string(i) + " got status " +
                                                        std::to_string(got.status) + " and " +
                                                        std::to_string(got.body.size()) + " bytes";
        });
    }
    for (auto& r : readers) r.join();
    // An empty string means that reader got the right bytes.
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(StreamServerLive, AtTheCapAnsweringConnectionsKeepGoingAndANewOneWaits) {
    StreamServerLimits limits;
    limits.max_connections = 2;
    StreamServer server(limits);
    ASSERT_TRUE(server.start());
    const std::string target = server.base_url().substr(server.origin().size()) + percent_encoded(big_);
    // "whole" asks for all 30 MB, so a reader that does not read keeps its connection busy
    // answering.
    const std::string whole = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n";
    const std::string small = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n\r\n";

    // Two readers that take nothing yet: both connections are answering.
    const int a = connect_to(server.port());
    const int b = connect_to(server.port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ::send(a, whole.data(), whole.size(), MSG_NOSIGNAL);
    ::send(b, whole.data(), whole.size(), MSG_NOSIGNAL);
    // Both are answering once their first bytes arrive; a fixed pause was
    // too short on a busy machine.
    for (int fd : {a, b}) {
        // Waits up to 10 s for the first bytes, proof that the connection is being answered.
        pollfd answering{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answering, 1, 10000), 1) << "a reader got no answer";
    }
    const int c = connect_to(server.port());
    ASSERT_GE(c, 0);
    ::send(c, small.data(), small.size(), MSG_NOSIGNAL);
    pollfd waiting{c, POLLIN, 0};
    // poll returning 0 after 500 ms means nothing reached c while the two capped connections were
    // still busy.
    EXPECT_EQ(::poll(&waiting, 1, 500), 0) << "a third connection was served beside two answering ones";

    // The body is everything after the first blank line of the response.
    auto body_of = [](const std::string& response) {
        const auto end = response.find("\r\n\r\n");
        return end == std::string::npos ? std::string("<no head>") : response.substr(end + 4);
    };
    // Draining a and b lets their answers finish, which frees a slot for c. c is read last so that
    // its wait is released by the other two ending.
    const std::string got_a = exchange_on(a, "");
    const std::string got_b = exchange_on(b, "");
    const std::string got_c = exchange_on(c, "");
    for (int fd : {a, b, c}) ::close(fd);
    // == rather than EXPECT_EQ avoids printing 30 MB on failure.
    EXPECT_TRUE(body_of(got_a) == pattern(0, kSize)) << "first reader cut short: " << got_a.size() << " bytes";
    EXPECT_TRUE(body_of(got_b) == pattern(0, kSize)) << "second reader cut short: " << got_b.size() << " bytes";
    EXPECT_EQ(body_of(got_c), pattern(100, 100));
}

TEST(StreamServerLoad, ElevenHundredIdleConnectionsDoNotStarveARequest) {
    // The 1100 client sockets and the server's own descriptors all count against this process's
    // limit.
    FdLimit limit(4096);
    if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
    ScratchDir scratch("vls-server-idle");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    StreamServer server;
    ASSERT_TRUE(server.start());
    // The baseline is taken after one request has been served, so anything serving sets up is
    // already counted in it.
    ASSERT_TRUE(answered_234(exchange(server.port(), small_request(server, file))));
    const auto idle = settled_counts();

    std::vector<int> silent;
    // These connections never send a byte.
    for (int i = 0; i < 1100; ++i) {
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    EXPECT_TRUE(answered_234(exchange(server.port(), small_request(server, file))));

    // Connections pushed out by newer ones were told so and closed by the server.
    EXPECT_TRUE(exchange_on(silent.front(), "").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    // The server releases its sides after these close; the loop below waits for that.
    for (int fd : silent) ::close(fd);

    // Waits up to 20 s for the counts to return to the baseline. settled_counts sleeps between
    // samples, so the loop does not spin.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (settled_counts() != idle && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(open_fds(), idle.first);
    EXPECT_EQ(threads(), idle.second);
}

// Requires a 503 status line, a Retry-After of 1, and nothing after the head.
bool told_busy(const std::string& response) {
    return response.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
           response.find("\r\nRetry-After: 1\r\n") != std::string::npos && response.ends_with("\r\n\r\n");
}

// Whatever the connection holds without waiting: what the server sent, or
// "<open>" while it has sent nothing and not closed.
std::string sent_so_far(int fd) {
    // A zero poll timeout means this never blocks. An empty result means the server closed without
    // sending anything, which told_busy rejects.
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return out.empty() ? "<open>" : out;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// More readers than connections may be held: those pushed out before
// their request arrived hear 503, never a bare close.
TEST(StreamServerLoad, ConnectionsPushedOutBeforeTheirRequestAreAnswered503) {
    ScratchDir scratch("vls-server-busy");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    StreamServer server;
    ASSERT_TRUE(server.start());
    // The pushed_out arithmetic below relies on the default cap being 64.
    ASSERT_EQ(server.connection_cap(), 64u);
    constexpr std::size_t kReaders = 100;
    std::vector<int> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        readers.push_back(fd);
    }
    // The server has taken all of them once the last one pushed out has heard so.
    const std::size_t pushed_out = kReaders - 64;
    pollfd last_pushed{readers[pushed_out - 1], POLLIN, 0};
    ASSERT_EQ(::poll(&last_pushed, 1, 10000), 1);
    const std::string request = small_request(server, file);
    std::vector<std::string> answers;
    // The pushed-out sockets are already closed by the server. MSG_NOSIGNAL keeps the send from
    // raising SIGPIPE, and recv still returns the 503 that was already buffered.
    for (int fd : readers) answers.push_back(exchange_on(fd, request));
    for (int fd : readers) ::close(fd);
    for (std::size_t i = 0; i < kReaders; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        if (i < pushed_out)
            EXPECT_TRUE(told_busy(answers[i])) << answers[i];
        else
            EXPECT_TRUE(answered_234(answers[i])) << answers[i];
    }
}

// The stream server in a child process under a lowered descriptor limit
// (see tests/shell/window/tools/stream_serve.cpp); stopped and waited for at scope end.
class ServerUnderLimit {
public:
    // Spawns the child with a pipe as its stdin and another as its stdout, then parses the one
    // line it prints. Any failure leaves port_ at 0, so started() returns false.
    ServerUnderLimit(int limit, int idle_seconds, int leave_free = -1) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 produces descriptors without O_CLOEXEC, so only these two pipe ends survive into
        // the child.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        // leave_free is passed only when it is non-negative.
        std::vector<std::string> argv = {VLS_STREAM_SERVE_PATH, std::to_string(limit), std::to_string(idle_seconds)};
        if (leave_free >= 0) argv.push_back(std::to_string(leave_free));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // On a spawn failure pid_ is -1, so the read loop is skipped and the destructor does not
        // wait.
        if (::posix_spawn(&pid_, VLS_STREAM_SERVE_PATH, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        // "http://127.0.0.1:PORT/TOKEN/ CAP"
        std::string line;
        char c;
        pollfd ready{from_child[0], POLLIN, 0};
        // Reads one byte at a time up to the newline, waiting at most 10 s for each byte.
        while (pid_ > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(from_child[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(from_child[0]);
        const auto blank = line.find(' ');
        const std::string origin = "http://127.0.0.1:";
        if (blank == std::string::npos || !line.starts_with(origin)) return;
        base_path_ = line.substr(line.find('/', origin.size()), blank - line.find('/', origin.size()));
        port_ = static_cast<std::uint16_t>(std::stoul(line.substr(origin.size())));
        cap_ = std::stoul(line.substr(blank + 1));
    }
    // The input pipe is closed before waiting, so the child's stdin has reached end of file when
    // waitpid blocks.
    ~ServerUnderLimit() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ServerUnderLimit(const ServerUnderLimit&) = delete;
    ServerUnderLimit& operator=(const ServerUnderLimit&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::size_t cap() const { return cap_; }
    std::string request_for(const std::string& file) const {
        return "GET " + base_path_ + percent_encoded(file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-4\r\n\r\n";
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::uint16_t port_ = 0;
    std::size_t cap_ = 0;
    std::string base_path_;
};

// Under a low descriptor limit, idle connections must not hold a request
// back until their idle time ends (30 s here, longer than any wait below):
// by the cap the limit allows, or by pushing out idle connections when the
// descriptors run out all the same because the rest of the process took them.
TEST(StreamServerLoad, IdleConnectionsDoNotStarveARequestUnderALowDescriptorLimit) {
    // The server runs in a child process, so these client sockets do not count against its lowered
    // limit.
    ScratchDir scratch("vls-server-lowfd");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    struct Case {
        const char* name;
        int limit;
        int leave_free;
    };
    const Case cases[] = {
        {"ulimit -n 64", 64, -1},
        {"the rest of the process took all but 6 descriptors", 256, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerUnderLimit server(c.limit, 30, c.leave_free);
        ASSERT_TRUE(server.started());
        EXPECT_GE(server.cap(), 1u);
        if (c.leave_free < 0) {
            // With a limit of 64, the cap must be at most (64 - 16) / 2 = 24.
            EXPECT_LE(server.cap(), (64u - 16u) / 2) << "the cap leaves no reserve";
        }
        // 120 connections exceed the descriptors that either case allows the child.
        constexpr int kIdle = 120;
        std::vector<int> idle;
        for (int i = 0; i < kIdle; ++i) {
            const int fd = connect_to(server.port());
            ASSERT_GE(fd, 0) << "connection " << i;
            idle.push_back(fd);
        }
        // Each of the three requests must be answered while the idle connections stay open.
        for (int round = 0; round < 3; ++round)
            EXPECT_TRUE(answered_234(exchange(server.port(), server.request_for(file)))) << "round " << round;
        // Counts idle connections that heard 503; "<open>" means the server still holds the
        // connection.
        std::size_t busy = 0;
        for (int fd : idle) {
            const std::string got = sent_so_far(fd);
            if (got == "<open>") continue;
            EXPECT_TRUE(told_busy(got)) << got;
            ++busy;
        }
        // At least kIdle minus the cap must have been pushed out: with a cap of 24, that is at
        // least 96.
        EXPECT_GE(busy, kIdle - std::min<std::size_t>(server.cap(), kIdle));
        for (int fd : idle) ::close(fd);
    }
}

TEST(StreamServerLoad, SilentConnectionIsClosedAfterItsIdleTime) {
    StreamServerLimits limits;
    // An idle time of 1 s, far below the client's 10 s receive timeout.
    limits.idle_seconds = 1;
    StreamServer server(limits);
    ASSERT_TRUE(server.start());
    const int silent = connect_to(server.port());
    ASSERT_GE(silent, 0);
    ::send(silent, "GET /", 5, MSG_NOSIGNAL);  // a request head that never ends
    char buf[256];
    ssize_t n;
    // Drains until recv returns 0, meaning the server closed, or -1, meaning the client's own
    // timeout fired.
    while ((n = ::recv(silent, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "closed by the server, not by the client's 10 s wait";
    ::close(silent);
}

// CPU time of the whole process, which includes the server's threads.
double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(StreamServerLoad, OutOfDescriptorsPausesAcceptingAndRecovers) {
    ScratchDir scratch("vls-server-emfile");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    StreamServer server;
    ASSERT_TRUE(server.start());
    const std::string request = small_request(server, file);

    // Fill the descriptor table but one slot, which the client takes: the
    // server then has none left to accept it with.
    std::vector<int> filler;
    // Opens /dev/null until it fails. EMFILE shows that the loop stopped at the descriptor limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ::close(filler.back());
    filler.pop_back();
    const int client = connect_to(server.port());
    ASSERT_GE(client, 0);
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);

    // Spending under 0.3 s of CPU in one second shows the server was not looping on accept.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_spent = process_cpu_seconds() - cpu_before;
    EXPECT_LT(cpu_spent, 0.3) << "the server retried accept() without pause";

    // Freeing the descriptors lets the server accept the pending client and answer it.
    for (int fd : filler) ::close(fd);
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(client);
    EXPECT_TRUE(answered_234(response)) << response;
}

TEST(StreamServerLoad, StopsWithIdleConnectionsOpen) {
    // Wrapping the server in an optional lets the test destroy it at a chosen moment and time that
    // destruction.
    std::optional<StreamServer> server;
    server.emplace();
    ASSERT_TRUE(server->start());
    const int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted and waiting for a request
    // Stopping must not wait for this idle client's next request.
    const auto begin = std::chrono::steady_clock::now();
    // reset() runs the destructor, which stops the server.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    char byte;
    // A return of 0 is an orderly close by the server, not the 10 s timeout.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closed the connection";
    ::close(fd);
}

TEST(StreamServerLoad, MalformedRequestIsRefused) {
    StreamServer server;
    ASSERT_TRUE(server.start());
    const std::string got = exchange(server.port(), "nonsense\r\n\r\n");
    // The status line may carry either HTTP version.
    EXPECT_TRUE(got.starts_with("HTTP/1.0 400 Bad Request\r\n") || got.starts_with("HTTP/1.1 400 Bad Request\r\n"))
        << got;
}

}  // namespace
}  // namespace vls::window
