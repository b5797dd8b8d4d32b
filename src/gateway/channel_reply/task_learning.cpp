#include "gateway/channel_reply/task_learning.hpp"

#include "agent/contract.hpp"
#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/chat/session.hpp"
#include "stores/evolution_emitter.hpp"
#include "stores/feedback_log.hpp"
#include "gateway/prompt/external_factors.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/feedback.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace vellomar::gateway::channel_reply::learning_task {

namespace {

using model::detail::CHANNEL_REPLY_TARGET;
using nlohmann::json;
using LogField = log::Field;
namespace feedback_log = stores::feedback_log;

// Fewer messages say too little about how the conversation went.
constexpr std::size_t LEARNING_MIN_OUTCOME_MESSAGES = 4;

template <class... More>
void learning_log(log::Level level, std::string_view message, const std::string& agent, More&&... more) {
    log::emit(level, CHANNEL_REPLY_TARGET, message, {log::Field{"agent", agent}, std::forward<More>(more)...});
}

std::string fixed_places(double v, int places) { return fmt::format("{:.{}f}", v, places); }

class EmitterAudit final : public LearningAudit {
public:
    explicit EmitterAudit(std::shared_ptr<stores::evolution::EvolutionEventEmitter> emitter) : emitter_(std::move(emitter)) {}
    void skill_activate(std::string_view agent_id, std::string_view skill, std::string_view trigger) override {
        emitter_->emit_skill_activate(agent_id, skill, trigger);
    }
    void skill_deactivate(std::string_view agent_id, std::string_view skill, std::string_view trigger,
                          const json& metadata) override {
        emitter_->emit_skill_deactivate(agent_id, skill, trigger, metadata);
    }
    void gvu_generation(std::string_view agent_id, bool success, std::string_view trigger,
                        const json& metadata) override {
        emitter_->emit_gvu_generation(agent_id, success ? stores::evolution::Outcome::Success : stores::evolution::Outcome::Failure,
                                      trigger, metadata);
    }

private:
    std::shared_ptr<stores::evolution::EvolutionEventEmitter> emitter_;
};

// Steps of one run, sharing the input and what the earlier steps found.
class LearningRun {
public:
    LearningRun(AfterReplyLearningInput& in, memory::wiki::DrainOnDrop& citations) : in_(in), citations_(citations) {}

    boost::asio::awaitable<void> run();

private:
    boost::asio::awaitable<void> learn_prediction();
    void record_mistake();
    void learn_skills();
    void append_synthesis_trigger(const SynthesisTrigger& trigger);
    void periodic_skill_scans();
    void store_episodic(const StoreEpisodic& note);
    std::string trigger_context(std::string_view reflection);
    boost::asio::awaitable<void> evolve(std::string context, std::string_view signal);
    void handle_outcome(const GvuOutcome& outcome, std::string_view signal);
    boost::asio::awaitable<void> proactive_rules(const agent::Contract& contract);

