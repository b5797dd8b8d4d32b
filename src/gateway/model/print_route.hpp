// The print route: one `claude -p` child read as a stream into the reply text and the usage.
#pragma once

#include "agent/account_rotator.hpp"
#include "gateway/model/launcher.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

inline constexpr std::chrono::seconds HARD_TIMEOUT{1800};
// Once its output has ended the child has this long to exit; then its process group is killed.
inline constexpr std::chrono::seconds EXIT_WAIT_AFTER_OUTPUT{10};

struct RunOptions {
    agent::ClaudeLocator locate_claude;  // empty: core::which_claude
    std::chrono::milliseconds hard_timeout = HARD_TIMEOUT;
    std::chrono::milliseconds exit_wait_after_output = EXIT_WAIT_AFTER_OUTPUT;
    std::filesystem::path temp_dir;
    // The gateway's stop: a request ends the child at once.
    std::stop_token stop;
};

struct ClaudeReply {
    std::string text;
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;  // the result's total_cost_usd
};

// One print-mode run. Blocking; every wait on the child is bounded.
std::expected<ClaudeReply, ModelError> call_claude_with_env(std::string_view prompt, std::string_view model,
                                                             std::string_view system_prompt,
                                                             const std::optional<core::CapabilitiesConfig>& caps,
                                                             const std::optional<std::filesystem::path>& work_dir,
                                                             const EnvMap& env, const TurnContext& ctx,
                                                             const RunOptions& options = {});

}  // namespace vellomar::gateway::model
