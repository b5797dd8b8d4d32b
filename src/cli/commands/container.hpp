// `vellomar container build-images`: the agent and computer-use images built by the engine on
// DOCKER_HOST from the project's Containerfiles, with the engine's progress on standard output.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult container_build_images(const Cli& cli);

}  // namespace vellomar::cli::commands