    AfterReplyLearningInput& in_;
    memory::wiki::DrainOnDrop& citations_;
    std::vector<chat::SessionMessage> messages_;
    PredictionError error_;
    std::optional<ConversationOutcome> outcome_;
};

boost::asio::awaitable<void> LearningRun::run() {
    co_await learn_prediction();
    record_mistake();
    if (in_.skills) learn_skills();

    auto& engine = *in_.prediction_engine;
    const auto run = significant_run(engine.category_window(in_.agent_id));
    const auto action = engine.route(error_, run);
    if (const auto* episodic = std::get_if<StoreEpisodic>(&action)) {
        co_await core::on_blocking_pool([&] { store_episodic(*episodic); });
        co_return;
    }
    std::string reflection;
    if (const auto* r = std::get_if<TriggerReflection>(&action)) {
        learning_log(log::Level::Info, "Prediction error \u2192 triggering reflection", in_.agent_id,
                     LogField{"error", fixed_places(error_.composite_error, 3)});
        reflection = r->context;
    } else if (const auto* e = std::get_if<EmergencyEvolution>(&action)) {
        learning_log(log::Level::Warn, "Critical prediction error \u2192 emergency evolution", in_.agent_id,
                     LogField{"error", fixed_places(error_.composite_error, 3)});
        reflection = e->context;
    } else {
        co_return;
    }
    const auto signal = stores::evolution::gvu_trigger_signal(reflection);
    engine.log_evolution_event(signal, in_.agent_id, error_.composite_error, to_string(error_.category),
                               std::string(core::utf8::first_chars(reflection, 500)));
    auto context = co_await core::on_blocking_pool([&] { return trigger_context(reflection); });
    co_await evolve(std::move(context), signal);
}

boost::asio::awaitable<void> LearningRun::learn_prediction() {
    auto& engine = *in_.prediction_engine;
    auto prediction = predict_from(engine.user_model(in_.user_id, in_.agent_id));
    learning_log(log::Level::Debug, "Prediction generated", in_.agent_id,
                 LogField{"satisfaction", fixed_places(prediction.expected_satisfaction, 2)},
                 LogField{"confidence", fixed_places(prediction.confidence, 2)});

    if (in_.session_manager) {
        auto read = co_await core::on_blocking_pool([&] { return in_.session_manager->get_messages(in_.session_id); });
        if (read) messages_ = std::move(*read);
    }
    auto metrics = engine.extract_metrics(in_.session_id, in_.agent_id, in_.user_id, messages_);
    auto scored = co_await engine.calculate_error(prediction, metrics, in_.user_text);
    error_ = std::move(scored.error);
    engine.log_evolution_event("prediction_error", in_.agent_id, error_.composite_error, to_string(error_.category),
                               std::nullopt);

    engine.update_user_model(in_.user_id, in_.agent_id, metrics, scored.embedding);
    if (engine.count_update(in_.user_id, in_.agent_id) >= USER_MODEL_SAVE_EVERY) {
        engine.reset_update_count(in_.user_id, in_.agent_id);
        co_await engine.save_model(in_.user_id, in_.agent_id);
    }

    if (messages_.size() >= LEARNING_MIN_OUTCOME_MESSAGES) {
        outcome_ = engine.extract_outcome(in_.session_id, in_.agent_id, messages_);
        if (outcome_) engine.apply_outcome(error_, *outcome_);
    }
    if (in_.trust)
        in_.trust->on_prediction_error(in_.turn_id, in_.agent_id, error_.composite_error);
    else if (in_.citations)
        (void)in_.citations->drain(in_.turn_id);
    citations_.disarm();
}

void LearningRun::record_mistake() {
    if (!outcome_ || !in_.mistakes) return;
    const auto& o = *outcome_;
    const bool dissatisfied = o.satisfaction == Satisfaction::Dissatisfied;
    if (!dissatisfied && o.completion != Completion::Failed && o.corrected_messages < 2) return;
    const auto entry = build_mistake_entry(in_.agent_id, in_.session_id,
                                           o.task_type == OutcomeTaskType::Question ? MistakeCategory::Factual
                                           : o.task_type == OutcomeTaskType::Coding ? MistakeCategory::Capability
                                                                                    : MistakeCategory::Behavioral,
                                           in_.user_text, in_.reply_text,
                                           dissatisfied ? "User expressed dissatisfaction" : "Task not completed", std::nullopt);
    if (auto r = in_.mistakes->record(entry); !r) {
        learning_log(log::Level::Warn, fmt::format("Failed to record mistake: {}", r.error().to_string()),
                     in_.agent_id);
    }
}

void LearningRun::learn_skills() {
    auto& skills = *in_.skills;
    const auto& agent = in_.agent_id;
    const double err = error_.composite_error;
    if (auto diagnosis = skills.diagnose(error_, in_.turn_skills)) {
        for (const auto& skill : diagnosis->suggested_skills) {
            if (auto evicted = skills.activate(agent, skill, err); evicted && in_.audit) {
                in_.audit->skill_deactivate(agent, *evicted, "capacity_eviction",
                                            json{{"reason", "max_active_capacity_exceeded"}, {"new_skill", skill}});
            }
            if (in_.audit) in_.audit->skill_activate(agent, skill, "prediction_error_diagnosis");
        }
        if (diagnosis->gap) {
            skills.inject_skill_gap(*diagnosis->gap, in_.home_dir, agent);
            if (auto trigger = skills.record_gap(agent, *diagnosis->gap, err)) {
                learning_log(log::Level::Info, "Skill synthesis trigger fired \u2014 queuing synthesis", agent,
                             LogField{"topic", trigger->topic},
                             LogField{"gap_count", std::to_string(trigger->gap_count)});
                append_synthesis_trigger(*trigger);
                skills.mark_pending(agent, trigger->topic);
            }
        }
    }
    skills.record_conversation(agent, err);
    const auto active = skills.active_skills(agent);
    for (const auto& skill : in_.turn_skills) skills.record_lift(agent, skill.name, active.contains(skill.name), err);

    if (in_.prediction_engine->total_predictions() % SKILL_SCAN_EVERY == 0) periodic_skill_scans();
}

void LearningRun::append_synthesis_trigger(const SynthesisTrigger& trigger) {
    const auto record = feedback_log::synthesis_trigger(trigger.agent_id, trigger.topic, trigger.gap_count,
                                                        trigger.avg_composite_error, core::now_utc());
    if (auto r = feedback_log::append(in_.home_dir, record); !r) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Failed to write synthesis trigger to feedback.jsonl",
                  {{"path", feedback_log::path_in(in_.home_dir).string()}, {"error", r.error().to_string()}});
    }
}

