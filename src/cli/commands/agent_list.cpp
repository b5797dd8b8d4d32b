/*
 * Prints the agents found under the home as a fixed-width table. Problems go to standard error and
 * the table to standard output, so a pipe receives only the list. A failed scan or an empty list
 * ends with a hint and still counts as success.
 */
#include "cli/commands/agent_list.hpp"

#include "agent/agent_registry.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/home.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

namespace {

using commands::pad;

std::string row(std::string_view name, std::string_view display, std::string_view role, std::string_view status) {
    return fmt::format("{} {} {} {}\n", pad(name, 15), pad(display, 20), pad(role, 12), pad(status, 10));
}

}  // namespace

CommandResult agent_list(const Cli&) {
    const auto agents_dir = vellomar_home() / "agents";
    agent::AgentRegistry registry(agents_dir);
    if (auto scanned = registry.scan(); !scanned) {
        fmt::print(stderr, "No agents found. Run `vellomar onboard` first.\n({})\n", scanned.error().to_string());
        return {};
    }
    const auto survey = survey_agents(registry);
    const auto& agents = survey.agents;
    // Comes before the empty check, so a home where no agent loads still gets its warnings about
    // the broken ones.
    std::fputs(broken_warnings(survey.broken).c_str(), stderr);
    if (agents.empty()) {
        fmt::print("No agents found in {}\nRun `vellomar onboard` to create a default agent.\n", agents_dir.string());
        return {};
    }
    std::string out = "Registered agents:\n\n";
    out += row("NAME", "DISPLAY", "ROLE", "STATUS");
    // 57 is the sum of the column widths in row (15 + 20 + 12 + 10) without the three spaces
    // between them; a new width there means a new number here.
    out += std::string(57, '-') + "\n";
    for (const auto* a : agents) {
        const auto& info = a->config.agent;
        out += row(info.name, info.display_name, core::debug_name(info.role), core::debug_name(info.status));
    }
    out += fmt::format("\n{} agent(s) total.\n", agents.size());
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
