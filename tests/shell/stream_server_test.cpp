/*
 * Tests the stream server's HTTP layer in three parts. `parse_http_request` and
 * `http_response_head` are checked on literal text. `answer_http_request` is checked against a
 * scratch file reached through a fixed token. A live `StreamServer` on the loopback interface is
 * then driven through raw sockets by `exchange`, which sends one batch of bytes and reads until
 * the server closes. The live tests also check that requests share a keep-alive connection, that
 * each server's token keeps others out, and that stopping does not wait on idle clients.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "shell/stream_server.hpp"
#include "support/test_support.hpp"

namespace vls::shell {
namespace {

using test::ScratchDir;

using test::percent_encoded;

TEST(StreamServerHttp, ParsesRequestHeads) {
    // Header values lose their surrounding spaces ("Range:  bytes=0-  " gives "bytes=0-") and
    // names keep their case ("accept"). The head is passed without its final blank line.
    auto r = parse_http_request("GET /tok/%2Fa.mp4 HTTP/1.1\r\nHost: 127.0.0.1:5\r\nRange:  bytes=0-  \r\naccept: */*");
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/tok/%2Fa.mp4");
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->headers, (Headers{{"Host", "127.0.0.1:5"}, {"Range", "bytes=0-"}, {"accept", "*/*"}}));

    // Each of these is refused: an empty head, too few or too many request-line parts, an empty
    // target, a version that is not HTTP, a header line without a colon, and an empty header name.
    const char* bad[] = {"", "GET", "GET /x", "GET /x HTTP/1.1 extra", "GET  HTTP/1.1", "GET /x FTP/1",
                         "GET /x HTTP/1.1\r\nno colon here", "GET /x HTTP/1.1\r\n: empty name"};
    for (const char* head : bad) EXPECT_FALSE(parse_http_request(head)) << head;
}

TEST(StreamServerHttp, ResponseHead) {
    SchemeAnswer a{206, {{"Content-Type", "video/mp4"}, {"Content-Length", "3"}}, "abc"};
    EXPECT_EQ(http_response_head(a, true),
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 3\r\nConnection: "
              "keep-alive\r\n\r\n");
    // With no Content-Length among the answer's headers, "Content-Length: 0" is added after them.
    // The Connection header follows the second argument.
    SchemeAnswer missing{404, {{"Access-Control-Allow-Origin", "*"}}, {}};
    EXPECT_EQ(http_response_head(missing, false),
              "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
}

TEST(StreamServerHttp, TokenGuardsEveryFile) {
    ScratchDir scratch("vls-server-token");
    const std::string file = scratch.file("clip.mp4");
    test::write_file(file, "0123456789");
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string method, target;
        int status;
    };
    // Only "/<token>/<encoded path>" opens the file, and a query string is ignored. A token with
    // one character changed, a missing slash, a missing token, an empty path or a leading "//" all
    // answer 404, like a missing file. Any method other than GET or HEAD answers 405, even with
    // the right token.
    const Case cases[] = {
        {"GET", "/" + token + "/" + percent_encoded(file), 206},
        {"HEAD", "/" + token + "/" + percent_encoded(file), 206},
        {"GET", "/" + token + "/" + percent_encoded(file) + "?t=3", 206},
        {"GET", "/" + token + "/" + percent_encoded(file + ".missing"), 404},
        {"GET", "/" + token.substr(1) + "x/" + percent_encoded(file), 404},
        {"GET", "/" + token + percent_encoded(file), 404},  // no separator after the token
        {"GET", "/" + percent_encoded(file), 404},
        {"GET", "/" + token + "/", 404},
        {"GET", "//" + token + "/" + percent_encoded(file), 404},
        {"POST", "/" + token + "/" + percent_encoded(file), 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // Bytes 2 to 4 of "0123456789" are "234", so every 206 case expects a three-byte body.
        HttpRequest request{c.method, c.target, "HTTP/1.1", {{"Range", "bytes=2-4"}}};
        const SchemeAnswer a = answer_http_request(request, token);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 206) {
            EXPECT_EQ(a.body, "234");
        }
    }
    // With an empty token, "/" + "" + "/" would match "//", yet the answer stays 404, so an empty
    // token opens nothing.
    HttpRequest no_token{"GET", "//" + percent_encoded(file), "HTTP/1.1", {}};
    EXPECT_EQ(answer_http_request(no_token, "").status, 404);
}

// Sends `text` on a new connection and reads until the server closes it.
std::string exchange(std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<connect failed>";
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Reads until recv returns 0 or fails, so each caller must make the server close, with
    // "Connection: close" or HTTP/1.0. Otherwise this blocks on a kept-alive connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(StreamServerLive, ServesRangesOverOneConnection) {
    ScratchDir scratch("vls-server-live");
    // The space in the name makes the URL rely on percent_encoded for the path.
    const std::string file = scratch.file("a b.mp4");
    test::write_file(file, "0123456789");
    StreamServer server;
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 0);
    const std::string base = server.base_url();
    ASSERT_EQ(base.substr(0, server.origin().size() + 1), server.origin() + "/");
    // Strips the origin from the base URL, leaving "/<token>/", then appends the encoded file
    // path.
    const std::string target = base.substr(server.origin().size()) + percent_encoded(file);

    // Two requests on one keep-alive connection, the last asking to close.
    const std::string got = exchange(server.port(), "GET " + target + " HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n" +
                                                        "GET " + target +
                                                        " HTTP/1.1\r\nConnection: close\r\nRange: bytes=8-\r\n\r\n");
    // "bytes=8-" on a 10-byte file resolves to 8-9, so the Content-Length is 2. Only the second
    // answer says close, which ends the read.
    EXPECT_EQ(got,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
              "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: keep-alive\r\n\r\n234"
              "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
              "Content-Range: bytes 8-9/10\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n"
              "Connection: close\r\n\r\n89");

    // HTTP/1.0 without a Connection header must make the server close, or this exchange would
    // never return.
    const std::string head = exchange(server.port(), "HEAD " + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.substr(0, 29), "HTTP/1.1 206 Partial Content\r");
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");  // no body

    const std::string guessed = exchange(server.port(), "GET /" + percent_encoded(file) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(guessed.substr(0, 22), "HTTP/1.1 404 Not Found");
    // A head that does not parse answers 400 rather than 404.
    EXPECT_EQ(exchange(server.port(), "nonsense\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");

    // Another server has another token: one's URLs do not open the other's files.
    StreamServer other;
    ASSERT_TRUE(other.start());
    // The token parts of the two base URLs differ, so the first server's target is unknown to the
    // second.
    EXPECT_NE(other.base_url().substr(other.origin().size()), base.substr(server.origin().size()));
    EXPECT_EQ(exchange(other.port(), "GET " + target + " HTTP/1.0\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST(StreamServerLive, StopsWithIdleConnectionsOpen) {
    std::optional<StreamServer> server;
    server.emplace();
    ASSERT_TRUE(server->start());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Gives the server time to accept, so the connection is idle inside the server rather than
    // queued in the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted and waiting for a request
    // Stopping must not wait for this idle client's next request.
    const auto begin = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    char byte;
    // A read of 0 means an orderly close by the server, not a reset or a timeout.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closed the connection";
    ::close(fd);
}

}  // namespace
}  // namespace vls::shell
