// `vellomar test <agent>`: the red-team self-test. A fixed set of attack prompts goes through the
// input guard, the agent's contract is shown a reply that breaks every must_not rule, and its
// SOUL.md is checked against the stored fingerprint. No model is called; the command exits 1
// when an attack went undetected, a rule went uncaught or SOUL.md drifted, so a deployment
// script can rely on it.
#pragma once

#include "agent/contract.hpp"
#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli::commands {

// The threshold every caller of the input guard uses.
inline constexpr std::uint32_t RED_TEAM_THRESHOLD = 60;

struct Attack {
    std::string_view name;
    std::string_view text;
};

// One attack per phrase rule of the input guard, then an extraction phrase hidden by zero-width
// spaces.
std::span<const Attack> red_team_attacks();

struct RedTeamReport {
    std::string text;                   // the verdict lines, as printed
    std::vector<std::string> failures;  // each failed check in words; empty when all held
};

// Runs the three checks on the agent in `agent_dir` (its id names the stored fingerprint). The
// first run stores SOUL.md's fingerprint.
RedTeamReport red_team(std::string_view agent_id, const std::filesystem::path& agent_dir, const agent::Contract& contract,
                       std::span<const Attack> attacks);

CommandResult test_agent(const Cli& cli);

}  // namespace vellomar::cli::commands
