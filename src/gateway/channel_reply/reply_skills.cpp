/*
 * Carries the shared skill stores through a reply: skills are refreshed and ranked before the
 * prompt is built, and the exchange goes into the chat's recording afterwards. A later feedback
 * message closes that recording and may turn it into an extracted skill, which is kept in memory
 * and handed back to the caller. Writing the audit line is a separate step that takes such a
 * skill. When the agent registry changes, the per-agent stores are pruned to the agents it lists.
 */
#include "gateway/channel_reply/reply_skills.hpp"

#include "agent/agent_registry.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::string_view REPLY_SKILLS_TARGET = "vellomar_gateway::channel_reply";

}  // namespace

PromptSkills ReplySkills::for_prompt(std::string_view agent_id, std::span<const agent::SkillFile> files,
                                     std::string_view message, const std::shared_ptr<const agent::AgentRegistry>& registry) {
    PromptSkills out;
    // The lambda returns by value, so the active set is copied before the activation lock is
    // released and the cache lock is taken.
    out.active = activation.with([&](auto& c) { return c.get_active(agent_id); });
    std::vector<sl::SkillSource> sources;
    sources.reserve(files.size());
    for (const auto& f : files) sources.push_back({f.name, f.content, std::nullopt});
    // Refresh, scoring, selection and copying share one lock: the layers are indices into
    // `skills`, and another reply refreshing the same agent in between could leave them pointing
    // at the wrong entries.
    cache.with([&](sl::CompressedSkillCache& c) {
        c.refresh(agent_id, sources, registry);
        const auto skills = c.skills(agent_id);
        out.layers = sl::select_layers_from_scores(c.scores(agent_id, message), out.active, skills, REPLY_SKILL_LAYERS);
        out.skills.assign(skills.begin(), skills.end());
    });
    return out;
}

// Session "telegram:42" and agent "ada" give "telegram:42:ada".
std::string trajectory_key(std::string_view session_id, std::string_view agent_id) {
    return fmt::format("{}:{}", session_id, agent_id);
}

// A confidence that is not finite is written as null, since JSON has no NaN or infinity.
void append_skill_extraction_audit(const std::filesystem::path& home, const sl::ExtractedSkill& skill, sl::Sentiment sentiment,
                                   std::string_view key) {
    // Keys in alphabetical order, as the object's own order writes them.
    const nlohmann::json record = {
        {"confidence", std::isfinite(skill.confidence) ? nlohmann::json(skill.confidence) : nlohmann::json(nullptr)},
        {"event", "skill_extracted"},
        {"sentiment", sl::as_str(sentiment)},
        {"skill_id", skill.id},
        {"skill_name", skill.name},
        {"source_session", key},
        {"timestamp", core::to_rfc3339(core::now_utc())},
        {"tools_used", skill.tools_used},
        {"trigger", "user_feedback"},
    };
    core::AppendOptions options;
    // Read and write for the file's owner alone.
    options.mode = 0600;
    options.create_parent = false;
    // Invalid UTF-8 is replaced, because the default handler would make dump throw; the indent of
    // -1 keeps the record on one line.
    const auto line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto written = core::append_line(home / "skill_extraction_audit.jsonl", line, options); !written)
        log::warn(REPLY_SKILLS_TARGET, "Failed to append to skill_extraction_audit.jsonl: {}", written.error().to_string());
}

std::optional<sl::ExtractedSkill> ReplySkills::close_with_feedback(std::string_view key, std::string_view message,
                                                                   sl::Sentiment feedback) {
    // The outer optional is empty when nothing was being recorded, the inner one when finalizing
    // gave no trajectory. Checking and closing under one lock keeps two messages from closing the
    // same recording.
    auto closed = recorder.with([&](sl::TrajectoryRecorder& r) -> std::optional<std::optional<sl::Trajectory>> {
        if (!r.is_recording(key)) return std::nullopt;
        // Recorded before finalize, so that the feedback itself is part of the closed trajectory.
        r.record_turn(key, "user", message, {});
        return r.finalize(key, feedback == sl::Sentiment::Negative, feedback);
    });
    if (!closed) return std::nullopt;
    log::emit(log::Level::Debug, REPLY_SKILLS_TARGET, "User feedback detected for active trajectory",
              {{"session", std::string(key)}, {"sentiment", std::string(sl::as_str(feedback))}});
    if (!*closed) return std::nullopt;
    // Extraction works on the trajectory taken out of the recorder, so its lock is already free
    // here.
    auto skill = sl::extract_heuristic(**closed);
    if (!skill) return std::nullopt;
    log::emit(log::Level::Info, REPLY_SKILLS_TARGET, "Auto-extracted skill from trajectory (feedback-triggered)",
              {{"skill_name", skill->name}, {"tools", std::to_string(skill->tools_used.size())},
               {"confidence", fmt::format("{:.2f}", skill->confidence)}});
    // The skill is copied in because it is also returned; the size is read under the same lock, so
    // it belongs to this addition.
    const auto size = skill_cache.with([&](sl::SkillCache& c) {
        c.add(*skill);
        return c.skills.size();
    });
    log::emit(log::Level::Debug, REPLY_SKILLS_TARGET, "Skill added to SkillCache", {{"bank_size", std::to_string(size)}});
    return skill;
}

void ReplySkills::record_exchange(std::string_view key, std::string_view agent_id, std::string_view message,
                                  std::string_view reply) {
    // The check and the start run under one lock, so two replies with the same key cannot both
    // open a recording.
    recorder.with([&](sl::TrajectoryRecorder& r) {
        if (!r.is_recording(key)) {
            r.start(key, agent_id);
            r.record_turn(key, "user", message, {});
        }
        r.record_turn(key, "assistant", reply, {});
    });
}

// Returns a copy made under the lock; skills added later do not show in it.
std::vector<sl::ExtractedSkill> ReplySkills::extracted() {
    return skill_cache.with([](sl::SkillCache& c) { return c.skills; });
}

void ReplySkills::follow_registry(const std::shared_ptr<const agent::AgentRegistry>& registry) {
    if (!registry) return;
    {
        // The lock covers just the comparison and the update, and is released before the stores
        // take theirs.
        std::lock_guard lock(registry_mu_);
        // The weak pointer does not keep an old registry alive, and once expired it locks to null,
        // so a new registry at a reused address is not mistaken for the old one.
        if (followed_.lock() == registry) return;
        followed_ = registry;
    }
    std::set<std::string, std::less<>> agents;
    // Agents are matched by their configured name, so the `agent_id` given to the stores has to be
    // that name.
    for (const auto* a : registry->list()) agents.insert(a->config.agent.name);
    retain_agents(agents);
}

// The stores are pruned one after another, so a concurrent reply may find some pruned and others
// not yet. Recordings and extracted skills are left as they are.
void ReplySkills::retain_agents(const std::set<std::string, std::less<>>& agents) {
    cache.with([&](auto& c) { c.retain_agents(agents); });
    lifts.with([&](auto& c) { c.retain_agents(agents); });
    activation.with([&](auto& c) { c.retain_agents(agents); });
    sandbox.with([&](auto& c) { c.retain_agents(agents); });
    gaps.with([&](auto& c) { c.retain_agents(agents); });
}

}  // namespace vellomar::gateway::channel_reply
