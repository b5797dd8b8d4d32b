/*
 * Turns an agent's list of skill texts into compressed skills, keyword sets and an inverted
 * keyword index, then scores messages against that index. refresh builds a new AgentSkills from
 * the old one, moving over skills whose hash is unchanged and compressing the rest, and stores it
 * as a whole at the end. The vectors of skills, keywords and hashes run in parallel and the
 * postings hold positions in them, so they must change together. The query methods read the result
 * of the last refresh and give an empty result for an unknown agent.
 */
#include "gateway/skill_lifecycle/compression.hpp"

#include "core/utf8.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

CompressedSkillCache::Shown CompressedSkillCache::shown_of(const SkillSource& e) {
    return {e.name.data(), e.name.size(), e.content.data(), e.content.size(),
            e.description ? e.description->data() : nullptr, e.description ? e.description->size() : 0};
}

// Compares addresses and lengths, not characters, so it shows equal text only together with
// refresh's check that the same owner is still alive.
bool CompressedSkillCache::same_shown(const std::vector<Shown>& shown, std::span<const SkillSource> entries) {
    if (shown.size() != entries.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!(shown[i] == shown_of(entries[i]))) return false;
    return true;
}

void CompressedSkillCache::refresh(std::string_view agent_id, std::span<const SkillSource> entries,
                                   const std::shared_ptr<const void>& owner) {
    auto found = by_agent_.find(agent_id);
    // A dead owner never compares equal to a live one, even at the same address.
    if (owner && found != by_agent_.end() && found->second.owner.lock() == owner && same_shown(found->second.shown, entries))
        return;
    AgentSkills previous = found == by_agent_.end() ? AgentSkills{} : std::move(found->second);
    std::unordered_map<std::string_view, std::size_t> previous_at;
    for (std::size_t i = 0; i < previous.skills.size(); ++i) previous_at.emplace(previous.skills[i].name, i);

    AgentSkills next;
    next.skills.reserve(entries.size());
    // Views of the caller's names, which outlive this call.
    std::unordered_map<std::string_view, std::size_t> next_at;
    // Every skill kept its text and its place: the keyword index stays as it was.
    bool same_layout = true;
    for (const auto& entry : entries) {
        // Covers content and description, so a change in either one recompresses the skill; the
        // name is matched separately through previous_at.
        const auto hash = std::hash<std::string_view>{}(entry.content) ^
                          (entry.description ? std::hash<std::string_view>{}(*entry.description) * 31 + 1 : 0);
        CompressedSkill skill;
        KeywordSet words;
        if (auto it = previous_at.find(entry.name); it != previous_at.end() && previous.hashes[it->second] == hash) {
            // The size of next.skills is the index this skill is about to take. With [a, b] before
            // and [b, a] now, b moves from 1 to 0, and the old postings would point at the wrong
            // skills.
            same_layout = same_layout && it->second == next.skills.size();
            skill = std::move(previous.skills[it->second]);
            words = std::move(previous.keywords[it->second]);
            // The old slot is now moved from; without the erase, a second entry with this name and
            // hash would pick up what is left of it.
            previous_at.erase(it);
        } else {
            same_layout = false;
            skill = CompressedSkill::compress(entry.name, entry.content, entry.description);
            words = extract_keywords_set(skill.full_text);
            ++compressions_;
        }
        if (auto dup = next_at.find(entry.name); dup != next_at.end()) {
            same_layout = false;
            // The later entry takes over the slot of the first, so indices stay dense: [a, b, a']
            // ends as [a', b].
            next.skills[dup->second] = std::move(skill);
            next.keywords[dup->second] = std::move(words);
            next.hashes[dup->second] = hash;
            continue;
        }
        next.skills.push_back(std::move(skill));
        next.keywords.push_back(std::move(words));
        next.hashes.push_back(hash);
        next_at.emplace(entry.name, next.skills.size() - 1);
    }
    // The size check catches removals at the end: going from [a, b, c] to [a, b] moves nothing,
    // yet the old postings still list index 2.
    if (same_layout && next.skills.size() == previous.skills.size()) {
        // Its views point into the keyword sets, which moved over whole.
        next.postings = std::move(previous.postings);
    } else {
        for (std::size_t i = 0; i < next.keywords.size(); ++i)
            for (const auto& word : next.keywords[i]) next.postings[word].push_back(static_cast<std::uint32_t>(i));
    }
    next.owner = owner;
    // Without an owner nothing is remembered here, and the next refresh compares hashes instead of
    // returning early.
    if (owner)
        for (const auto& e : entries) next.shown.push_back(shown_of(e));
    if (found == by_agent_.end()) by_agent_.emplace(std::string(agent_id), std::move(next));
    else found->second = std::move(next);
}

std::vector<std::pair<std::size_t, double>> CompressedSkillCache::scores(std::string_view agent_id,
                                                                         std::string_view message) const {
    std::vector<std::pair<std::size_t, double>> scored;
    auto it = by_agent_.find(agent_id);
    if (message.empty() || it == by_agent_.end() || it->second.skills.empty()) return scored;
    const auto wanted = extract_keywords_set(message);
    if (wanted.empty()) return scored;
    const auto& agent = it->second;
    std::vector<std::uint32_t> both(agent.skills.size(), 0);
    // A set holds a word once, so a skill's count rises by at most one per wanted word and ends as
    // the size of the overlap.
    for (const auto& word : wanted)
        if (auto p = agent.postings.find(word); p != agent.postings.end())
            for (auto i : p->second) ++both[i];
    scored.reserve(both.size());
    // Same arithmetic as the pass over every set, so both give the same scores and order.
    for (std::size_t i = 0; i < both.size(); ++i) {
        if (both[i] == 0) continue;
        // Shared words over the distinct words of both sets: 4 wanted, 6 in the skill and 2 shared
        // give 2 / (4 + 6 - 2) = 0.25. Skills that share nothing were skipped above, so the
        // divisor is at least 1.
        const auto either = wanted.size() + agent.keywords[i].size() - both[i];
        scored.emplace_back(i, static_cast<double>(both[i]) / static_cast<double>(either));
    }
    return scored;
}

std::vector<std::pair<std::size_t, double>> CompressedSkillCache::rank(std::string_view agent_id, std::string_view message) const {
    auto ranked = scores(agent_id, message);
    std::ranges::sort(ranked, ranks_before);
    return ranked;
}

std::vector<CompressedSkill> CompressedSkillCache::all(std::string_view agent_id) const {
    const auto view = skills(agent_id);
    return {view.begin(), view.end()};
}

std::span<const CompressedSkill> CompressedSkillCache::skills(std::string_view agent_id) const {
    auto it = by_agent_.find(agent_id);
    if (it == by_agent_.end()) return {};
    return it->second.skills;
}

std::span<const KeywordSet> CompressedSkillCache::keywords(std::string_view agent_id) const {
    auto it = by_agent_.find(agent_id);
    if (it == by_agent_.end()) return {};
    return it->second.keywords;
}

void CompressedSkillCache::retain_agents(const std::set<std::string, std::less<>>& agents) {
    std::erase_if(by_agent_, [&](const auto& entry) { return !agents.contains(entry.first); });
}

}  // namespace vellomar::gateway::skill_lifecycle
