// The engines the after-reply learning task drives (prediction, skills, soul evolution, mistakes,
// proactive rules, trust and the audit trail) and the dispatcher's learning hooks (a delegated
// turn's record, hallucinations, deferred evolution runs) behind small interfaces; each
// implementation takes its own locks, one store at a time. Arguments of the awaitable operations are references: the
// caller awaits each call at once, so they outlive it.
#pragma once

#include "core/error.hpp"
#include "gateway/learning/compressed_skill.hpp"
#include "gateway/learning/conversation.hpp"
#include "gateway/learning/mistake.hpp"
#include "gateway/learning/vocabulary.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::gateway::learning {

// What the user model of a (user, agent) pair says before the reply is judged.
struct UserModelView {
    std::optional<double> mean_satisfaction;  // none: no sample yet
    double mean_follow_up_rate = 0.0;
    std::optional<std::string> top_topic;
    double confidence = 0.0;
};

// A scored turn: its error, and the embedding of the user's message when one was made.
struct ScoredTurn {
    PredictionError error;
    std::optional<std::vector<float>> embedding;
};

// The metacognition state as a soul evolution run reads it (a copy, taken under its lock).
struct MetaCognitionSnapshot {
    std::uint64_t total_predictions = 0;
    // The generation budget the recent runs suggest (3, 4 or 5); none: the loop's own default.
    std::optional<std::uint32_t> adaptive_max_generations;
};

class PredictionEngine {
public:
    virtual ~PredictionEngine() = default;
    virtual std::optional<UserModelView> user_model(std::string_view user_id, std::string_view agent_id) = 0;
    virtual ConversationMetrics extract_metrics(std::string_view session_id, std::string_view agent_id,
                                                std::string_view user_id,
                                                const std::vector<ConversationMessage>& messages) = 0;
    // Embeds the message when it can, scores the error, counts the prediction in the
    // metacognition state and appends its category to the agent's window.
    virtual boost::asio::awaitable<ScoredTurn> calculate_error(const Prediction& prediction,
                                                                    const ConversationMetrics& metrics,
                                                                    const std::string& user_text) = 0;
    // An event that no prediction error caused (a forced reflection) has neither error nor
    // category: both are stored as NULL, never as a zero a reader would take for a measurement.
    virtual void log_evolution_event(std::string_view event_type, std::string_view agent_id,
                                     std::optional<double> composite_error, std::optional<std::string_view> category,
                                     std::optional<std::string> trigger_context) = 0;
    // Creates the pair's model when absent.
    virtual void update_user_model(std::string_view user_id, std::string_view agent_id,
                                   const ConversationMetrics& metrics,
                                   const std::optional<std::vector<float>>& embedding) = 0;
    // The pair's count of updates since its model was last saved, after adding this one.
    virtual std::uint32_t count_update(std::string_view user_id, std::string_view agent_id) = 0;
    virtual void reset_update_count(std::string_view user_id, std::string_view agent_id) = 0;
    virtual boost::asio::awaitable<void> save_model(const std::string& user_id, const std::string& agent_id) = 0;
    virtual std::optional<ConversationOutcome> extract_outcome(
        std::string_view session_id, std::string_view agent_id,
        const std::vector<ConversationMessage>& messages) = 0;
    // Raises the error and recomputes its category for a dissatisfied or unfinished task.
    virtual void apply_outcome(PredictionError& error, const ConversationOutcome& outcome) = 0;
    virtual std::uint64_t total_predictions() = 0;
    virtual MetaCognitionSnapshot metacognition() = 0;
    virtual void record_outcome(ErrorCategory category, bool effective) = 0;
    // The agent's last error categories, oldest first (this turn's is the newest).
    virtual std::vector<ErrorCategory> category_window(std::string_view agent_id) = 0;
    virtual EvolutionAction route(const PredictionError& error, std::uint32_t significant_run) = 0;
};

// Turns the turn's wiki citations into trust signals; absent until the wiki trust store exists.
class TrustFeedback {
public:
    virtual ~TrustFeedback() = default;
    virtual void on_prediction_error(std::string_view turn_id, std::string_view agent_id, double composite_error) = 0;
};

// Where an agent's mistakes are kept (the soul evolution's notebook): the chat turn's learning
// records and reads them, the dispatcher records the hallucinations it finds in an answer.
class MistakeLog {
public:
    virtual ~MistakeLog() = default;
    virtual Result<void> record(const MistakeEntry& entry) = 0;
    // A claim of a tool call the answer never made, with the tool it names and an excerpt.
    virtual Result<void> record_hallucination(std::string_view agent_id, std::string_view session_id,
                                              std::string_view claim, std::string_view tool, std::string_view excerpt) = 0;
    // Newest first.
    virtual Result<std::vector<MistakeEntry>> query_by_agent(std::string_view agent_id, std::size_t limit) = 0;
};

// The learning of a delegated turn, once it has been answered (the target agent's prediction
// record, and the soul evolution run a large error may start).
class SpawnRecorder {
public:
    virtual ~SpawnRecorder() = default;
    virtual void spawn_record(const std::string& agent, const std::optional<std::string>& sender,
                              const std::optional<std::string>& origin, const std::string& prompt,
                              const std::string& answer) = 0;
};

// The deferred evolution runs as the dispatcher retries them.
class DeferredRetryStore {
public:
    virtual ~DeferredRetryStore() = default;
    // Due records, agent by agent, oldest first; errors give none.
    virtual std::vector<DeferredGvu> due(const std::filesystem::path& home, const std::string& now) = 0;
    virtual std::expected<void, std::string> mark_completed(const std::string& id) = 0;
};

