// The agent and delegation tools: handing work to a supervisor or a direct report (through the
// message queue or the bus file the dispatcher drains), reading their answers, submitting
// multi-step plans, and creating, listing, inspecting, editing, re-souling and removing agents
// under <home>/agents. The tools that change an agent or hand it work check what the calling
// agent's own agent.toml allows.
#pragma once

#include "agent/agent_file.hpp"
#include "mcp/tool.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {
struct AgentConfig;
}

namespace vellomar::mcp::tools {

// Where the current turn stands in a chain of hand-offs, from VELLOMAR_DELEGATION_DEPTH and
// VELLOMAR_DELEGATION_ORIGIN, read afresh at each call.
struct DelegationContext {
    std::uint8_t depth = 0;
    std::optional<std::string> origin;

    static DelegationContext from_env();
};

// Hand-offs stop before a message would carry this depth.
inline constexpr std::uint8_t MAX_DELEGATION_DEPTH = 5;

// Decimal digits of 0-255, optionally after one "+"; anything else is 0.
std::uint8_t parse_delegation_depth(std::string_view text);

// Nothing when `sender` may hand work to `target` (one is the other's direct supervisor), else
// the refusal text. Ids must already have passed the agent-id rule.
std::optional<std::string> check_supervisor_relation(const std::filesystem::path& home, std::string_view sender,
                                                     std::string_view target);

using agent::validate_reports_to;

// The [agent] name of the main agent, or empty text.
std::string resolve_main_agent_name(const std::filesystem::path& home);

// Nothing when the calling agent may set up or change scheduled work that runs as `target`: its
// own, or any agent's when it is a main agent or its [permissions] can_schedule_tasks is true
// ("default" names the main agent, so it is another agent's for any other caller). Else the
// refusal, naming the caller, the target and the rule.
std::optional<ToolResult> check_may_schedule_for(const ToolContext& ctx, std::string_view action, std::string_view target);

// Nothing when the calling agent may change `target`'s settings: its own always, any agent's as
// a main agent, else only its direct reports' (`target_config` null when the target's agent.toml
// does not parse). With `main_only_rule` only a main agent changes another agent. Else the
// refusal, naming the caller, the target and the rule.
std::optional<ToolResult> check_may_change_agent(const ToolContext& ctx, std::string_view action, std::string_view target,
                                                 const core::AgentConfig* target_config,
                                                 std::optional<std::string_view> main_only_rule = std::nullopt);
// Nothing when the calling agent may act on `target`'s own files (its skills, its synthesis
// runs): itself, or any agent when it is a main agent, or one of its direct reports. Else the
// refusal naming the caller, the action, the target and the rule.
std::optional<ToolResult> check_may_act_for(const ToolContext& ctx, std::string_view action, std::string_view target);

ToolResult send_to_agent(ToolContext& ctx, const ToolArgs& args);
ToolResult spawn_agent(ToolContext& ctx, const ToolArgs& args);
ToolResult check_responses(ToolContext& ctx, const ToolArgs& args);
ToolResult create_task(ToolContext& ctx, const ToolArgs& args);
ToolResult task_status(ToolContext& ctx, const ToolArgs& args);
ToolResult list_agents(ToolContext& ctx, const ToolArgs& args);
ToolResult agent_status(ToolContext& ctx, const ToolArgs& args);
ToolResult agent_update(ToolContext& ctx, const ToolArgs& args);
ToolResult create_agent(ToolContext& ctx, const ToolArgs& args);
ToolResult agent_update_soul(ToolContext& ctx, const ToolArgs& args);
ToolResult agent_remove(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
