// What every system-prompt builder shares: the size breakdown logged when a prompt grows large,
// an agent's input-token budget, and the agent's own skill files packed into a byte budget when
// no relevance-ranked skills are at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::prompt {

// One section a builder added, by the size of its text in bytes; separators are not counted.
struct PromptSection {
    std::string name;
    std::size_t bytes = 0;
};

inline constexpr std::size_t BREAKDOWN_THRESHOLD_BYTES = 50'000;
inline constexpr std::string_view PROMPT_PART_SEPARATOR = "\n\n---\n\n";
inline constexpr std::size_t LEGACY_SKILL_BUDGET_BYTES = 10'000;
inline constexpr std::size_t LEGACY_SKILL_NAMES_LISTED = 10;

// Logs "name=bytes,..." with the total once the sections add up to `threshold` bytes or more.
void maybe_log_breakdown(std::string_view agent_id, std::string_view surface, const std::vector<PromptSection>& sections,
                         std::size_t threshold);

// The parts of one system prompt in order, beside the sections the breakdown lists.
class PromptParts {
public:
    // A part that is a section of its own.
    void add(std::string text, std::string_view section);
    // A part listed under no section, or under one that `record` sums up; gives its size.
    std::size_t add_unlisted(std::string text);
    // A section made of several parts; nothing is listed for 0 bytes.
    void record(std::string_view section, std::size_t bytes);

    bool empty() const { return parts_.empty(); }
    // The number of parts so far: the index the next one gets.
    std::size_t size() const { return parts_.size(); }
    const std::vector<PromptSection>& sections() const { return sections_; }
    // The parts joined by "\n\n---\n\n"; the same without the part at `left_out`.
    std::string join() const;
    std::string join_without(std::size_t left_out) const;
    // maybe_log_breakdown of these sections at the shared threshold.
    void log_breakdown(std::string_view agent_id, std::string_view surface) const;

private:
    std::vector<std::string> parts_;
    std::vector<PromptSection> sections_;
};

// [budget] max_input_tokens of <agent_dir>/agent.toml when it is an integer of 0 or more; nothing
// when the file is missing or unreadable, is not TOML, or holds no such value or another type.
// Reads one file synchronously.
std::optional<std::uint64_t> read_max_input_tokens(const std::filesystem::path& agent_dir);

struct LegacySkills {
    std::vector<std::string> blocks;  // "## Skill: {name}\n{content}", in skill order
    std::optional<std::string> note;  // names what was left out, when anything was
};

// Keeps each block whose bytes still fit beside those kept before it, so a later, smaller skill
// may fit after a larger one was left out.
LegacySkills budgeted_legacy_skills(const std::vector<std::pair<std::string, std::string>>& skills, std::size_t budget);

}  // namespace vellomar::gateway::prompt
