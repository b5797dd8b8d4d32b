#include "cli/commands/status.hpp"

#include "agent/agent_registry.hpp"
#include "cli/commands/docker_probe.hpp"
#include "cli/home.hpp"

#include <fmt/core.h>

#include <cstdio>

#include <sys/stat.h>

namespace vellomar::cli::commands {

CommandResult status(const Cli&) {
    const auto home = vellomar_home();
    std::string out = "Vellomar Status\n" + std::string(40, '=') + "\n";
    out += fmt::format("Home:    {}\n", home.string());
    struct stat st{};
    const bool config = ::stat((home / "config.toml").c_str(), &st) == 0;
    out += fmt::format("Config:  {}\n", config ? "found" : "not found");

    agent::AgentRegistry registry(home / "agents");
    const std::size_t agents = registry.scan() ? registry.list().size() : 0;
    out += fmt::format("Agents:  {}\n", agents);

    if (auto docker = docker_connect_with_local_defaults(); !docker) {
        out += fmt::format("Docker:  not available ({})\n", docker.error());
    } else if (auto ping = docker_ping(*docker); !ping) {
        out += fmt::format("Docker:  not reachable ({})\n", ping.error());
    } else {
        out += "Docker:  connected\n";
    }
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
