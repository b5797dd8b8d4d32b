// Which making of an agent a directory holds. An agent removed and made again under the same name
// is another agent to the people it talked to: what was bound to the first (its conversations)
// must not pass to the second. The id lives in the agent's folder, so a copy of the home (a backup
// put back, a move to another disk) keeps it where a folder's inode would not.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vellomar::agent {

inline constexpr std::string_view INCARNATION_FILE = ".incarnation";

// The random id in `<agent dir>/.incarnation`, written (0600, never over another) the first time
// it is asked for, so agents made before it existed get theirs then. The error names the file.
std::expected<std::string, std::string> agent_incarnation(const std::filesystem::path& agent_dir);

}  // namespace vellomar::agent
