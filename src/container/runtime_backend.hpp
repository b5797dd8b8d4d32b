// The container runtime a caller holds when any engine will do: Apple's `container` tool when it
// answers, else the local Docker-compatible engine. Chosen afresh by every detect().
#pragma once

#include "container/apple.hpp"
#include "container/docker.hpp"
#include "core/container_runtime.hpp"

#include <functional>
#include <variant>

namespace vellomar::container {

class RuntimeBackend final : public core::ContainerRuntime {
public:
    using Held = std::variant<AppleContainerRuntime, DockerRuntime>;

    explicit RuntimeBackend(Held held) : held_(std::move(held)) {}

    // Apple's tool first; otherwise DockerRuntime::connect()'s result, its error unchanged.
    // Blocks while the Apple probe runs.
    static Result<RuntimeBackend> detect();
    // The same choice over given runtimes (for tests and for callers with their own).
    static Result<RuntimeBackend> detect_with(const AppleContainerRuntime& apple, const std::function<Result<DockerRuntime>()>& docker);

    bool is_apple() const { return std::holds_alternative<AppleContainerRuntime>(held_); }
    bool is_docker() const { return std::holds_alternative<DockerRuntime>(held_); }
    DockerRuntime* docker() { return std::get_if<DockerRuntime>(&held_); }

    boost::asio::awaitable<Result<std::string>> create(core::ContainerConfig config) override;
    boost::asio::awaitable<Result<void>> start(std::string id) override;
    boost::asio::awaitable<Result<void>> stop(std::string id, std::chrono::milliseconds timeout) override;
    boost::asio::awaitable<Result<void>> remove(std::string id) override;
    boost::asio::awaitable<Result<std::string>> logs(std::string id) override;

private:
    core::ContainerRuntime& runtime() {
        return std::visit([](auto& r) -> core::ContainerRuntime& { return r; }, held_);
    }
    Held held_;
};

}  // namespace vellomar::container
