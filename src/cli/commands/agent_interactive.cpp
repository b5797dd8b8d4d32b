#include "cli/commands/agent_interactive.hpp"

#include "agent/runner.hpp"
#include "cli/home.hpp"

#include <iostream>

namespace vellomar::cli::commands {

CommandResult agent_interactive(const Cli& cli) {
    std::optional<std::string> name;
    if (const auto& sub = std::get<cli::commands::Agent>(cli.command).command)
        name = std::get<agent_commands::Run>(*sub).name;
    auto runner = agent::AgentRunner::create(vellomar_home());
    if (!runner) return std::unexpected(CommandError(runner.error()));
    return runner->run_interactive(name, {std::cin, std::cout, std::cerr});
}

}  // namespace vellomar::cli::commands
