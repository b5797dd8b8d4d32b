// `vellomar doctor`: four diagnostic checks (configuration, agents, the `claude` program and its
// login, Docker), one verdict line each and a summary.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "cli_doctor/doctor_checks.hpp"

namespace vellomar::cli::commands {

// Only reads; always succeeds, whatever the checks find.
CommandResult doctor(const Cli& cli);

}  // namespace vellomar::cli::commands
