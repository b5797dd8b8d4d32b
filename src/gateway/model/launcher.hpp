// A gateway request's `claude` command, made by the one command maker (agent/claude_command.hpp)
// on the request's route: the account the walk chose (or, where the route takes it, the
// installation's key), the turn's values as the child sees them, the agent's MCP servers, and
// where the run's stream is kept for debugging.
#pragma once

#include "agent/claude_args.hpp"
#include "agent/claude_command.hpp"
#include "agent/prompt_file.hpp"
#include "core/subprocess.hpp"
#include "gateway/model/model_request.hpp"
#include "gateway/model/turn_context.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::model {

using agent::ALLOWED_TOOLS;
using agent::disallowed_tools_arg;

// The system prompt in an owner-only file (agent/prompt_file.hpp).
using agent::PromptFile;

// The agent's `.mcp.json` when its folder has one.
std::optional<std::filesystem::path> agent_mcp_config(const std::optional<std::filesystem::path>& agent_dir);

// The turn's values as the child sees them: the delegation variables, then the reply channel, the
// turn and the session.
std::vector<std::pair<std::string, std::string>> turn_env(const TurnContext& ctx);

// The request's command on its route's row. Blocking: the file guard, the prompt file and the
// scratch folder touch the disk.
std::expected<agent::ClaudeCommand, ModelError> make_command(const ModelRequest& request);

struct PreparedCommand {
    core::Command command;
    // Its prompt file and scratch folder: kept until the child has exited.
    agent::ClaudeCommand made;
    // Where the run's stream is kept when VELLOMAR_STREAM_DEBUG is "1"; none otherwise.
    std::optional<std::filesystem::path> debug_log;
};

// The print-mode command of a request (make_command, started as core::Command). Blocking.
std::expected<PreparedCommand, ModelError> prepare_print_command(const ModelRequest& request);

}  // namespace vellomar::gateway::model
