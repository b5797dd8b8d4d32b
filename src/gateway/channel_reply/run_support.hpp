// Steps the fresh and the terminal runs share: finding `claude`, the file-guard hook, the cost
// record, and how a limit reads in a message.
#pragma once

#include "gateway/channel_reply/cli_call.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace vellomar::gateway::channel_reply::detail {

inline constexpr std::string_view CHANNEL_REPLY_TARGET = "vellomar_gateway::channel_reply";

std::optional<std::string> locate_claude(const ReplyRunOptions& options);

// Installs the agent-file-guard hook; the error text when it could not be. Blocking.
std::optional<std::string> install_hook(const std::filesystem::path& agent_dir, const ReplyRunOptions& options);

// Books a successful reply's usage under the turn's agent; nothing without an agent id, usage
// or telemetry. Blocking; never fails.
void record_reply_cost(const TurnContext& ctx, std::string_view model, const std::optional<TokenUsage>& usage);

// "1800", or "0.2" for a limit shorter than a whole second.
std::string seconds_text(std::chrono::milliseconds d);

// The turn's values as the child sees them.
void add_turn_env(const TurnContext& ctx, EnvMap& env);

}  // namespace vellomar::gateway::channel_reply::detail
