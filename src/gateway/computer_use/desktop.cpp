/*
 * Gives a computer-use session its real machine: child processes started from a program name and
 * an argument vector, and the steady clock with the runtime's timers. Both ways of running build
 * the same kind of command; the awaited one turns the process result into a RunOutput, the
 * detached one drops it. Callers get the implementations through the two factories at the end and
 * see just the abstract interfaces.
 */
#include "gateway/computer_use/desktop.hpp"

#include "core/async.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"

#include <memory>
#include <thread>

namespace vellomar::gateway::computer_use {

namespace {

core::Command make_command(std::string program, std::vector<std::string> args, RunLimits limits) {
    auto command = core::async_command_for(std::move(program));
    command.args = std::move(args);
    command.timeout = limits.timeout;
    command.capture_limit = limits.capture_bytes;
    command.exit_wait_after_output = std::chrono::milliseconds(5000);
    return command;
}

RunOutput to_output(core::ProcessOutput&& out) {
    RunOutput r;
    // Unless the status counts as success, a code reported with timed_out or lingered set is
    // dropped: a plain exit with 1 gives 1, the same exit with timed_out gives none, which
    // success() reads as failure.
    if (out.status.success() || (out.status.code && !out.status.timed_out && !out.status.lingered)) r.exit_code = out.status.code;
    r.stdout_text = std::move(out.stdout_text);
    r.stderr_text = std::move(out.stderr_text);
    if (out.status.timed_out && r.stderr_text.empty()) r.stderr_text = "timed out";
    return r;
}

class SystemRunner final : public CommandRunner {
public:
    boost::asio::awaitable<std::expected<RunOutput, std::string>> run(std::string program, std::vector<std::string> args,
                                                                      RunLimits limits) override {
        auto out = co_await core::async_run_process(make_command(std::move(program), std::move(args), limits));
        if (!out) co_return std::unexpected(out.error().to_string());
        co_return to_output(std::move(*out));
    }
    void run_detached(std::string program, std::vector<std::string> args, RunLimits limits) override {
        auto command = make_command(std::move(program), std::move(args), limits);
        // The thread owns the command by move, so it needs nothing from the runner or the caller,
        // either of which may be gone before the program ends.
        std::thread([command = std::move(command)] { (void)core::run_process(command); }).detach();
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override { co_await core::sleep_for(d, {}); }
};

}  // namespace

std::shared_ptr<CommandRunner> system_runner() { return std::make_shared<SystemRunner>(); }
std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace vellomar::gateway::computer_use
