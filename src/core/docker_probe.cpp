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

// Sends one bodiless request and gives the answer's status line.
std::expected<std::string, std::string> exchange(const DockerEndpoint& endpoint, std::string_view method, std::string_view target,
                                                 std::chrono::milliseconds limit) {
    const std::string path = endpoint.socket.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("socket path too long: {}", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(fmt::format("cannot open a socket: {}", std::strerror(errno)));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(fmt::format("cannot connect to {}: {}", path, std::strerror(errno)));

    const std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: docker\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", method, target);
    std::string_view request = text;
    while (!request.empty()) {
        const auto n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("cannot send to {}: {}", path, std::strerror(errno)));
        request.remove_prefix(static_cast<std::size_t>(n));
    }

    // Only the status line matters.
    std::string answer;
    char buf[512];
    while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("no answer from {}: {}", path, std::strerror(errno)));
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    auto status_line = answer.substr(0, answer.find("\r\n"));
    if (status_line.empty()) return std::unexpected(fmt::format("no answer from {}", path));
    return status_line;
}

}  // namespace

std::expected<void, std::string> docker_ping(const DockerEndpoint& endpoint, std::chrono::milliseconds limit) {
    auto status_line = exchange(endpoint, "GET", "/_ping", limit);
    if (!status_line) return std::unexpected(std::move(status_line.error()));
    if (status_line->starts_with("HTTP/1.1 200") || status_line->starts_with("HTTP/1.0 200")) return {};
    return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(*status_line)));
}

std::expected<unsigned, std::string> docker_request_status(const DockerEndpoint& endpoint, std::string_view method,
                                                           std::string_view target, std::chrono::milliseconds limit) {
    auto status_line = exchange(endpoint, method, target, limit);
    if (!status_line) return std::unexpected(std::move(status_line.error()));
    unsigned status = 0;
    const bool http = status_line->starts_with("HTTP/1.") && status_line->size() >= 12;
    for (std::size_t i = 9; http && i < 12; ++i) {
        const char c = (*status_line)[i];
        if (c < '0' || c > '9') return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(*status_line)));
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (!http) return std::unexpected(fmt::format("unexpected answer from {}: {}", endpoint.socket.string(), core::utf8_lossy(*status_line)));
    return status;
}

}  // namespace vellomar::core