void LearningRun::periodic_skill_scans() {
    auto& skills = *in_.skills;
    const auto& agent = in_.agent_id;
    for (const auto& skill : skills.evaluate_all(agent)) {
        learning_log(log::Level::Info, "Skill deactivated by effectiveness evaluation", agent,
                     LogField{"skill", skill});
        if (in_.audit) {
            in_.audit->skill_deactivate(agent, skill, "effectiveness_evaluation",
                                        json{{"reason", "prediction_error_not_improved"}});
        }
    }
    for (const auto& c : skills.scan_for_distillation(agent)) {
        learning_log(log::Level::Info, "Skill ready for distillation into SOUL.md", agent, LogField{"skill", c.skill},
                     LogField{"readiness", fixed_places(c.readiness, 2)}, LogField{"lift", fixed_places(c.lift, 3)});
    }
    for (const auto& c : skills.check_graduation(agent)) {
        learning_log(log::Level::Info, "Skill eligible for graduation to global scope", agent,
                     LogField{"skill", c.skill}, LogField{"lift", fixed_places(c.lift, 3)});
    }
    for (const auto& name : skills.sandbox_names(agent)) {
        auto outcome = skills.evaluate_trial(agent, name);
        if (!outcome) continue;
        if (std::holds_alternative<Graduate>(*outcome)) {
            learning_log(log::Level::Info, "Sandbox trial \u2192 GRADUATE", agent, LogField{"skill", name});
            skills.graduate(agent, name);
        } else if (const auto* discard = std::get_if<Discard>(&*outcome)) {
            learning_log(log::Level::Info, "Sandbox trial \u2192 DISCARD", agent, LogField{"skill", name},
                         LogField{"reason", discard->reason});
            skills.discard(agent, name);
            if (in_.audit)
                in_.audit->skill_deactivate(agent, name, "sandbox_trial_discard", json{{"reason", discard->reason}});
        } else if (const auto* more = std::get_if<Continue>(&*outcome); more->extension != 0) {
            skills.extend_trial(agent, name, more->extension);
        }
    }
    skills.tick_agent(agent);
}

