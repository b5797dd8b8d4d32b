/*
 * Turns a report of an agent's long silence into an evolution event row and, when a trigger
 * context is given, a reflection run. The consumer loop takes events off the channel one at a
 * time; each passes an id check and the per-agent cool-down, then its row is written and its run
 * awaited. The cool-down map is the state events share. It is claimed before the row and the run,
 * so a failure in either does not give the slot back.
 */
#include "gateway/gvu/forced_reflection.hpp"

#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view FORCED_REFLECTION_TARGET = "vellomar_gateway::gvu::forced_reflection";

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

bool SilenceBreakerCooldown::try_acquire(const std::string& agent_id, core::Timestamp at) {
    // Lookup and update happen under one lock, so two callers with the same id cannot both claim
    // the slot.
    std::lock_guard lock(mu_);
    if (auto it = last_fired_.find(agent_id); it != last_fired_.end()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - it->second);
        // The cast drops fractions: with a cool-down of 14,400 s, 14,399.9 s counts as 14,399 and
        // is refused, while 14,400 fires. A stamp a full second or more older than the stored one
        // gives a negative count and fires, which moves the stored time back.
        if (elapsed.count() >= 0 && elapsed < cooldown_) return false;
        it->second = at;
        return true;
    }
    last_fired_.emplace(agent_id, at);
    return true;
}

bool fire_forced_reflection(SilenceBreakerCooldown& cooldown, learning::PredictionEngine* engine,
                            const std::string& agent_id, double hours_since, core::Timestamp at) {
    if (!cooldown.try_acquire(agent_id, at)) {
        log::emit(log::Level::Debug, FORCED_REFLECTION_TARGET,
                  fmt::format("Silence breaker suppressed by 4h cooldown (hours_since={})", one_decimal(hours_since)),
                  {{"agent", agent_id}});
        return false;
    }
    auto context = fmt::format(
        "Silence breaker: no evolution trigger for {}h. Agent has been quiet — schedule a self-reflection on the next "
        "conversation if any pending mistakes need addressing.",
        one_decimal(hours_since));
    // With a null engine no row is written, yet the slot stays claimed and the result is still
    // true, so the caller goes on to the run.
    if (engine) engine->log_evolution_event("silence_breaker", agent_id, std::nullopt, std::nullopt, std::move(context));
    log::emit(log::Level::Info, FORCED_REFLECTION_TARGET, "Forced reflection event emitted",
              {{"agent", agent_id}, {"hours", one_decimal(hours_since)}});
    return true;
}

boost::asio::awaitable<void> handle_silence_event(learning::SilenceEvent event, SilenceBreakerCooldown& cooldown,
                                                  std::shared_ptr<learning::PredictionEngine> engine,
                                                  std::shared_ptr<const GvuTriggerCtx> trigger) {
    // The id came over a channel from another component: it names a directory only once it is plain.
    if (!core::is_valid_agent_id(event.agent_id)) {
        log::emit(log::Level::Warn, FORCED_REFLECTION_TARGET, "Silence breaker event ignored (invalid agent id)",
                  {{"agent", core::utf8::debug_quoted(event.agent_id)}});
        co_return;
    }
    // The raw pointer stays valid because this coroutine holds its own shared_ptr for the whole
    // call.
    if (!fire_forced_reflection(cooldown, engine.get(), event.agent_id, event.silent_hours, event.detected_at)) {
        log::emit(log::Level::Warn, FORCED_REFLECTION_TARGET, "Silence breaker event ignored (cool-down active)",
                  {{"agent", event.agent_id}});
        co_return;
    }
    // Without a trigger context the event ends here, its row handled and its cool-down used up.
    if (!trigger) co_return;
    const auto agent_dir = trigger->home_dir / "agents" / event.agent_id;
    std::optional<std::string> reflection = fmt::format(
        "Silence breaker fired after {}h without an organic evolution trigger. Treating this as a Critical reflection "
        "opportunity so SOUL.md can be re-tuned even when no recent conversation produced a prediction error.",
        one_decimal(event.silent_hours));
    (void)co_await maybe_run_gvu(*trigger, engine.get(), event.agent_id, agent_dir, learning_category::Critical, 1.0,
                                 GvuTriggerSource::ForcedReflection, std::move(reflection));
}

boost::asio::awaitable<void> silence_event_consumer(std::shared_ptr<learning::SilenceChannel> channel,
                                                    std::shared_ptr<learning::PredictionEngine> engine,
                                                    std::shared_ptr<SilenceBreakerCooldown> cooldown,
                                                    std::shared_ptr<const GvuTriggerCtx> trigger, std::stop_token stop,
                                                    std::chrono::milliseconds poll) {
    log::info(FORCED_REFLECTION_TARGET, "SilenceBreaker consumer started");
    while (!stop.stop_requested()) {
        auto event = channel->try_receive();
        if (!event) {
            // Sleeps only when the channel is empty, so a backlog is worked through without
            // pauses. Stop is checked before each receive, so events still queued at that moment
            // are not handled.
            co_await core::sleep_for(poll, stop, channel->arrived());
            continue;
        }
        co_await handle_silence_event(std::move(*event), *cooldown, engine, trigger);
    }
    channel->close();
    log::debug(FORCED_REFLECTION_TARGET, "SilenceBreaker consumer stopped");
}

}  // namespace vellomar::gateway::gvu
