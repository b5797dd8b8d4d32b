// `vellomar rl export|stats|reward`: read-only views of the learning records in the home's
// trajectory file, and the composite score of any trajectory file.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli::commands {

// The lower bound of `rl export --since`: a calendar date (YYYY-MM-DD) compares by the record's
// UTC date, an RFC 3339 time by the instant. Anything else is refused rather than ignored, so a
// typo never exports more than was asked for.
struct SinceFilter {
    bool date_only = false;
    std::string date;                                  // "YYYY-MM-DD" when date_only
    std::chrono::sys_time<std::chrono::nanoseconds> at;  // otherwise
};
std::optional<SinceFilter> parse_since(std::string_view text);

CommandResult rl_export(const Cli& cli);
CommandResult rl_stats(const Cli& cli);
CommandResult rl_reward(const Cli& cli);

}  // namespace vellomar::cli::commands
