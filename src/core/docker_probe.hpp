// The two questions `status`, `doctor` and the sandbox dispatch ask of Docker: can a client be set up from the local
// defaults, and does the daemon answer a ping. A small Engine API client over the daemon's
// local socket; nothing else of the API is spoken here.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::core {

struct DockerEndpoint {
    std::filesystem::path socket;
};

// DOCKER_HOST when set and not empty (only "unix://<path>" is supported), else
// /var/run/docker.sock. Fails for an address this client cannot use.
std::expected<DockerEndpoint, std::string> docker_connect_with_local_defaults();

// GET /_ping; success on a 200 answer. Connecting, sending and reading each give up after
// `limit`, so a daemon that hangs cannot hang the command.
std::expected<void, std::string> docker_ping(const DockerEndpoint& endpoint,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

// One bodiless request (e.g. "DELETE", "/v1.47/containers/x?force=true"), giving the answer's
// status, within the same limits. For clean-ups that cannot wait for an event loop: from a
// destructor or a stop callback.
std::expected<unsigned, std::string> docker_request_status(const DockerEndpoint& endpoint, std::string_view method,
                                                           std::string_view target,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

struct DockerAnswer {
    unsigned status = 0;
    std::string body;
};

// One bodiless request with the whole answer read, within the same limits (asked as HTTP/1.0, so
// the body comes whole rather than in chunks).
std::expected<DockerAnswer, std::string> docker_request(const DockerEndpoint& endpoint, std::string_view method, std::string_view target,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vellomar::core
