// The one place a `claude` command is made: where the program is, the argument vectors of a
// turn, of a chat reply and of a one-question call, the variables a child gets, the system
// prompt's owner-only file and the file-guard hook an agent's run needs first.
#pragma once

#include "agent/claude_args.hpp"
#include "agent/prompt_file.hpp"
#include "core/agent_config/capabilities_config.hpp"
#include "core/subprocess.hpp"
#include "gateway/model/model_request.hpp"
#include "gateway/model/turn_context.hpp"

#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::model {

// `locate` when given, else the `claude` on the search path.
std::optional<std::string> locate_claude(const std::function<std::optional<std::string>()>& locate);

// Installs the agent-file-guard hook for `vellomar_bin` (empty: core::resolve_vellomar_bin); the
// error text when it could not be. Blocking.
std::optional<std::string> install_agent_hook(const std::filesystem::path& agent_dir,
                                              const std::function<std::filesystem::path()>& vellomar_bin);

// The turn's values as the child sees them.
void add_turn_env(const TurnContext& ctx, EnvMap& env);

// What a chat reply's child gets besides the turn's values: the browser flag, the
// installation's API key when no account is given, then the account's variables.
EnvMap reply_child_env(const EnvMap& account_env, const core::CapabilitiesConfig& caps, const std::filesystem::path& home);

using agent::ALLOWED_TOOLS;
using agent::disallowed_tools_arg;

// The system prompt in an owner-only file (agent/prompt_file.hpp).
using agent::PromptFile;

struct PreparedCommand {
    core::Command command;
    std::optional<PromptFile> prompt_file;  // keep until the child has exited
    // Where the run's stream is kept when VELLOMAR_STREAM_DEBUG is "1"; none otherwise.
    std::optional<std::filesystem::path> debug_log;
};

// The agent's `.mcp.json` when its folder has one.
std::optional<std::filesystem::path> agent_mcp_config(const std::optional<std::filesystem::path>& agent_dir);

// The print-mode command of a request, on its route's row of the argument table: the agent's
// file guard installed first (no run without it), the child's variables, the system prompt in
// its owner-only file (never on the command line, where `ps` shows it: no file, no run) and the
// prompt on standard input, where it can never be read as an option. Blocking.
std::expected<PreparedCommand, ModelError> prepare_print_command(const std::string& claude_path, const ModelRequest& request);

}  // namespace vellomar::gateway::model
