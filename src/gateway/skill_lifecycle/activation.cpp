/*
 * Keeps the set of active skills per agent and a record of how each one has done since its
 * activation. activate adds a skill and may evict another to stay within the cap,
 * record_conversation feeds the records, and evaluate_all uses them to drop skills that have not
 * improved enough on their baseline. active_ says what is on now, while records_ also keeps skills
 * that were switched off, so a record alone does not mean that a skill is active.
 */
#include "gateway/skill_lifecycle/activation.hpp"

#include "core/log.hpp"

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view ACTIVATION_TARGET = "vellomar_gateway::skill_lifecycle::activation";

void activation_log(log::Level level, std::string_view message, std::string_view agent, std::string_view skill) {
    log::emit(level, ACTIVATION_TARGET, message, {{"agent", std::string(agent)}, {"skill", std::string(skill)}});
}

}  // namespace

// Null when the agent or the skill has no record. The pointer leads into records_ and must not be
// kept past retain_agents, which may erase the entry.
const ActivationRecord* SkillActivationController::record(std::string_view agent_id, std::string_view skill_name) const {
    auto agent = records_.find(agent_id);
    if (agent == records_.end()) return nullptr;
    auto it = agent->second.find(skill_name);
    return it == agent->second.end() ? nullptr : &it->second;
}

std::optional<std::string> SkillActivationController::activate(std::string_view agent_id, std::string_view skill_name,
                                                               double baseline_error) {
    auto set_it = active_.find(agent_id);
    // An active skill keeps its record: activating it again resets neither its statistics nor its
    // baseline.
    if (set_it != active_.end() && set_it->second.contains(std::string(skill_name))) return std::nullopt;

    std::optional<std::string> evicted;
    if (set_it != active_.end() && !set_it->second.empty() && set_it->second.size() >= max_active_) {
        // Only skills that have had their chance are evicted; the worst mean error goes, the
        // last one visited winning a tie. Without one the set grows past the cap.
        const std::string* victim = nullptr;
        double worst = 0.0;
        for (const auto& name : set_it->second) {
            const auto* rec = record(agent_id, name);
            if (!rec || rec->conversations < EVICTION_MIN_CONVERSATIONS) continue;
            // The first eligible skill is taken whatever its mean. With means 0.4, 0.7 and 0.7 in
            // name order, the third is evicted.
            if (!victim || rec->stats.mean >= worst) {
                victim = &name;
                worst = rec->stats.mean;
            }
        }
        if (victim) {
            // Copied first, because victim points into the set element that deactivate erases.
            evicted = *victim;
            activation_log(log::Level::Info, "Evicting lowest-performing skill to make room", agent_id, *evicted);
            deactivate(agent_id, *evicted);
        }
    }

    // set_it is still valid after an eviction: deactivate removes the name from the inner set and
    // leaves the agent's entry in place.
    if (set_it == active_.end()) set_it = active_.emplace(std::string(agent_id), std::set<std::string>{}).first;
    set_it->second.emplace(skill_name);

    auto agent_records = records_.find(agent_id);
    if (agent_records == records_.end())
        agent_records = records_.emplace(std::string(agent_id), std::map<std::string, ActivationRecord, std::less<>>{}).first;
    ActivationRecord fresh;
    fresh.skill_name = std::string(skill_name);
    fresh.agent_id = std::string(agent_id);
    fresh.baseline_error = baseline_error;
    fresh.activated_at = core::now_utc();
    // Replaces the record of an earlier activation, so the conversation count and the mean start
    // afresh and the skill is again exempt from eviction for a while.
    agent_records->second.insert_or_assign(std::string(skill_name), std::move(fresh));

    activation_log(log::Level::Info, "Skill activated", agent_id, skill_name);
    return evicted;
}

void SkillActivationController::deactivate(std::string_view agent_id, std::string_view skill_name) {
    if (auto set_it = active_.find(agent_id); set_it != active_.end()) set_it->second.erase(std::string(skill_name));
    if (auto agent = records_.find(agent_id); agent != records_.end()) {
        if (auto it = agent->second.find(skill_name); it != agent->second.end()) it->second.deactivated_at = core::now_utc();
    }
    activation_log(log::Level::Debug, "Skill deactivated", agent_id, skill_name);
}

std::set<std::string> SkillActivationController::get_active(std::string_view agent_id) const {
    auto it = active_.find(agent_id);
    return it == active_.end() ? std::set<std::string>{} : it->second;
}

// One conversation's error is booked to each active skill of the agent alike. An unknown agent is
// ignored.
void SkillActivationController::record_conversation(std::string_view agent_id, double error) {
    auto set_it = active_.find(agent_id);
    auto agent = records_.find(agent_id);
    if (set_it == active_.end() || agent == records_.end()) return;
    for (const auto& name : set_it->second) {
        auto it = agent->second.find(name);
        if (it == agent->second.end()) continue;
        it->second.stats.record(error);
        ++it->second.conversations;
    }
}

// Returns the names it deactivated. They are collected first and switched off in a second loop,
// once the records have been read.
std::vector<std::string> SkillActivationController::evaluate_all(std::string_view agent_id) {
    std::vector<std::string> ineffective;
    for (const auto& name : get_active(agent_id)) {
        const auto* rec = record(agent_id, name);
        // Improvement is baseline minus mean, so 0.50 against 0.48 gives 0.02, and a mean above
        // the baseline gives a negative value. A skill exactly at the minimum stays.
        if (rec && rec->conversations >= EVALUATION_MIN_CONVERSATIONS &&
            rec->baseline_error - rec->stats.mean < EVALUATION_MIN_IMPROVEMENT)
            ineffective.push_back(name);
    }
    for (const auto& name : ineffective) {
        activation_log(log::Level::Warn, "Deactivating ineffective skill", agent_id, name);
        deactivate(agent_id, name);
    }
    return ineffective;
}

// Both maps are pruned by the same set, so a removed agent leaves neither active skills nor
// records; deactivate is not called for them.
void SkillActivationController::retain_agents(const std::set<std::string, std::less<>>& agents) {
    std::erase_if(active_, [&](const auto& entry) { return !agents.contains(entry.first); });
    std::erase_if(records_, [&](const auto& entry) { return !agents.contains(entry.first); });
}

}  // namespace vellomar::gateway::skill_lifecycle
