// A scriptable stand-in for an outside HTTP service, for tests and benchmarks: it listens on an
// ephemeral 127.0.0.1 port (plain or TLS), keeps connections alive, records every request
// (method, target, headers, body, multipart parts) and answers each path as the test scripted,
// everything else with the default answer (200 "{}" unless set). Byte bodies can be served as a
// file server does, with "Range: bytes=N-" answered 206 or 416, and cut short mid-body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::test {

// One part of a multipart/form-data body.
struct FormField {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string body;
};

struct SeenRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    // The TCP connection it came on, numbered from 1 in the order they were accepted.
    std::uint64_t connection = 0;

    // The target without its query.
    std::string path() const;
    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
    // The parts of a multipart/form-data body in order; none for any other body.
    std::vector<FormField> parts() const;
};

struct FakeResponse {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Sent after Content-Type and Content-Length.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // When set, the body is `length` bytes of these from `offset` (shared, so a large file is not
    // copied per answer) instead of `body`.
    std::shared_ptr<const std::string> bytes = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
    // When set, the connection is closed after this many bytes of the body, though Content-Length
    // announces all of it: a transfer cut short.
    std::optional<std::size_t> close_after = std::nullopt;
    // The body goes out with "Transfer-Encoding: chunked" and no Content-Length: a server that
    // does not say how long its answer is.
    bool chunked = false;
    // The connection is closed without a byte of answer: a service that took the request and
    // never answered it.
    bool hang_up = false;
};

struct ByteServing {
    // False: every request gets 200 and the whole file, "Range" or not.
    bool honour_range = true;
    std::optional<std::size_t> close_after = std::nullopt;
    std::string content_type = "application/octet-stream";
};

// The answer a file server gives for these bytes: 200 with all of them; with `honour_range`, a
// "Range: bytes=N-" below the size gets 206 with "Content-Range: bytes N-<last>/<size>" and the
// rest, one at or past the size 416 with "Content-Range: bytes */<size>".
FakeResponse byte_response(const SeenRequest& request, std::shared_ptr<const std::string> bytes, const ByteServing& serving = {});

// The certificate and key a TLS fake serves (tests/support/self_signed.hpp makes one); `host`
// is the name base_url() uses, which the certificate must carry.
struct FakeTls {
    std::string cert_pem, key_pem, host;
};

class FakeHttpServer {
public:
    FakeHttpServer();
    explicit FakeHttpServer(FakeTls tls);
    // Listens on a Unix socket at this path instead (a local daemon's API); base_url() is
    // "unix://<path>".
    explicit FakeHttpServer(const std::filesystem::path& unix_socket);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:<port>", or "https://<host>:<port>" with TLS.
    std::string base_url() const;
    std::uint16_t port() const;

    // The answer of every request that no rule of its path takes.
    void respond(int status, std::string body, std::string content_type = "application/json");
    // Requests whose path (query aside) is `path` get this answer; a later rule for the same
    // path replaces the earlier one.
    void on(std::string path, FakeResponse response);
    void on(std::string path, std::function<FakeResponse(const SeenRequest&)> handler);
    // The path answered by byte_response over these bytes.
    void serve_bytes(std::string path, std::shared_ptr<const std::string> bytes, ByteServing serving = {});

    std::vector<SeenRequest> requests() const;
    // Forgets the requests seen so far; the rules stay.
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vellomar::test
