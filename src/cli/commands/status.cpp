#include "cli/commands/status.hpp"

#include "agent/agent_registry.hpp"
#include "agent/contract.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli_doctor/config_file.hpp"
#include "core/docker_probe.hpp"
#include "cli/home.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

CommandResult status(const Cli&) {
    const auto home = vellomar_home();
    std::string out = "Vellomar Status\n" + std::string(40, '=') + "\n";
    out += fmt::format("Home:    {}\n", home.string());
    const auto config = cli_doctor::inspect_config_file(home);
    switch (config.kind) {
        case cli_doctor::ConfigFileState::Kind::Missing: out += "Config:  not found\n"; break;
        case cli_doctor::ConfigFileState::Kind::Unreadable: out += fmt::format("Config:  unreadable ({})\n", config.detail); break;
        case cli_doctor::ConfigFileState::Kind::Invalid: out += fmt::format("Config:  does not parse ({})\n", config.detail); break;
        case cli_doctor::ConfigFileState::Kind::Valid: out += "Config:  found\n"; break;
    }

    agent::AgentRegistry registry(home / "agents");
    if (registry.scan()) {
        const auto survey = survey_agents(registry);
        std::string broken;
        for (const auto& b : survey.broken) broken += (broken.empty() ? " (broken: " : ", ") + b.dir.filename().string();
        out += fmt::format("Agents:  {}{}\n", survey.agents.size(), broken.empty() ? "" : broken + ")");
        std::string unbound;
        for (const auto* a : survey.agents)
            if (auto problem = agent::contract_problem(a->dir)) unbound += fmt::format("{}{} ({})", unbound.empty() ? "" : ", ", a->dir_name(), *problem);
        if (!unbound.empty()) out += fmt::format("Contracts: not in force for {}\n", unbound);
    } else {
        out += "Agents:  0\n";
    }

    if (auto docker = core::docker_connect_with_local_defaults(); !docker) {
        out += fmt::format("Docker:  not available ({})\n", docker.error());
    } else if (auto ping = core::docker_ping(*docker); !ping) {
        out += fmt::format("Docker:  not reachable ({})\n", ping.error());
    } else {
        out += "Docker:  connected\n";
    }
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
