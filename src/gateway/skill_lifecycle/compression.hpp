// Each agent's skills in compressed form (learning/compressed_skill.hpp) with their keyword sets,
// refreshed only where a skill's text changed. The reply pipeline ranks and renders these.
#pragma once

#include "gateway/learning/compressed_skill.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

using learning::CompressedSkill;
using learning::estimate_skill_tokens;

using KeywordSet = std::unordered_set<std::string>;

// One skill file as the cache takes it; the texts belong to the caller.
struct SkillSource {
    std::string_view name;
    std::string_view content;
    std::optional<std::string_view> description;
};

// Each agent's skills in compressed form with their keyword sets, so a reply recompresses and
// re-reads only the skills whose text changed since that agent's last refresh.
class CompressedSkillCache {
public:
    // The agent's skills become `entries`, in their order; a later entry of the same name wins.
    // `owner`, when given, holds the texts and never changes them while it lives (an agent
    // registry snapshot): the same owner showing the same texts again is known unchanged
    // without reading them.
    void refresh(std::string_view agent_id, std::span<const SkillSource> entries,
                 const std::shared_ptr<const void>& owner = nullptr);
    // Copies, in the order of the last refresh; none for an agent never refreshed.
    std::vector<CompressedSkill> all(std::string_view agent_id) const;
    // Views valid until the next change of the cache; index i of both is one skill.
    std::span<const CompressedSkill> skills(std::string_view agent_id) const;
    std::span<const KeywordSet> keywords(std::string_view agent_id) const;
    // rank_skills of the message over the agent's cached skills, through an index of their
    // keywords rather than a pass over every set.
    std::vector<std::pair<std::size_t, double>> rank(std::string_view agent_id, std::string_view message) const;
    // The same pairs in skill order, not ranked: for a caller that needs only the best few.
    std::vector<std::pair<std::size_t, double>> scores(std::string_view agent_id, std::string_view message) const;
    void retain_agents(const std::set<std::string, std::less<>>& agents);
    // Skills compressed since the cache was made: what an unchanged refresh must not add to.
    std::uint64_t compressions() const { return compressions_; }

private:
    struct Shown {
        const char* name;
        std::size_t name_size;
        const char* content;
        std::size_t content_size;
        const char* description;  // null: none
        std::size_t description_size;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    struct AgentSkills {
        std::vector<CompressedSkill> skills;
        std::vector<KeywordSet> keywords;
        std::vector<std::uint64_t> hashes;
        // keyword → the skills whose text holds it, in skill order.
        std::unordered_map<std::string_view, std::vector<std::uint32_t>> postings;
        std::weak_ptr<const void> owner;
        std::vector<Shown> shown;
    };
    static Shown shown_of(const SkillSource& entry);
    static bool same_shown(const std::vector<Shown>& shown, std::span<const SkillSource> entries);
    std::map<std::string, AgentSkills, std::less<>> by_agent_;
    std::uint64_t compressions_ = 0;
};

}  // namespace vellomar::gateway::skill_lifecycle
