// `vellomar version` and the version texts it and `--version` print.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <string>
#include <string_view>

namespace vellomar::cli::commands {

// The version this binary was built as; `--version` prints it.
std::string_view built_in_version();

// VELLOMAR_VERSION when set and valid UTF-8 (read once per process; empty is kept), else the
// built-in version.
const std::string& current_version();

// Prints "vellomar <current version>".
CommandResult version(const Cli& cli);

}  // namespace vellomar::cli::commands
