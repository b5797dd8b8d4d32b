// `vellomar evolution finalize`: settles expired SOUL.md observation windows now instead of at
// the gateway's next sweep, or only lists them (--dry-run). The judging and its effects are the
// gateway's own observation finalizer; this opens the stores and prints one entry per version.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::cli::commands {

// The command's whole output for a home. --agent narrows both the listing and the sweep.
std::string evolution_finalize_output(const std::filesystem::path& home, const std::optional<std::string>& agent, bool dry_run);

CommandResult evolution_finalize(const Cli& cli);

}  // namespace vellomar::cli::commands
