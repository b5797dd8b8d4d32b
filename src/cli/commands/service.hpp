// `vellomar service install|start|stop|status|logs|uninstall`: the gateway as a per-user
// background service. All but `stop` print what to save and type; `stop` stops the service and
// ends the gateway's listener on its port.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult service(const Cli& cli);

}  // namespace vellomar::cli::commands
