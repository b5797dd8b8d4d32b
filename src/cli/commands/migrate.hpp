// `vellomar migrate`: gives agent directories made for an older layout the files `claude` reads
// in an agent's directory (.claude/settings.local.json, CLAUDE.md, .mcp.json). Only missing
// files are written: a file a person wrote or edited is never replaced.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

namespace vellomar::cli::commands {

CommandResult migrate(const Cli& cli);

}  // namespace vellomar::cli::commands
