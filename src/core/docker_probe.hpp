// The two questions `status`, `doctor` and the sandbox dispatch ask of Docker: can a client be set up from the local
// defaults, and does the daemon answer a ping. A small Engine API client over the daemon's
// local socket; nothing else of the API is spoken here.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace vellomar::core
