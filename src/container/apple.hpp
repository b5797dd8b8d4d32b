// The container runtime of Apple's `container` command-line tool, one child process per
// operation. The tool exists on macOS only: elsewhere the runtime is never available, probes
// nothing, and every operation that would run the tool fails saying so.
#pragma once

#include "core/container_runtime.hpp"

#include <string>
#include <vector>

namespace vellomar::container {

class AppleContainerRuntime final : public core::ContainerRuntime {
public:
    AppleContainerRuntime() = default;
    // Runs `program` in place of the tool, on any system (for tests of the command handling).
    static AppleContainerRuntime with_program(std::string program);

    // `container --version` exits with status 0; false at once where the tool cannot exist.
    bool is_available() const;

    // Runs the tool with these arguments; its trimmed standard output, or "Apple container
    // command failed: {}" (not started) or "Apple container error: {}" (the first 200
    // characters of its standard error) for an unsuccessful exit.
    boost::asio::awaitable<Result<std::string>> run_cmd(std::vector<std::string> args) const;

    // Reserves "vellomar-apple-{uuid}"; runs nothing.
    boost::asio::awaitable<Result<std::string>> create(core::ContainerConfig config) override;
    // A no-op that succeeds.
    boost::asio::awaitable<Result<void>> start(std::string id) override;
    // `container stop <id>`; the time-out is not used.
    boost::asio::awaitable<Result<void>> stop(std::string id, std::chrono::milliseconds timeout) override;
    boost::asio::awaitable<Result<void>> remove(std::string id) override;
    boost::asio::awaitable<Result<std::string>> logs(std::string id) override;

    const std::string& command() const { return command_; }

private:
    std::string command_ = "container";
    bool host_has_tool_ = HOST_HAS_TOOL;

#if defined(__APPLE__)
    static constexpr bool HOST_HAS_TOOL = true;
#else
    static constexpr bool HOST_HAS_TOOL = false;
#endif
};

}  // namespace vellomar::container
