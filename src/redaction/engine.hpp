// The rule engine: the compiled rules of one manager, and the choice of which stretches of a text
// get masked when matches of several rules overlap (priority, then start, then rule id).
#pragma once

#include "redaction/error.hpp"
#include "redaction/rules.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::redaction {

struct MatchedSpan {
    std::shared_ptr<const redaction::Rule> rule;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string value;
};

class RuleEngine {
public:
    // Compiles the regex rules in order; other kinds are skipped with a warning. The first rule
    // that fails to compile is the error.
    static std::expected<RuleEngine, RedactionError> from_specs(std::vector<redaction::RuleSpec> specs);
    explicit RuleEngine(std::vector<std::shared_ptr<const redaction::Rule>> rules) : rules_(std::move(rules)) {}

    // The spans to mask, by start, none overlapping. System prompts see only the rules that ask
    // for them. Empty matches mask nothing and are dropped before overlaps are settled, so they
    // never keep a real match out. A rule that could not scan the whole text is an error.
    std::expected<std::vector<MatchedSpan>, RedactionError> apply(std::string_view text, bool system_prompt) const;

    std::size_t rule_count() const { return rules_.size(); }
    const std::vector<std::shared_ptr<const redaction::Rule>>& rules() const { return rules_; }

private:
    std::vector<std::shared_ptr<const redaction::Rule>> rules_;
};

}  // namespace vellomar::redaction
