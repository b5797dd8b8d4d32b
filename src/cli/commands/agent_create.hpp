// `vellomar agent create`: writes a new agent directory under <home>/agents from the built-in
// templates. Onboarding writes its default agent through the same pieces.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "core/agent_config/agent_info.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::cli::commands {

struct NewAgent {
    std::string id;  // already checked with core::is_agent_name
    std::string display_name;
    core::AgentRole role = core::AgentRole::Specialist;
    std::string reports_to;
    std::string icon;
    std::string trigger;
};

// The name as typed turned into an id: full Unicode lower-casing, then every U+0020 becomes "-".
std::string normalise_agent_name(std::string_view name);

// "Invalid agent name '{}'. Must be lowercase ...": the refusal of an id that fails the rule.
core::Error invalid_agent_name(std::string_view id);

// The agent.toml template with every value written as an escaped TOML string, so the file reads
// back with exactly these values whatever they contain. Fails only for text that is not UTF-8.
core::Result<std::string> render_agent_toml(const NewAgent& agent);

// Creates <home>/agents/<id> with SKILLS, memory and .claude, agent.toml (the given text),
// SOUL.md, CLAUDE.md and .mcp.json. The agent is built in a temporary sibling whose name no agent
// id can take and renamed into place, so agents/<id> is either absent or a whole agent: a crash or
// a full disk leaves no half-made agent behind (and a temporary left by a crash blocks nothing).
// An agent already there is kept untouched (AlreadyExists); a directory there that is not an
// agent is an error naming it.
enum class CreateOutcome { Created, AlreadyExists };
core::Result<CreateOutcome> create_agent_directory(const std::filesystem::path& home, const NewAgent& agent,
                                                   std::string_view agent_toml);

CommandResult agent_create(const Cli& cli);

}  // namespace vellomar::cli::commands