void LearningRun::store_episodic(const StoreEpisodic& episodic) {
    const auto& agent = in_.agent_id;
    learning_log(log::Level::Debug,
                 fmt::format("Storing episodic observation: {}", core::utf8::first_chars(episodic.observation, 80)),
                 agent);
    // The agent id names a directory: it must stay one directory below agents/.
    const auto agents = in_.home_dir / "agents";
    if (auto made = core::create_dirs(agents); !made) {
        learning_log(log::Level::Warn, fmt::format("Failed to create memory state dir: {}", made.error().to_string()),
                     agent);
        return;
    }
    auto agent_dir = core::checked_join(agents, agent);
    if (!agent_dir) {
        learning_log(
            log::Level::Warn,
            fmt::format("Failed to create memory state dir: agent id refused: {}", core::to_string(agent_dir.error())),
            agent);
        return;
    }
    const auto state = *agent_dir / "state";
    if (auto made = core::create_dirs(state); !made) {
        learning_log(log::Level::Warn, fmt::format("Failed to create memory state dir: {}", made.error().to_string()),
                     agent);
        return;
    }
    auto engine = open_memory_engine(in_.memory_engines.get(), state / "memory.db");
    if (!engine) {
        learning_log(log::Level::Warn, fmt::format("Failed to open memory db: {}", engine.error()), agent);
        return;
    }
    core::MemoryEntry entry;
    entry.id = core::uuid_v4();
    entry.agent_id = agent;
    entry.content = episodic.observation;
    entry.timestamp = core::now_utc();
    entry.layer = core::MemoryLayer::Episodic;
    entry.importance = episodic.importance;
    entry.source_event = "prediction_episodic";
    if (auto stored = (*engine)->store(agent, entry); !stored) {
        learning_log(log::Level::Warn, fmt::format("Failed to store episodic memory: {}", stored.error().to_string()),
                     agent);
    }
}

std::string LearningRun::trigger_context(std::string_view reflection) {
    const auto factors = prompt::collect_external_factors(in_.home_dir, in_.agent_id, in_.external_factors);
    if (!factors.empty()) learning_log(log::Level::Info, "External factors collected for reflection", in_.agent_id);
    auto rendered = factors.to_prompt();
    if (rendered.empty()) return std::string(reflection);
    return fmt::format("{}\n\n{}", reflection, rendered);
}

boost::asio::awaitable<void> LearningRun::evolve(std::string context, std::string_view signal) {
    if (!in_.gvu_enabled) {
        learning_log(log::Level::Info, "Evolution triggered but GVU disabled for this agent \u2014 skipping",
                     in_.agent_id);
        co_return;
    }
    if (!in_.gvu_loop || !in_.agent_dir) {
        learning_log(log::Level::Warn, "Evolution triggered but GVU loop not available \u2014 skipping", in_.agent_id);
        co_return;
    }
    auto contract = co_await core::on_blocking_pool([&] { return agent::load_contract(*in_.agent_dir); });
    std::vector<MistakeEntry> past;
    if (in_.mistakes) {
        if (auto found =
                co_await core::on_blocking_pool([&] { return in_.mistakes->query_by_agent(in_.agent_id, 5); })) {
            past = std::move(*found);
        }
    }
    auto run_options = in_.run_options;
    run_options.agent_id = in_.agent_id;
    run_options.route = "evolution";
    ModelCall call_model = [home = in_.home_dir, options = std::move(run_options)](std::string prompt) {
        return model::text_only(
            model::call_claude_cli_public(std::move(prompt), std::string(model::LIGHTWEIGHT_MODEL), std::string(), home, options));
    };
    GvuRunInput run{in_.agent_id,
                    *in_.agent_dir,
                    std::move(context),
                    contract.boundaries.must_not,
                    contract.boundaries.must_always,
                    in_.prediction_engine->metacognition(),
                    std::move(past),
                    std::move(call_model)};
    const auto outcome = co_await in_.gvu_loop->run_with_context_and_retry(run);
    handle_outcome(outcome, signal);
    co_await proactive_rules(contract);
}

