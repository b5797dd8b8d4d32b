/*
 * Builds the inspect report for one agent and writes it to standard output. The registry scans the
 * home's agents directory, the survey of that scan is searched for the wanted name, and the agent
 * found supplies the settings and the file list. A failed scan or lookup returns its error before
 * any output. The report is gathered in one string and written once at the end.
 */
#include "cli/commands/agent_inspect.hpp"

#include "agent/agent_registry.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli/home.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

CommandResult agent_inspect(const Cli& cli) {
    // Neither the variant nor the optional is checked here, so the caller must have parsed an
    // `agent inspect` command: with another alternative std::get throws, and an empty optional may
    // not be dereferenced.
    const auto& wanted = std::get<agent_commands::Inspect>(*std::get<cli::commands::Agent>(cli.command).command).agent;
    agent::AgentRegistry registry(vellomar_home() / "agents");
    if (auto scanned = registry.scan(); !scanned) return core::fail(scanned.error());
    // The survey is a temporary, gone when this statement ends, so the pointer kept below must not
    // point into it. The registry stays in scope until the report is written.
    auto by_name = find_surveyed_agent(survey_agents(registry), wanted);
    if (!by_name) return core::fail(by_name.error());
    const agent::LoadedAgent* found = *by_name;

    const auto& c = found->config;
    auto yes_no = [](const auto& file) { return file ? "yes" : "no"; };
    std::string out;
    out += fmt::format("Agent: {}\n", c.agent.display_name);
    out += fmt::format("  Name:        {}\n", c.agent.name);
    out += fmt::format("  Role:        {}\n", core::debug_name(c.agent.role));
    out += fmt::format("  Status:      {}\n", core::debug_name(c.agent.status));
    out += fmt::format("  Trigger:     {}\n", c.agent.trigger);
    out += fmt::format("  Reports to:  {}\n", c.agent.reports_to);
    out += fmt::format("  Icon:        {}\n", c.agent.icon);
    out += fmt::format("  Directory:   {}\n", found->dir.string());
    out += fmt::format("\nModel:\n  Preferred:   {}\n  Fallback:    {}\n", c.model.preferred, c.model.fallback);
    out += fmt::format("\nBudget:\n  Monthly:     {} cents\n  Warn at:     {}%\n  Hard stop:   {}\n",
                       c.budget.monthly_limit_cents, static_cast<unsigned>(c.budget.warn_threshold_percent), c.budget.hard_stop);
    out += fmt::format("\nFiles:\n  SOUL.md:     {}\n  IDENTITY.md: {}\n  MEMORY.md:   {}\n  Skills:      {}\n",
                       yes_no(found->soul), yes_no(found->identity), yes_no(found->memory), found->skills.size());
    for (const auto& skill : found->skills) out += fmt::format("    - {}\n", skill.name);
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
