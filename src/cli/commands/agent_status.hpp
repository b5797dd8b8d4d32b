// `vellomar agent pause` and `vellomar agent resume`: rewrite the [agent] status of one agent's
// agent.toml.
#pragma once

#include "cli/dispatch.hpp"
#include "core/agent_config/agent_info.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace vellomar::cli::commands {

// Sets the status of the agent in <home>/agents/<agent>/ and prints the confirmation. An id that
// fails the strict agent-id rule is not found: it is never joined into a path.
core::Result<void> set_agent_status(const std::filesystem::path& home, std::string_view agent, core::AgentStatus status);

CommandResult agent_pause(const Cli& cli);
CommandResult agent_resume(const Cli& cli);

}  // namespace vellomar::cli::commands
