/*
 * Turns skill and GVU happenings into audit events and hands them to the blocking pool, so the
 * emitting thread doesn't wait for the log write. The `emit_*` methods build an event and pass it
 * to `spawn`, which counts it as pending until its task has logged it. `wait_idle` waits on that
 * count, which lets a caller give queued events time to be written, for instance before exit.
 */
#include "stores/evolution_emitter.hpp"

#include "core/blocking_pool.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace vellomar::stores::evolution {

// Shared between the emitter and its queued tasks, so a task can still lower the count after the
// emitter is gone. `mu` guards `count`.
struct EvolutionEventEmitter::Pending {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t count = 0;
};

EvolutionEventEmitter::EvolutionEventEmitter(std::shared_ptr<EvolutionEventLogger> logger)
    : logger_(std::move(logger)), pending_(std::make_shared<Pending>()) {}

// Each call makes its own logger and counter, so `wait_idle` on one result doesn't cover events
// emitted through another.
EvolutionEventEmitter EvolutionEventEmitter::from_env() {
    return EvolutionEventEmitter(
        std::make_shared<EvolutionEventLogger>(EvolutionEventLogger::Options{.base_dir = resolve_default_dir()}));
}

void EvolutionEventEmitter::spawn(AuditEvent event) {
    {
        // Counted before posting, so a `wait_idle` right after an emit can't see zero while the
        // task is still queued.
        std::lock_guard lock(pending_->mu);
        ++pending_->count;
    }
    // The task holds the logger (and its open file) and the counter for as long as it runs.
    core::post_blocking([logger = logger_, pending = pending_, event = std::move(event)]() mutable {
        logger->log(std::move(event));
        // Taken only after the write, so logging doesn't block other emits. With two events
        // pending the count goes 2, 1, 0, and only the second task to finish wakes the waiters.
        std::lock_guard lock(pending->mu);
        if (--pending->count == 0) pending->idle.notify_all();
    });
}

// True as soon as the count is zero, at once if nothing is pending; false if events remain at the
// timeout, and those stay queued or running. Events emitted during the wait extend it.
bool EvolutionEventEmitter::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(pending_->mu);
    return pending_->idle.wait_for(lock, timeout, [&] { return pending_->count == 0; });
}

void EvolutionEventEmitter::emit_skill_activate(std::string_view agent_id, std::string_view skill_id,
                                                std::string_view trigger) {
    spawn(AuditEvent::now(AuditEventType::SkillActivate, std::string(agent_id), Outcome::Success)
              .with_skill_id(std::string(skill_id))
              .with_trigger_signal(std::string(trigger)));
}

void EvolutionEventEmitter::emit_skill_deactivate(std::string_view agent_id, std::string_view skill_id,
                                                  std::string_view trigger, const nlohmann::json& metadata) {
    auto e = AuditEvent::now(AuditEventType::SkillDeactivate, std::string(agent_id), Outcome::Success)
                 .with_skill_id(std::string(skill_id))
                 .with_trigger_signal(std::string(trigger));
    e.set_metadata(metadata);
    spawn(std::move(e));
}

void EvolutionEventEmitter::emit_security_scan(std::string_view agent_id, std::string_view skill_id, bool passed,
                                               const nlohmann::json& metadata) {
    // A scan that did not pass is still recorded, as a Failure outcome.
    auto e = AuditEvent::now(AuditEventType::SecurityScan, std::string(agent_id), passed ? Outcome::Success : Outcome::Failure)
                 .with_skill_id(std::string(skill_id))
                 .with_trigger_signal("skill_security_scan");
    e.set_metadata(metadata);
    spawn(std::move(e));
}

void EvolutionEventEmitter::emit_gvu_generation(std::string_view agent_id, Outcome outcome, std::string_view trigger,
                                                const nlohmann::json& metadata) {
    auto e = AuditEvent::now(AuditEventType::GvuGeneration, std::string(agent_id), outcome)
                 .with_trigger_signal(std::string(trigger));
    e.set_metadata(metadata);
    spawn(std::move(e));
}

void EvolutionEventEmitter::emit_skill_graduate(std::string_view agent_id, std::string_view skill_id,
                                                const nlohmann::json& metadata) {
    auto e = AuditEvent::now(AuditEventType::SkillGraduate, std::string(agent_id), Outcome::Success)
                 .with_skill_id(std::string(skill_id))
                 .with_trigger_signal("rollout_to_skill_pipeline");
    e.set_metadata(metadata);
    spawn(std::move(e));
}

// Matching is case-sensitive and the first hit wins: a context holding both phrases gives
// "epistemic_foraging", and an empty one gives "gvu_trigger". The views returned point at
// literals, so they stay valid after `trigger_context` is gone.
std::string_view gvu_trigger_signal(std::string_view trigger_context) {
    if (trigger_context.find("Epistemic Foraging") != std::string_view::npos) return "epistemic_foraging";
    if (trigger_context.find("Anti-Sycophancy") != std::string_view::npos) return "sycophancy_alert";
    return "gvu_trigger";
}

}  // namespace vellomar::stores::evolution
