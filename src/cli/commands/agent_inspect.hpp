// `vellomar agent inspect <AGENT>`: one agent's settings and loaded files, found by its
// [agent] name exactly as typed.
#pragma once

#include "cli/dispatch.hpp"

namespace vellomar::cli::commands {

CommandResult agent_inspect(const Cli& cli);

}  // namespace vellomar::cli::commands
