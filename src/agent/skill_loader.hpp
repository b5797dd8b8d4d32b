// Finds the skill files of one skills directory tree: flat <name>.md files in the root and
// packaged <dir>/SKILL.md files down to eight levels below it. The registry loads the global and
// every agent's skills with it; the MCP skill listing calls it directly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellomar::agent {

// One skill file as found on disk: its name and its whole text, front matter included.
struct SkillFile {
    std::string name;
    std::string content;

    friend bool operator==(const SkillFile&, const SkillFile&) = default;
};

// Deepest directory level below the root that is still read.
inline constexpr int SKILL_SCAN_MAX_DEPTH = 8;

// The skills of the tree at `root`, sorted by name (bytes), names unique ignoring ASCII case.
// Never fails: a missing root gives an empty list, and every unreadable entry is logged and
// skipped. Symbolic links (to directories or files) that resolve outside the root are refused,
// and a link back to one of its own ancestors is not followed. Blocking.
std::vector<SkillFile> load_skills(const std::filesystem::path& root);

}  // namespace vellomar::agent
