// Names of the branches agent turns work on in their own git worktrees: "wt/<agent>/<adj>-<noun>".
// Nothing here touches git or the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellomar::gateway::dispatch {

// The agent's branch segment: lower-case ASCII letters and digits, other characters as single
// "-", none at either end.
std::expected<std::string, std::string> sanitize_agent_id(std::string_view agent_id);

// A fresh name from the id and the time in nanoseconds since the epoch; collisions are the caller's.
std::expected<std::string, std::string> generate_branch_name(std::string_view agent_id, unsigned __int128 now_nanos);
std::expected<std::string, std::string> generate_branch_name(std::string_view agent_id);

// Refuses a name that is not under "wt/", has a part starting with "-" (git would read an
// option) or holds "..".
std::expected<void, std::string> validate_wt_branch(std::string_view branch);

}  // namespace vellomar::gateway::dispatch
