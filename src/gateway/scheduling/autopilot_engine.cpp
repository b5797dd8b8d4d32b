/*
 * Turns events into rule actions and keeps a record of what happened. process_event filters the
 * rules by kind and conditions, asks the circuit breaker for permission, runs the executor and
 * writes the outcome to the history and, if there is a task store, to the activity feed. The
 * breakers keep their state per rule id in memory under their own mutex. AutopilotChannel is a
 * separate queue with its own mutex; the count of lost events that it hands out is the kind of
 * number report_lag takes.
 */
#include "gateway/scheduling/autopilot_engine.hpp"

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "stores/autopilot_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {

namespace {

constexpr std::string_view ENGINE_TARGET = "vellomar_gateway::autopilot_engine";

// Text that does not parse gives null instead of an exception. As a condition tree null holds for
// every event; as an action it has no type, which the executor from queue_actions answers with an
// error.
nlohmann::json parse_or_null(const std::string& text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

std::string_view change_name(BreakerChange c) {
    switch (c) {
    case BreakerChange::Open: return "open";
    case BreakerChange::HalfOpen: return "half_open";
    case BreakerChange::Closed: return "closed";
    }
    return "";
}

}  // namespace

// Only times are compared; whether an action succeeded is not known here. Ten matches at 0 to 9 s
// pass and one at 10 s opens the breaker. Matches before 70 s are refused, and one at 70 s passes
// as the probe. A next match at 95 s reopens it until 155 s, whereas one at 100 s or later closes
// it.
CircuitBreakers::Step CircuitBreakers::step(const std::string& rule_id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    // A rule seen for the first time starts closed with no firings.
    auto& state = states_.try_emplace(rule_id, Closed{}).first->second;
    if (auto* closed = std::get_if<Closed>(&state)) {
        while (!closed->firings.empty() && now - closed->firings.front() >= WINDOW) closed->firings.pop_front();
        // Firings 60 s old or older are already gone, so the size is the count within the window.
        if (closed->firings.size() >= MAX_FIRINGS) {
            // Assigning the variant destroys the Closed value that the pointer refers to, so
            // nothing may use closed after this line.
            state = Open{now};
            return {false, BreakerChange::Open};
        }
        closed->firings.push_back(now);
        return {true, std::nullopt};
    }
    if (auto* open = std::get_if<Open>(&state)) {
        // A refused match leaves since unchanged, so steady traffic does not prolong the block. It
        // reports no change either, and the caller writes no history row for it.
        if (now - open->since < OPEN_FOR) return {false, std::nullopt};
        state = HalfOpen{now};
        return {true, BreakerChange::HalfOpen};
    }
    auto& half = std::get<HalfOpen>(state);
    if (now - half.since < HALF_OPEN_WINDOW) {
        state = Open{now};
        return {false, BreakerChange::Open};
    }
    // The match that closes the breaker is the first firing of the new window; the probe is not
    // counted.
    state = Closed{{now}};
    return {true, BreakerChange::Closed};
}

AutopilotEngine::AutopilotEngine(std::shared_ptr<stores::AutopilotStore> rules, std::shared_ptr<stores::TaskStore> tasks,
                                 ActionExecutor execute, MonoClock clock)
    : rules_(std::move(rules)), tasks_(std::move(tasks)), execute_(std::move(execute)), clock_(std::move(clock)) {}

// A failed action is recorded and the loop goes on to the next rule.
std::expected<void, std::string> AutopilotEngine::process_event(const AutopilotEvent& event) {
    const auto fields = event.to_fields();
    const auto kind = kind_name(event.kind);
    auto rules = rules_->list_rules();
    if (!rules) return std::unexpected(rules.error());
    for (const auto& rule : *rules) {
        if (!rule.enabled || rule.trigger_event != kind) continue;
        if (!evaluate(parse_or_null(rule.conditions), fields)) continue;
        log::emit(log::Level::Debug, ENGINE_TARGET, "autopilot: rule matched", {{"rule", rule.name}, {"event", std::string(kind)}});
        // The breaker comes after the conditions, so only real matches use up a rule's allowance,
        // and before the action, so a failing action counts as a firing too. The clock is read
        // afresh for each rule because earlier actions may have taken time.
        auto step = breakers_.step(rule.id, clock_());
        // Recorded before the permission check, since the step that opens the breaker also refuses
        // the match and would otherwise leave no trace.
        if (step.change) record_change(rule.id, rule.name, *step.change);
        if (!step.allowed) continue;
        auto outcome = execute_(rule.id, rule.name, parse_or_null(rule.action), fields);
        record_firing(rule.id, rule.name, kind, outcome);
    }
    return {};
}

// Breaker changes go to the log and the rule history, not to the activity feed. A failed history
// write is ignored, so it cannot hold up the rules.
void AutopilotEngine::record_change(const std::string& rule_id, const std::string& rule_name, BreakerChange change) {
    log::emit(log::Level::Info, ENGINE_TARGET, "autopilot: circuit breaker state change",
              {{"rule", rule_name}, {"rule_id", rule_id}, {"new_state", std::string(change_name(change))}});
    std::string result, details;
    switch (change) {
    case BreakerChange::Open:
        result = "circuit_open";
        details = fmt::format("circuit breaker TRIPPED \u2014 rule blocked for {}s (suspected loop)",
                              CircuitBreakers::OPEN_FOR.count());
        break;
    case BreakerChange::HalfOpen:
        result = "circuit_half_open";
        details = fmt::format("circuit breaker HALF-OPEN \u2014 probing with this request; retries within {}s will re-trip",
                              CircuitBreakers::HALF_OPEN_WINDOW.count());
        break;
    case BreakerChange::Closed:
        result = "circuit_closed";
        details = "circuit breaker CLOSED \u2014 probe succeeded, rule restored";
        break;
    }
    (void)rules_->append_history({core::uuid_v4(), rule_id, rule_name, stores::board_now(), result, details});
}

void AutopilotEngine::record_firing(const std::string& rule_id, const std::string& rule_name, std::string_view kind,
                                    const std::expected<void, std::string>& outcome) {
    (void)rules_->append_history({core::uuid_v4(), rule_id, rule_name, stores::board_now(), outcome ? "success" : "failure",
                                  outcome ? fmt::format("Triggered by {}", kind) : outcome.error()});
    // The task store is optional; without it the history row above is the only record.
    if (!tasks_) return;
    auto summary = outcome ? fmt::format("Autopilot rule '{}' fired on {}", rule_name, kind)
                           : fmt::format("Autopilot rule '{}' failed on {}: {}", rule_name, kind, outcome.error());
    // Keys in this order, as the feed's readers show them.
    auto metadata = fmt::format(R"({{"rule_id":{},"success":{}}})", nlohmann::json(rule_id).dump(), outcome ? "true" : "false");
    (void)tasks_->append_activity({core::uuid_v4(), "autopilot_triggered", "autopilot", std::nullopt, std::move(summary),
                                   stores::board_now(), std::move(metadata)});
}

// No history row is written, as the lost events were never matched to a rule.
void AutopilotEngine::report_lag(std::uint64_t dropped) {
    log::emit(log::Level::Error, ENGINE_TARGET,
              fmt::format("autopilot: event bus lagged \u2014 {} events dropped, rules not evaluated (investigate slow DB "
                          "or raise channel capacity)",
                          dropped),
              {{"dropped_events", std::to_string(dropped)}});
    if (!tasks_) return;
    (void)tasks_->append_activity({core::uuid_v4(), "autopilot_lag", "autopilot", std::nullopt,
                                   fmt::format("Autopilot dropped {} events (bus lagged)", dropped), stores::board_now(),
                                   nlohmann::json{{"dropped_events", dropped}}.dump()});
}

// The capacity must be at least 1, because a full queue is popped before the push. With capacity
// 2, sending A, B and C leaves B and C queued and one event counted as dropped.
void AutopilotChannel::send(AutopilotEvent event) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(std::move(event));
}

std::optional<std::variant<AutopilotEvent, AutopilotChannel::Lagged>> AutopilotChannel::try_receive() {
    std::lock_guard lock(mu_);
    // Dropped events are older than those still queued, so the notice comes first. Resetting the
    // count in the same step reports each loss once.
    if (dropped_ > 0) return Lagged{std::exchange(dropped_, 0)};
    if (queue_.empty()) return std::nullopt;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

// A pending loss notice counts as something to receive, even with no event queued.
bool AutopilotChannel::empty() {
    std::lock_guard lock(mu_);
    return dropped_ == 0 && queue_.empty();
}

}  // namespace vellomar::gateway::scheduling
