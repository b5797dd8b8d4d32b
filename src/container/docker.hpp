// The container runtime over the local engine's HTTP API: every container runs the agent image
// as its non-root user with the hardening of every container of ours, carries the "managed-by"
// label, gets a random name and takes its mounts, stop time-out and read-only switch from the
// ContainerConfig. The image is never pulled: only what is already in
// the local store runs.
#pragma once

#include "container/engine_client.hpp"
#include "core/container_runtime.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vellomar::container {

inline constexpr std::string_view AGENT_IMAGE = "vellomar-agent:latest";
inline constexpr std::int64_t CONTAINER_MEMORY_BYTES = 536870912;
inline constexpr std::int64_t CONTAINER_PIDS_LIMIT = 256;

// Checks one bind before it reaches the engine: both paths absolute and free of ':' and ',',
// and no writable mount of the home directories (VELLOMAR_HOME, HOME), of "/" or of a parent of
// them. The error text is the cause alone.
std::expected<void, std::string> check_bind(const std::string& host, const std::string& container, bool readonly);

// The create request's body for a ContainerConfig (JSON text), run as `user` ("uid:gid",
// container_user).
std::string docker_create_body(const core::ContainerConfig& config, const std::string& user, const std::vector<std::string>& command = {});

class DockerRuntime final : public core::ContainerRuntime {
public:
    explicit DockerRuntime(EngineClient client) : client_(std::move(client)) {}

    // The local engine's client; fails with "Failed to connect to Docker daemon: {}".
    static Result<DockerRuntime> connect();

    boost::asio::awaitable<Result<std::string>> create(core::ContainerConfig config) override;
    boost::asio::awaitable<Result<void>> start(std::string id) override;
    boost::asio::awaitable<Result<void>> stop(std::string id, std::chrono::milliseconds timeout) override;
    boost::asio::awaitable<Result<void>> remove(std::string id) override;
    // Standard output and standard error so far, in arrival order; never fails.
    boost::asio::awaitable<Result<std::string>> logs(std::string id) override;

    // The engine's client, for runs that need more of the API than this interface gives.
    EngineClient& client() { return client_; }

private:
    EngineClient client_;
};

}  // namespace vellomar::container