struct ErrorDiagnosis {
    std::vector<std::string> suggested_skills;  // at most three
    std::optional<SkillGap> gap;
};

struct DistillationCandidate {
    std::string skill;
    double readiness = 0.0;
    double lift = 0.0;
};

struct GraduationCandidate {
    std::string skill;
    double lift = 0.0;
};

struct Graduate {};
struct Discard {
    std::string reason;
};
struct Continue {
    std::uint32_t extension = 0;
};
using TrialOutcome = std::variant<Graduate, Discard, Continue>;

// The skill stores of one process: activation, gaps, lift trackers and sandbox trials.
class SkillLifecycle {
public:
    virtual ~SkillLifecycle() = default;
    // None when the error is too small to call for anything.
    virtual std::optional<ErrorDiagnosis> diagnose(const PredictionError& error,
                                                   const std::vector<CompressedSkill>& skills) = 0;
    // The skill evicted to make room, if any.
    virtual std::optional<std::string> activate(std::string_view agent_id, std::string_view skill,
                                                double composite_error) = 0;
    virtual void inject_skill_gap(const SkillGap& gap, const std::filesystem::path& home,
                                  std::string_view agent_id) = 0;
    virtual std::optional<SynthesisTrigger> record_gap(std::string_view agent_id, const SkillGap& gap,
                                                       double composite_error) = 0;
    virtual void mark_pending(std::string_view agent_id, std::string_view topic) = 0;
    virtual void record_conversation(std::string_view agent_id, double composite_error) = 0;
    virtual std::set<std::string> active_skills(std::string_view agent_id) = 0;
    // Adds the error to the with-skill (and load count) or the without-skill statistics.
    virtual void record_lift(std::string_view agent_id, std::string_view skill, bool active,
                             double composite_error) = 0;
    // The skills switched off as ineffective.
    virtual std::vector<std::string> evaluate_all(std::string_view agent_id) = 0;
    virtual std::vector<DistillationCandidate> scan_for_distillation(std::string_view agent_id) = 0;
    // Minimum lift 0.1, 50 loads, stable.
    virtual std::vector<GraduationCandidate> check_graduation(std::string_view agent_id) = 0;
    virtual std::vector<std::string> sandbox_names(std::string_view agent_id) = 0;
    // None when the skill has no lift tracker or its trial is gone.
    virtual std::optional<TrialOutcome> evaluate_trial(std::string_view agent_id, std::string_view skill) = 0;
    virtual void graduate(std::string_view agent_id, std::string_view skill) = 0;
    // Ends the trial and switches the skill off, sandbox first, then the activation controller.
    virtual void discard(std::string_view agent_id, std::string_view skill) = 0;
    virtual void extend_trial(std::string_view agent_id, std::string_view skill, std::uint32_t turns) = 0;
    virtual void tick_agent(std::string_view agent_id) = 0;
};

struct GvuApplied {
    std::string version_id;
};
struct GvuAbandoned {
    std::string critique;
};
struct GvuSkipped {
    std::string reason;
};
struct GvuDeferred {
    std::uint32_t retry_count = 0;
    double retry_after_hours = 0.0;
};
struct GvuTimedOut {
    std::uint64_t elapsed_secs = 0;
    std::uint32_t generations_completed = 0;
};
using GvuOutcome = std::variant<GvuApplied, GvuAbandoned, GvuSkipped, GvuDeferred, GvuTimedOut>;

// The model's reply text, or what went wrong.
using ModelCall = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string prompt)>;

struct GvuRunInput {
    std::string agent_id;
    std::filesystem::path agent_dir;
    std::string trigger_context;
    std::vector<std::string> must_not;
    std::vector<std::string> must_always;
    MetaCognitionSnapshot metacognition;
    std::vector<MistakeEntry> past_mistakes;
    ModelCall call_model;
};

// Runs a soul evolution of one agent (the gvu folder's loop, behind a bridge).
class SoulEvolution {
public:
    virtual ~SoulEvolution() = default;
    virtual boost::asio::awaitable<GvuOutcome> run_with_context_and_retry(const GvuRunInput& input) = 0;
};

struct FiredRule {
    std::string rule;  // the contract line
    std::string message;
};

class ProactiveRules {
public:
    virtual ~ProactiveRules() = default;
    // Whether the contract's must_always lines hold any rule at all.
    virtual bool has_rules(const std::vector<std::string>& must_always) = 0;
    // A fresh evaluator (no cool-down) over the rules with no messages, no events and the idle hours.
    virtual std::vector<FiredRule> evaluate(const std::vector<std::string>& must_always, float idle_hours) = 0;
};

// The evolution audit events the task emits.
class LearningAudit {
public:
    virtual ~LearningAudit() = default;
    virtual void skill_activate(std::string_view agent_id, std::string_view skill, std::string_view trigger) = 0;
    virtual void skill_deactivate(std::string_view agent_id, std::string_view skill, std::string_view trigger,
                                  const nlohmann::json& metadata) = 0;
    virtual void gvu_generation(std::string_view agent_id, bool success, std::string_view trigger,
                                const nlohmann::json& metadata) = 0;
};

// The saved model of a pair is written on every fifth update.
inline constexpr std::uint32_t USER_MODEL_SAVE_EVERY = 5;

// What the pair's model expects of the reply: the defaults while there is no model.
Prediction predict_from(const std::optional<UserModelView>& model);

}  // namespace vellomar::gateway::learning
