// Rules read from an agent's free-text behaviour lines by keyword, and an evaluator that says,
// without any model call, which of them apply now. Pure computation: no files, no shared state.
#pragma once

#include "core/mono_clock.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vellomar::gateway::learning {
class ProactiveRules;
}

namespace vellomar::gateway::heartbeat {

struct RuleMessage {
    std::string text;
};
struct RuleAlert {
    std::string text;
};
struct RuleInternalAlert {
    std::string text;
};
using RuleAction = std::variant<RuleMessage, RuleAlert, RuleInternalAlert>;

struct IdleHours {
    float hours = 0.0F;
};
struct SignalContains {
    std::string needle;
};
struct RuleEvent {
    std::string name;
};
using RuleTrigger = std::variant<IdleHours, SignalContains, RuleEvent>;

struct ProactiveRule {
    RuleAction action;
    std::string description;  // the source line; also the key of the cool-down
    RuleTrigger trigger;
    std::uint32_t cooldown_minutes = 0;
};

struct RuleContext {
    std::vector<std::string> signals;
    std::vector<std::string> events;
    float hours_since_last_message = 0.0F;
};

// Up to four rules per line (greeting, escalation, threshold, reminder, in that order).
std::vector<ProactiveRule> extract_proactive_rules(const std::vector<std::string>& lines);

class RuleEvaluator {
public:
    explicit RuleEvaluator(core::MonoClock clock = core::system_mono_clock()) : clock_(std::move(clock)) {}
    // The rules that fire now, in rule order, with their output text; each firing starts the
    // cool-down of its description at once, so rules of the same line hold each other back.
    std::vector<std::pair<ProactiveRule, std::string>> evaluate(const std::vector<ProactiveRule>& rules,
                                                               const RuleContext& context);

private:
    core::MonoClock clock_;
    std::map<std::string, core::MonoTime, std::less<>> last_fired_;
};

// The reply pipeline's view of the rules: a fresh evaluator per reply over the contract's
// must_always lines.
std::shared_ptr<learning::ProactiveRules> reply_proactive_rules();

}  // namespace vellomar::gateway::heartbeat
