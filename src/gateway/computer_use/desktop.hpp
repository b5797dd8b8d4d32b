// The two things a computer-use session needs from the machine besides the model: programs run
// with an argument vector (`docker`, `xdotool`; never a shell) and a clock to wait on. Tests hand
// the orchestrator a recording runner and a clock whose waits only move its time on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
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

// Child processes in their own process group, killed at the limit.
std::shared_ptr<CommandRunner> system_runner();
// The steady clock and the runtime's timers.
std::shared_ptr<Clock> system_clock();

}  // namespace vellomar::gateway::computer_use
