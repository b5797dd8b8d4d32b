#include "gateway/skill_lifecycle/sandbox_trial.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view SANDBOX_TARGET = "vellomar_gateway::skill_lifecycle::sandbox_trial";
constexpr double TRIAL_GRADUATE_LIFT = 0.05;
constexpr double TRIAL_DISCARD_LIFT = -0.02;

}  // namespace

void SandboxStore::start_trial(std::string_view agent_id, std::string_view skill_name, std::uint32_t ttl) {
    auto agent = by_agent_.find(agent_id);
    if (agent == by_agent_.end()) agent = by_agent_.emplace(std::string(agent_id), std::map<std::string, SandboxedSkill, std::less<>>{}).first;
    SandboxedSkill fresh;
    fresh.skill_name = std::string(skill_name);
    fresh.agent_id = std::string(agent_id);
    fresh.created_at = core::now_utc();
    fresh.ttl_remaining = ttl;
    fresh.ttl_total = ttl;
    agent->second.insert_or_assign(std::string(skill_name), std::move(fresh));
    log::emit(log::Level::Info, SANDBOX_TARGET, "Sandbox trial started",
              {{"agent", std::string(agent_id)}, {"skill", std::string(skill_name)}, {"ttl", std::to_string(ttl)}});
}

const SandboxedSkill* SandboxStore::get(std::string_view agent_id, std::string_view skill_name) const {
    auto agent = by_agent_.find(agent_id);
    if (agent == by_agent_.end()) return nullptr;
    auto it = agent->second.find(skill_name);
    return it == agent->second.end() ? nullptr : &it->second;
}

SandboxedSkill* SandboxStore::get_mut(std::string_view agent_id, std::string_view skill_name) {
    return const_cast<SandboxedSkill*>(std::as_const(*this).get(agent_id, skill_name));
}

std::vector<std::string> SandboxStore::active_names(std::string_view agent_id) const {
    std::vector<std::string> out;
    if (auto agent = by_agent_.find(agent_id); agent != by_agent_.end())
        for (const auto& [name, rec] : agent->second)
            if (rec.status == TrialStatus::Trialing) out.push_back(name);
    return out;
}

void SandboxStore::tick_agent(std::string_view agent_id) {
    auto agent = by_agent_.find(agent_id);
    if (agent == by_agent_.end()) return;
    for (auto& [name, rec] : agent->second)
        if (rec.status == TrialStatus::Trialing && rec.ttl_remaining > 0) --rec.ttl_remaining;
}

void SandboxStore::extend_ttl(std::string_view agent_id, std::string_view skill_name, std::uint32_t n) {
    auto* rec = get_mut(agent_id, skill_name);
    if (!rec) return;
    rec->ttl_remaining += n;
    rec->ttl_total += n;
    log::emit(log::Level::Info, SANDBOX_TARGET, "Sandbox skill TTL extended",
              {{"agent", std::string(agent_id)}, {"skill", std::string(skill_name)}, {"new_ttl", std::to_string(rec->ttl_remaining)}});
}

void SandboxStore::graduate(std::string_view agent_id, std::string_view skill_name) {
    auto* rec = get_mut(agent_id, skill_name);
    if (!rec) return;
    rec->status = TrialStatus::Graduated;
    log::emit(log::Level::Info, SANDBOX_TARGET, "Sandbox skill graduated", {{"agent", std::string(agent_id)}, {"skill", std::string(skill_name)}});
}

void SandboxStore::discard(std::string_view agent_id, std::string_view skill_name) {
    auto* rec = get_mut(agent_id, skill_name);
    if (!rec) return;
    rec->status = TrialStatus::Discarded;
    log::emit(log::Level::Warn, SANDBOX_TARGET, "Sandbox skill discarded", {{"agent", std::string(agent_id)}, {"skill", std::string(skill_name)}});
}

void SandboxStore::retain_agents(const std::set<std::string, std::less<>>& agents) {
    std::erase_if(by_agent_, [&](const auto& entry) { return !agents.contains(entry.first); });
}

TrialOutcome evaluate_trial(const SkillLiftTracker& tracker, const SandboxedSkill& record) {
    const double lift = tracker.lift();
    const std::uint32_t remaining = record.ttl_remaining;
    const std::uint32_t elapsed = record.ttl_total - remaining;
    TrialOutcome out{record.skill_name, record.agent_id, {}, TrialContinue{}, lift, elapsed};
    auto decide = [&](TrialDecision decision, std::string reason) {
        out.decision = decision;
        out.reason = std::move(reason);
        return out;
    };
    if (elapsed < TRIAL_MIN_PASSES) {
        if (remaining > 0) return decide(TrialContinue{0}, "Insufficient data for evaluation");
        return decide(TrialContinue{TRIAL_EXTENSION}, "TTL expired with insufficient data \u2014 extending");
    }
    if (tracker.with_skill.count >= STABLE_MIN_SAMPLES && lift >= TRIAL_GRADUATE_LIFT &&
        tracker.with_skill_stddev() < STABLE_MAX_STDDEV)
        return decide(TrialGraduate{}, fmt::format("Positive lift {:.3f} with stable performance", lift));
    if (lift >= TRIAL_GRADUATE_LIFT) {
        if (remaining > 0) return decide(TrialContinue{0}, fmt::format("Positive lift {:.3f} but not yet stable \u2014 continuing", lift));
        return decide(TrialContinue{TRIAL_EXTENSION}, fmt::format("Positive lift {:.3f} but not yet stable \u2014 extending", lift));
    }
    if (lift < TRIAL_DISCARD_LIFT) return decide(TrialDiscard{}, fmt::format("Negative lift {:.3f} \u2014 skill making things worse", lift));
    if (remaining == 0) return decide(TrialDiscard{}, fmt::format("TTL exhausted with inconclusive lift {:.3f}", lift));
    return decide(TrialContinue{0}, fmt::format("Inconclusive lift {:.3f} \u2014 continuing trial", lift));
}

}  // namespace vellomar::gateway::skill_lifecycle
