// `vellomar lifecycle flush`: plans, per wiki, which cold pages move into the wiki's .archive/
// folder (by file age; access counts are not recorded yet), prints the plan and, with --apply,
// moves them. The walk never follows a symbolic link, so nothing outside a wiki is read or moved.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"
#include "gateway/assembly/lifecycle_flush.hpp"

#include <chrono>
#include <filesystem>
#include <vector>

namespace vellomar::cli::commands {

// The Markdown pages of one wiki, outside any .archive folder.
std::vector<gateway::assembly::FlushCandidate> scan_wiki_candidates(
    const std::filesystem::path& wiki, std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

CommandResult lifecycle_flush(const Cli& cli);

}  // namespace vellomar::cli::commands
