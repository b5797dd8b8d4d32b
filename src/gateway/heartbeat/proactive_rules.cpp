/*
 * Lowercases each behaviour line, matches it against groups of keywords and builds rules that keep
 * the whole line as their description. The evaluator puts a rule through its cool-down first and
 * its trigger second, then renders the action as text. The reply adapter at the end joins both
 * steps: it extracts anew at each call and supplies idle time alone, so signal and event rules
 * find nothing to match there.
 */
#include "gateway/heartbeat/proactive_rules.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "gateway/heartbeat/proactive.hpp"
#include "gateway/learning/interfaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace vellomar::gateway::heartbeat {

namespace {

// Plain substring search, so a stem covers its endings ("escalat" finds "escalate" and
// "escalation"); the text has to be lower case already.
bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

bool trigger_holds(const RuleTrigger& trigger, const RuleContext& ctx) {
    if (const auto* idle = std::get_if<IdleHours>(&trigger)) {
        // NaN on either side compares false.
        return ctx.hours_since_last_message >= idle->hours;
    }
    if (const auto* signal = std::get_if<SignalContains>(&trigger)) {
        for (const auto& s : ctx.signals)
            if (s.find(signal->needle) != std::string::npos) return true;
        return false;
    }
    const auto& event = std::get<RuleEvent>(trigger);
    for (const auto& e : ctx.events)
        if (e == event.name) return true;
    return false;
}

}  // namespace

std::vector<ProactiveRule> extract_proactive_rules(const std::vector<std::string>& lines) {
    std::vector<ProactiveRule> out;
    for (const auto& line : lines) {
        const auto lower = core::unicode::to_lower(line);
        const bool negative = has_any(lower, {"do not", "don't", "never", "avoid"});
        // "Greet returning users" has both keywords and no negation, so it becomes a message due
        // after 72 idle hours with a cool-down of 1440 minutes, a day.
        if (has_any(lower, {"greet", "welcome"}) && has_any(lower, {"return"}) && !negative)
            out.push_back({RuleMessage{fmt::format("Proactive greeting based on: {}", line)}, line, IdleHours{72.0F}, 1440});
        // An escalation rule stands even on a negative line: "never escalate after hours" still
        // names when escalation matters.
        if (has_any(lower, {"escalat"}) && has_any(lower, {"after"}))
            out.push_back({RuleAlert{fmt::format("Escalation rule triggered: {}", line)}, line,
                           RuleEvent{"unresolved_escalation"}, 60});
        if (has_any(lower, {"flag", "notify"}) && has_any(lower, {"above", "exceed", "more than"}) && !negative)
            out.push_back({RuleAlert{fmt::format("Threshold rule: {}", line)}, line, SignalContains{"threshold_exceeded"}, 30});
        // A line can match here as well as above. With "Welcome returning clients, remind them
        // before noon" and 80 idle hours the greeting fires first, and the reminder, keyed by the
        // same line, is then held back for 120 minutes.
        if (has_any(lower, {"confirm", "remind"}) && has_any(lower, {"before", "prior"}) && !negative)
            out.push_back({RuleMessage{fmt::format("Reminder based on: {}", line)}, line, IdleHours{2.0F}, 120});
    }
    return out;
}

std::vector<std::pair<ProactiveRule, std::string>> RuleEvaluator::evaluate(const std::vector<ProactiveRule>& rules,
                                                                           const RuleContext& context) {
    const auto now = clock_();
    std::vector<std::pair<ProactiveRule, std::string>> out;
    for (const auto& rule : rules) {
        if (auto it = last_fired_.find(rule.description); it != last_fired_.end()) {
            // A clock reading not later than the last firing counts as no time passed. The
            // cool-down is widened to 64 bits before the multiplication; 120 minutes give 7200
            // seconds, so 7199 still skips and 7200 goes on.
            const auto since = now > it->second ? std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() : 0;
            if (since < static_cast<std::int64_t>(rule.cooldown_minutes) * 60) continue;
        }
        if (!trigger_holds(rule.trigger, context)) continue;
        std::string text;
        // Goes to the log alone and leaves before last_fired_ is written, so it neither adds
        // output nor starts a cool-down.
        if (const auto* internal = std::get_if<RuleInternalAlert>(&rule.action)) {
            log::emit(log::Level::Info, PROACTIVE_TARGET, fmt::format("Internal alert: {}", internal->text),
                      {{"rule", rule.description}});
            continue;
        }
        if (const auto* message = std::get_if<RuleMessage>(&rule.action)) text = message->text;
        else text = "\u26A0\uFE0F " + std::get<RuleAlert>(rule.action).text;
        last_fired_.insert_or_assign(rule.description, now);
        out.emplace_back(rule, std::move(text));
    }
    return out;
}

namespace {

class ReplyProactiveRules final : public learning::ProactiveRules {
public:
    bool has_rules(const std::vector<std::string>& must_always) override {
        return !extract_proactive_rules(must_always).empty();
    }
    std::vector<learning::FiredRule> evaluate(const std::vector<std::string>& must_always,
                                                             float idle_hours) override {
        // Lives for this call only: cool-downs act between rules of the same line within the call,
        // not from one reply to the next.
        RuleEvaluator evaluator;
        RuleContext ctx;
        ctx.hours_since_last_message = idle_hours;
        std::vector<learning::FiredRule> out;
        for (auto& [rule, text] : evaluator.evaluate(extract_proactive_rules(must_always), ctx))
            out.push_back({rule.description, std::move(text)});
        return out;
    }
};

}  // namespace

std::shared_ptr<learning::ProactiveRules> reply_proactive_rules() {
    return std::make_shared<ReplyProactiveRules>();
}

}  // namespace vellomar::gateway::heartbeat
