// The print route: a dispatched turn's `claude -p` child (the one print child, gateway/model/
// print_child.hpp) read into the reply text and the usage.
#pragma once

#include "agent/account_rotator.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/print_child.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vellomar::gateway::model {

struct RunOptions {
    agent::ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = HARD_TIMEOUT;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    std::filesystem::path temp_dir;
    // The gateway's stop: a request ends the child at once.
    std::stop_token stop;
};

// One print-mode run, awaited on the event loop; every wait on the child is bounded.
boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> call_claude_with_env(
    std::string prompt, std::string model, std::string system_prompt, std::optional<core::CapabilitiesConfig> caps,
    std::optional<std::filesystem::path> work_dir, EnvMap env, TurnContext ctx, RunOptions options = {});

}  // namespace vellomar::gateway::model
