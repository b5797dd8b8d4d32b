// The after-reply learning task: predicts the user's reaction, measures the finished
// conversation and learns from the gap, in one pass per turn: the user model and its
// metacognition, the mistake notebook, the agent's skills, the routing of the error to nothing,
// an episodic note or a soul evolution run, and the proactive rules of the agent's contract.
//
// The engines it drives sit behind the interfaces of the learning library; the task only orders
// their operations and decides between them.
#pragma once

#include "core/agent_config/evolution_config.hpp"
#include "gateway/model/call_options.hpp"
#include "gateway/learning/interfaces.hpp"
#include "gateway/skill_lifecycle/compression.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::memory::wiki {
class CitationTracker;
}

namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::stores::evolution {
class EvolutionEventEmitter;
}

namespace vellomar::gateway::channel_reply {
class MemoryEngines;
}

namespace vellomar::gateway::channel_reply::learning_task {

// The task speaks the learning vocabulary.
using gateway::learning::ErrorCategory;
using gateway::learning::to_string;
using gateway::learning::NoAction;
using gateway::learning::StoreEpisodic;
using gateway::learning::TriggerReflection;
using gateway::learning::EmergencyEvolution;
using gateway::learning::EvolutionAction;
using gateway::learning::UserModelView;
using gateway::learning::Prediction;
using gateway::learning::ConversationMetrics;
using gateway::learning::PredictionError;
using gateway::learning::Completion;
using gateway::learning::OutcomeTaskType;
using gateway::learning::Satisfaction;
using gateway::learning::ScoredTurn;
using gateway::learning::ConversationOutcome;
using gateway::learning::MetaCognitionSnapshot;
using gateway::learning::PredictionEngine;
using gateway::learning::TrustFeedback;
using gateway::learning::build_mistake_entry;
using gateway::learning::MistakeCategory;
using gateway::learning::MistakeEntry;
using gateway::learning::MistakeLog;
using gateway::learning::SkillGap;
using gateway::learning::ErrorDiagnosis;
using gateway::learning::SynthesisTrigger;
using gateway::learning::DistillationCandidate;
using gateway::learning::GraduationCandidate;
using gateway::learning::Graduate;
using gateway::learning::Discard;
using gateway::learning::Continue;
using gateway::learning::TrialOutcome;
using gateway::learning::SkillLifecycle;
using gateway::learning::GvuApplied;
using gateway::learning::GvuAbandoned;
using gateway::learning::GvuSkipped;
using gateway::learning::GvuDeferred;
using gateway::learning::GvuTimedOut;
using gateway::learning::GvuOutcome;
using gateway::learning::ModelCall;
using gateway::learning::GvuRunInput;
using gateway::learning::SoulEvolution;
using gateway::learning::FiredRule;
using gateway::learning::ProactiveRules;
using gateway::learning::LearningAudit;
using gateway::learning::predict_from;
using gateway::learning::USER_MODEL_SAVE_EVERY;

// The audit trail's own emitter behind the task's interface.
std::shared_ptr<LearningAudit> audit_through(std::shared_ptr<stores::evolution::EvolutionEventEmitter> emitter);

struct AfterReplyLearningInput {
    std::string turn_id;
    std::string user_id;
    std::string agent_id;
    std::string user_text;
    std::string session_id;
    std::string reply_text;
    std::filesystem::path home_dir;
    std::optional<std::filesystem::path> agent_dir;
    std::shared_ptr<PredictionEngine> prediction_engine;
    std::shared_ptr<chat::SessionManager> session_manager;
    // The skills this turn built its prompt from, not a cache another turn may have refilled.
    std::vector<skill_lifecycle::CompressedSkill> turn_skills;
    std::shared_ptr<SkillLifecycle> skills;
    std::shared_ptr<LearningAudit> audit;
    std::shared_ptr<TrustFeedback> trust;             // optional
    // The turn's wiki citations, drained when no trust feedback takes them; none: nothing cited.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
    std::shared_ptr<MistakeLog> mistakes;        // optional
    std::shared_ptr<SoulEvolution> gvu_loop;                // optional
    std::shared_ptr<ProactiveRules> proactive_rules;  // optional: no rules evaluated
    // Where the agent's memory file is opened for an episodic note; none: opened for the note.
    std::shared_ptr<MemoryEngines> memory_engines;
    core::ExternalFactorsConfig external_factors;
    // The agent's `[evolution] gvu_enabled`: a chat turn starts no soul evolution run without it.
    bool gvu_enabled = true;
    model::CallOptions run_options;  // the soul evolution run's model calls
};

// The skill scans run on every twentieth prediction of the process.
inline constexpr std::uint64_t SKILL_SCAN_EVERY = 20;

// Consecutive Significant or Critical categories at the newest end of the window.
std::uint32_t significant_run(const std::vector<ErrorCategory>& window);

boost::asio::awaitable<void> run_after_reply_learning(AfterReplyLearningInput input);

}  // namespace vellomar::gateway::channel_reply::learning_task
