// One model call over `claude`, whatever route makes it: the route (its row of the argument
// table), the prompt and model, the agent's folder (its MCP servers, its file guard, its working
// folder), the tools it may not use, the account it runs under, the turn the child must see, the
// progress it reports, the conversation before it, and the options: limits, stop and seams.
#pragma once

#include "agent/claude_args.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/model/history.hpp"
#include "gateway/model/progress.hpp"
#include "gateway/model/turn_context.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::model {

// What a session that keeps the system prompt it started with (the pooled one) is given of a
// turn's system prompt: the part that stays from turn to turn, which a new session starts with,
// and the part of this turn alone (who is speaking, what is known of them, the conversation's
// summary, the open tasks), which goes with the turn's message.
struct PooledPrompt {
    std::string session;
    std::string turn;
};

struct ModelRequest {
    std::optional<std::filesystem::path> agent_dir;
    std::string prompt;
    std::string model;
    std::string system_prompt;
    // The installation: a reply without an account runs on its API key.
    std::filesystem::path home;
    std::optional<core::CapabilitiesConfig> caps;
    EnvMap account_env;  // the account's variables; empty for the default login or key
    TurnContext ctx;
    CallOptions options;
    agent::ClaudeRoute route = agent::ClaudeRoute::ChatReply;
    // The child's working folder when there is no agent folder (a dispatched turn's worktree).
    std::optional<std::filesystem::path> work_dir;
    // Tool lines and "still working", on a route that streams; empty: none.
    ProgressCallback progress;
    // The conversation so far, which a rotated reply sends ahead of the prompt (every attempt
    // starts a new conversation).
    std::vector<ConversationTurn> history;
    // For the pooled session: none starts a new one with the whole system prompt and sends the
    // message alone. The other routes start fresh every turn and read `system_prompt` whole.
    std::optional<PooledPrompt> pooled_prompt;
};

}  // namespace vellomar::gateway::model
