// What a computer-use session needs from the machine besides the model: programs run with an
// argument vector (`xdotool` on the host's display; never a shell), the container engine that
// holds a container-mode desktop, and a clock to wait on. Tests hand the orchestrator a recording
// runner and desktop engine and a clock whose waits only move its time on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::computer_use {

struct RunOutput {
    std::optional<int> exit_code;  // none: killed (time limit) or ended by a signal
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

struct RunLimits {
    std::chrono::milliseconds timeout{30'000};
    std::size_t capture_bytes = 64 * 1024;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The error is the reason the program could not be started.
    virtual boost::asio::awaitable<std::expected<RunOutput, std::string>> run(std::string program, std::vector<std::string> args,
                                                                              RunLimits limits) = 0;
    // Fire and forget, for clean-up where nothing may wait (a discarded orchestrator).
    virtual void run_detached(std::string program, std::vector<std::string> args, RunLimits limits) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// A container-mode desktop: what it is started with.
struct DesktopStart {
    std::string name;
    std::string image;
    std::vector<std::string> env;  // "NAME=value"
    bool network = false;
};

class DesktopEngine {
public:
    virtual ~DesktopEngine() = default;
    // Creates and starts the container; the error is the engine's reason.
    virtual boost::asio::awaitable<std::expected<void, std::string>> start(DesktopStart desktop) = 0;
    // A program in the running container; the error is why it could not be run at all.
    virtual boost::asio::awaitable<std::expected<RunOutput, std::string>> exec(std::string container, std::vector<std::string> argv,
                                                                               RunLimits limits) = 0;
    // Stops the container, its programs given 5 s after their TERM, then removes it (a second
    // removal finds nothing and is fine).
    virtual boost::asio::awaitable<void> remove(std::string container) = 0;
    // Kills and removes it, where nothing may wait (a discarded orchestrator).
    virtual void remove_detached(std::string container) = 0;
};

// The engine's HTTP API on DOCKER_HOST, through the client the sandbox uses; never a `docker`
// program.
std::shared_ptr<DesktopEngine> engine_desktops();
// The create request's body of a desktop (JSON text): read-only root, a sized /tmp, no network
// unless allowed, the hardening of every container of ours, never pulled.
std::string desktop_create_body(const DesktopStart& desktop);

// Child processes in their own process group, killed at the limit.
std::shared_ptr<CommandRunner> system_runner();
// The steady clock and the runtime's timers.
std::shared_ptr<Clock> system_clock();

}  // namespace vellomar::gateway::computer_use
