/*
 * Holds one of two container runtimes, chosen once at detection, and forwards each lifecycle call
 * to it. The coroutines take their arguments by value, so these live in the coroutine frame across
 * suspension, and are moved on into the held runtime. That runtime is reached by reference inside
 * this object, which must therefore outlive each awaitable it returned.
 */
#include "container/runtime_backend.hpp"

namespace vellomar::container {

Result<RuntimeBackend> RuntimeBackend::detect() { return detect_with(AppleContainerRuntime{}, [] { return DockerRuntime::connect(); }); }

Result<RuntimeBackend> RuntimeBackend::detect_with(const AppleContainerRuntime& apple, const std::function<Result<DockerRuntime>()>& docker) {
    if (apple.is_available()) return RuntimeBackend(Held(apple));
    // Reached only when the probe fails, so no connection is attempted while Apple's tool answers.
    auto connected = docker();
    if (!connected) return std::unexpected(std::move(connected.error()));
    return RuntimeBackend(Held(std::move(*connected)));
}

boost::asio::awaitable<Result<std::string>> RuntimeBackend::create(core::ContainerConfig config) {
    co_return co_await runtime().create(std::move(config));
}

boost::asio::awaitable<Result<void>> RuntimeBackend::start(std::string id) { co_return co_await runtime().start(std::move(id)); }

boost::asio::awaitable<Result<void>> RuntimeBackend::stop(std::string id, std::chrono::milliseconds timeout) {
    co_return co_await runtime().stop(std::move(id), timeout);
}

boost::asio::awaitable<Result<void>> RuntimeBackend::remove(std::string id) { co_return co_await runtime().remove(std::move(id)); }

boost::asio::awaitable<Result<std::string>> RuntimeBackend::logs(std::string id) { co_return co_await runtime().logs(std::move(id)); }

}  // namespace vellomar::container
