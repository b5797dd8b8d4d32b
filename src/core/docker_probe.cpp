/*
 * Puts single HTTP requests to the Docker daemon over its Unix socket. The endpoint is worked out
 * first, without contacting the daemon, and then handed to the request functions. Those all go
 * through one exchange routine, which opens a new connection, sends the request and reads either
 * the status line or the whole answer. No connection or other state is kept between calls, and
 * failures to connect, send or read come back as error text.
 */
#include "core/docker_probe.hpp"

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

constexpr std::string_view DEFAULT_SOCKET = "/var/run/docker.sock";

}  // namespace

std::expected<DockerEndpoint, std::string> docker_connect_with_local_defaults() {
    const char* host = std::getenv("DOCKER_HOST");
    if (!host || !*host) return DockerEndpoint{std::filesystem::path(DEFAULT_SOCKET)};
    std::string_view value(host);
    if (!value.starts_with("unix://"))
        return std::unexpected(fmt::format("unsupported DOCKER_HOST '{}': only unix:// sockets are supported", value));
    value.remove_prefix(7);
    if (value.empty()) return std::unexpected(std::string("DOCKER_HOST names no socket path"));
    return DockerEndpoint{std::filesystem::path(value)};
}

namespace {

// Sends one bodiless request and gives the answer's status line, or with `whole` all of it.
std::expected<std::string, std::string> exchange(const DockerEndpoint& endpoint, std::string_view method, std::string_view target,
                                                 std::chrono::milliseconds limit, bool whole = false) {
    const std::string path = endpoint.socket.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes: with
    // Linux's 108-byte field, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("socket path too long: {}", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(fmt::format("cannot open a socket: {}", std::strerror(errno)));
    timeval tv{};
    // Split because the microseconds must stay below a million: 1500 ms becomes 1 s and 500000 us.
    // Both options are set before connecting, since the send timeout also bounds the connect.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(fmt::format("cannot connect to {}: {}", path, std::strerror(errno)));

    // "Connection: close" makes the daemon end the connection after its answer, which is how the
    // whole-answer read below learns that it is complete.
    const std::string text = fmt::format("{} {} HTTP/1.{}\r\nHost: docker\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", method, target,
                                         whole ? 0 : 1);
    std::string_view request = text;
    while (!request.empty()) {
        // Without MSG_NOSIGNAL, a daemon that closed early would raise SIGPIPE and by default end
        // the process; this way it is an ordinary error. A send may take only part of the request,
        // so the loop goes on with the rest.
        const auto n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("cannot send to {}: {}", path, std::strerror(errno)));
        request.remove_prefix(static_cast<std::size_t>(n));
    }

    // Only the status line matters, unless the whole answer is asked for (an image's inspection
    // is a few kilobytes).
    std::string answer;
    char buf[4096];
    while (whole ? answer.size() < 4 * 1024 * 1024 : answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // An expired receive timeout also ends here, as EAGAIN, even when part of the answer has
        // arrived.
        if (n < 0) return std::unexpected(fmt::format("no answer from {}: {}", path, std::strerror(errno)));
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    // One read can bring headers along with the status line, so the text is cut at the first line
    // break.
    auto status_line = answer.substr(0, answer.find("\r\n"));
    if (status_line.empty()) return std::unexpected(fmt::format("no answer from {}", path));
    return whole ? answer : status_line;
}

}  // namespace

std::expected<void, std::string> docker_ping(const DockerEndpoint& endpoint, std::chrono::milliseconds limit) {
    auto status_line = exchange(endpoint, "GET", "/_ping", limit);
    if (!status_line) return std::unexpected(std::move(status_line.error()));
    if (status_line->starts_with("HTTP/1.1 200") || status_line->starts_with("HTTP/1.0 200")) return {};
    return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(*status_line)));
}

namespace {

// Takes a bare status line or a whole answer, as only the first line is looked at. The code sits
// at positions 9 to 11: "HTTP/1.1 204 No Content" builds 2, 20, 204. The length check keeps those
// positions in range.
std::expected<unsigned, std::string> status_of(const DockerEndpoint& endpoint, const std::string& answer) {
    const auto status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
    unsigned status = 0;
    const bool http = status_line.starts_with("HTTP/1.") && status_line.size() >= 12;
    for (std::size_t i = 9; http && i < 12; ++i) {
        const char c = status_line[i];
        if (c < '0' || c > '9') return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(status_line)));
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (!http) return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(status_line)));
    return status;
}

}  // namespace

std::expected<unsigned, std::string> docker_request_status(const DockerEndpoint& endpoint, std::string_view method,
                                                           std::string_view target, std::chrono::milliseconds limit) {
    auto status_line = exchange(endpoint, method, target, limit);
    if (!status_line) return std::unexpected(std::move(status_line.error()));
    // Any well-formed status counts as success here, 404 and 500 included; judging it is left to
    // the caller.
    return status_of(endpoint, *status_line);
}

std::expected<DockerAnswer, std::string> docker_request(const DockerEndpoint& endpoint, std::string_view method, std::string_view target,
                                                        std::chrono::milliseconds limit) {
    auto answer = exchange(endpoint, method, target, limit, true);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto status = status_of(endpoint, *answer);
    if (!status) return std::unexpected(std::move(status.error()));
    // The body starts after the blank line: in "HTTP/1.0 200 OK\r\n\r\n{}" that is found at 15, so
    // the body begins at 19.
    const auto head_end = answer->find("\r\n\r\n");
    return DockerAnswer{*status, head_end == std::string::npos ? std::string() : answer->substr(head_end + 4)};
}

}  // namespace vellomar::core
