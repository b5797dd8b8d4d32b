// The skill stores every reply of the gateway shares: the compressed skills per agent, lift
// trackers, the activation set, sandbox trials, the gap accumulator, the open conversation
// recordings and the skills extracted from them. All live in memory for the gateway's life.
//
// Each store has its own mutex and is locked for one synchronous call at a time, never two
// together and never across a suspension, so a slow reply cannot hold up another's bookkeeping.
#pragma once

#include "gateway/skill_lifecycle/activation.hpp"
#include "gateway/skill_lifecycle/compression.hpp"
#include "gateway/skill_lifecycle/gap.hpp"
#include "gateway/skill_lifecycle/lift.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"
#include "gateway/skill_lifecycle/sandbox_trial.hpp"
#include "gateway/skill_lifecycle/trajectory_recorder.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {
class AgentRegistry;
struct SkillFile;
}  // namespace vellomar::agent

namespace vellomar::gateway::channel_reply {

namespace sl = skill_lifecycle;

// The key of a conversation's recording: "{session id}:{agent id}", so that two agents answering in
// one session record apart.
std::string trajectory_key(std::string_view session_id, std::string_view agent_id);

// Appends the record of a skill extracted when the user's feedback closed the trajectory `key` to
// <home>/skill_extraction_audit.jsonl. Blocking; a failure is logged.
void append_skill_extraction_audit(const std::filesystem::path& home, const sl::ExtractedSkill& skill, sl::Sentiment sentiment,
                                   std::string_view key);

// The limits every reply's prompt selects its skill layers with.
inline constexpr sl::LayerThresholds REPLY_SKILL_LAYERS{0.1, 0.4, 5, 2};

// What one reply's prompt carries of the agent's skills.
struct PromptSkills {
    std::vector<sl::CompressedSkill> skills;  // every skill of the agent, for the index line
    sl::LayerSelection layers;                // indices into `skills`
    std::set<std::string> active;
};

class ReplySkills {
public:
    // One locked store; `with` runs a call on it under its lock.
    template <class T>
    class Guarded {
    public:
        template <class... Args>
        explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
        template <class F>
        decltype(auto) with(F&& f) {
            std::lock_guard lock(mu_);
            return std::forward<F>(f)(value_);
        }

    private:
        std::mutex mu_;
        T value_;
    };

    // Refreshes the agent's compressed skills (only changed texts are recompressed), ranks them
    // against the message and selects the layers, the agent's active skills first. `files`
    // belong to `registry`, an immutable snapshot.
    PromptSkills for_prompt(std::string_view agent_id, std::span<const agent::SkillFile> files, std::string_view message,
                            const std::shared_ptr<const agent::AgentRegistry>& registry = nullptr);

    // A message that reads as feedback closes the chat's recording; a conversation that used
    // tools may then give a skill candidate, which is kept and returned.
    std::optional<sl::ExtractedSkill> close_with_feedback(std::string_view key, std::string_view message, sl::Sentiment feedback);
    // After a reply: opens the chat's recording when none is open, then records both turns.
    void record_exchange(std::string_view key, std::string_view agent_id, std::string_view message, std::string_view reply);
    std::vector<sl::ExtractedSkill> extracted();

    // Forgets every agent that the registry no longer holds, once per registry it is shown.
    void follow_registry(const std::shared_ptr<const agent::AgentRegistry>& registry);
    void retain_agents(const std::set<std::string, std::less<>>& agents);

    Guarded<sl::CompressedSkillCache> cache;
    Guarded<sl::LiftTrackerStore> lifts;
    Guarded<sl::SkillActivationController> activation{sl::DEFAULT_MAX_ACTIVE_SKILLS};
    Guarded<sl::SandboxStore> sandbox;
    Guarded<sl::GapAccumulator> gaps{sl::GAP_TRIGGER_THRESHOLD, sl::GAP_COOLDOWN_HOURS};
    Guarded<sl::TrajectoryRecorder> recorder;
    Guarded<sl::SkillCache> skill_cache;

private:
    std::mutex registry_mu_;
    std::weak_ptr<const agent::AgentRegistry> followed_;
};

}  // namespace vellomar::gateway::channel_reply
