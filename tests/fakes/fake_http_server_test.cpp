/*
 * Checks the fake server from outside, with hand-written requests on raw sockets, so that the
 * exact bytes of its answers can be compared. One helper sends the bytes and collects the reply
 * until the server closes; the tests then look at that text and, for the first one, at what the
 * server recorded.
 */
#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using vellomar::test::FakeHttpServer;
using vellomar::test::FakeResponse;

namespace {

// Writes the bytes on one connection and reads until the server closes it (the last request
// asks it to).
std::string exchange_on_one_connection(std::uint16_t port, const std::string& wire) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    std::string got;
    char buf[4096];
    // recv gives 0 when the server closes. Bytes that do not end in "Connection: close" would
    // leave this loop waiting.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

}  // namespace

// Sends a multipart POST and a GET in one write, so the server must keep the bytes left over from
// the first request and parse the second from them.
TEST(FakeHttpServer, AnswersPerPathOnOneKeptAliveConnectionAndRecordsEverything) {
    FakeHttpServer fake;
    fake.on("/scripted", FakeResponse{201, R"({"ok":true})"});
    // Two parts with boundary b, one a file and one a plain field; "--b--" ends the form.
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
                             "PNG\r\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--b--\r\n";
    const std::string wire = "POST /scripted?x=1 HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form +
                             "GET /other HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\nConnection: close\r\n\r\n";
    const auto got = exchange_on_one_connection(fake.port(), wire);
    // The text holds both answers in order: it starts with the scripted 201 and ends with the
    // default "{}", since /other has no rule.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 201 ")) << got;
    EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\n{}")) << got;

    const auto seen = fake.requests();
    // ASSERT stops the test here, before the indexing below could run past the end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path(), "/scripted");
    EXPECT_EQ(seen[0].target, "/scripted?x=1");
    const auto parts = seen[0].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "f");
    EXPECT_EQ(parts[0].filename, "a.png");
    EXPECT_EQ(parts[0].content_type, "image/png");
    EXPECT_EQ(parts[0].body, "PNG");
    EXPECT_EQ(parts[1].name, "t");
    EXPECT_FALSE(parts[1].filename);
    EXPECT_EQ(parts[1].body, "v");
    EXPECT_EQ(seen[1].method, "GET");
    // Asked for in capitals and stored in lower case, so this also covers the lookup by any case.
    EXPECT_EQ(seen[1].header("X-TEST"), "1");
    EXPECT_TRUE(seen[1].parts().empty());
}

// Serves the same ten bytes under three paths with different settings and compares status, headers
// and body.
TEST(FakeHttpServer, ServesBytesAsAFileServerWithRangesAndCutsShortOnRequest) {
    FakeHttpServer fake;
    auto bytes = std::make_shared<const std::string>("0123456789");
    fake.serve_bytes("/file", bytes);
    fake.serve_bytes("/ignores-range", bytes, {.honour_range = false});
    fake.serve_bytes("/cut", bytes, {.close_after = 4});
    auto get = [&](const std::string& path, const std::string& range) {
        return exchange_on_one_connection(
            fake.port(), "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") +
                             "Connection: close\r\n\r\n");
    };
    // extra is the header expected directly after Content-Length, whose value comes from the size
    // of body.
    struct Case {
        std::string path, range, status, extra, body;
    };
    // Offset 4 leaves six bytes, 10 is the first offset past the end, and x is no number, so that
    // range is ignored.
    const Case cases[] = {
        {"/file", "", "200", "", "0123456789"},
        {"/file", "bytes=4-", "206", "Content-Range: bytes 4-9/10\r\n", "456789"},
        {"/file", "bytes=10-", "416", "Content-Range: bytes */10\r\n", ""},
        {"/file", "bytes=x-", "200", "", "0123456789"},
        {"/ignores-range", "bytes=4-", "200", "", "0123456789"},
    };
    for (const auto& c : cases) {
        const auto got = get(c.path, c.range);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << c.path << c.range << got;
        // Relies on the server writing an answer's own headers right behind Content-Length.
        EXPECT_NE(got.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n" + c.extra), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    }
    // All ten bytes are announced but only the first four arrive before the close.
    const auto cut = get("/cut", "");
    EXPECT_NE(cut.find("Content-Length: 10\r\n"), std::string::npos) << cut;
    EXPECT_TRUE(cut.ends_with("\r\n\r\n0123")) << cut;
}
