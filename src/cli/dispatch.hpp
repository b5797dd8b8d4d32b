// The dispatcher: runs the routine of the one command on the command line. Routines are looked
// up by command path ("agent list", "version") in the table of dispatch.cpp; a subsystem that
// lands replaces its own lines there.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <optional>
#include <string_view>

namespace vellomar::cli {

// A command routine. It runs on the main thread; one that needs the runtime takes it from
// cli::runtime() (cli/runtime.hpp) and blocks on its work there.
using Handler = CommandResult (*)(const Cli& cli);

// Selects the routine of cli.command and returns its result unchanged.
CommandResult run(const Cli& cli);

// The routine registered for a command path, or nothing when the table has no such path.
std::optional<Handler> handler_for(std::string_view command_path);

}  // namespace vellomar::cli