void LearningRun::handle_outcome(const GvuOutcome& outcome, std::string_view signal) {
    const auto& agent = in_.agent_id;
    auto& engine = *in_.prediction_engine;
    std::optional<bool> effective;
    json metadata;
    if (const auto* applied = std::get_if<GvuApplied>(&outcome)) {
        learning_log(log::Level::Info, "GVU applied SOUL.md change", agent, LogField{"version", applied->version_id});
        metadata = json{{"gvu_outcome", "applied"}, {"version_id", applied->version_id}};
        effective = true;
    } else if (const auto* abandoned = std::get_if<GvuAbandoned>(&outcome)) {
        learning_log(log::Level::Warn, "GVU abandoned all attempts", agent, LogField{"critique", abandoned->critique});
        metadata = json{{"gvu_outcome", "abandoned"}, {"critique", abandoned->critique}};
        effective = false;
    } else if (const auto* skipped = std::get_if<GvuSkipped>(&outcome)) {
        learning_log(log::Level::Debug, "GVU skipped", agent, LogField{"reason", skipped->reason});
        metadata = json{{"gvu_outcome", "skipped"}, {"reason", skipped->reason}};
        // A skip during an observation period says nothing about the error.
        if (skipped->reason.find("observation") == std::string::npos) effective = false;
    } else if (const auto* deferred = std::get_if<GvuDeferred>(&outcome)) {
        learning_log(log::Level::Info, "GVU deferred \u2014 will retry with accumulated gradients", agent,
                     LogField{"retry_count", std::to_string(deferred->retry_count)},
                     LogField{"retry_after_hours", fmt::format("{}", deferred->retry_after_hours)});
        metadata = json{{"gvu_outcome", "deferred"},
                        {"retry_count", deferred->retry_count},
                        {"retry_after_hours", deferred->retry_after_hours}};
    } else if (const auto* timed_out = std::get_if<GvuTimedOut>(&outcome)) {
        learning_log(log::Level::Warn, "GVU timed out \u2014 wall-clock budget exceeded", agent,
                     LogField{"elapsed_secs", std::to_string(timed_out->elapsed_secs)},
                     LogField{"generations_completed", std::to_string(timed_out->generations_completed)});
        metadata = json{{"gvu_outcome", "timed_out"},
                        {"elapsed_secs", timed_out->elapsed_secs},
                        {"generations_completed", timed_out->generations_completed}};
    }
    if (in_.audit) in_.audit->gvu_generation(agent, std::holds_alternative<GvuApplied>(outcome), signal, metadata);
    if (effective) engine.record_outcome(error_.category, *effective);
}

boost::asio::awaitable<void> LearningRun::proactive_rules(const agent::Contract& contract) {
    const auto& must_always = contract.boundaries.must_always;
    if (!in_.proactive_rules || !in_.proactive_rules->has_rules(must_always)) co_return;
    float idle_hours = 0.0F;
    if (in_.session_manager) {
        auto read = co_await core::on_blocking_pool([&] { return in_.session_manager->last_message_time(in_.session_id); });
        if (read && *read) {
            if (auto last = core::parse_rfc3339(**read)) {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::now_utc() - *last).count();
                idle_hours = static_cast<float>(std::max<std::int64_t>(secs, 0)) / 3600.0F;
            }
        }
    }
    const auto fired = in_.proactive_rules->evaluate(must_always, idle_hours);
    for (const auto& f : fired)
        learning_log(log::Level::Info, fmt::format("Proactive rule fired: {}", f.message), in_.agent_id,
                     LogField{"rule", f.rule});
    if (!fired.empty()) {
        learning_log(log::Level::Debug, "Proactive rules evaluated post-GVU", in_.agent_id,
                     LogField{"count", std::to_string(fired.size())});
    }
}

}  // namespace

std::shared_ptr<LearningAudit> audit_through(std::shared_ptr<stores::evolution::EvolutionEventEmitter> emitter) {
    return std::make_shared<EmitterAudit>(std::move(emitter));
}

std::uint32_t significant_run(const std::vector<ErrorCategory>& window) {
    std::uint32_t run = 0;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        if (*it != ErrorCategory::Significant && *it != ErrorCategory::Critical) break;
        ++run;
    }
    return run;
}

boost::asio::awaitable<void> run_after_reply_learning(AfterReplyLearningInput input) {
    if (!input.prediction_engine) co_return;
    // Whatever ends the run early, the turn's citations must not wait in the tracker.
    memory::wiki::DrainOnDrop citations(input.turn_id, input.citations);
    LearningRun run(input, citations);
    try {
        co_await run.run();
    } catch (const std::exception& e) {
        learning_log(log::Level::Warn, fmt::format("After-reply learning failed: {}", e.what()), input.agent_id);
    }
}

}  // namespace vellomar::gateway::channel_reply::learning_task
