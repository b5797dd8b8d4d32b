/*
 * Compiles rule specifications into an engine and picks the spans of a text that get masked.
 * Matches of all applicable rules are gathered and ranked first, then accepted one by one as long
 * as they overlap nothing accepted before. The result is put back in text order, so a caller can
 * copy the text around the spans with one forward cursor.
 */
#include "redaction/engine.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace vellomar::redaction {

namespace {

constexpr std::string_view ENGINE_TARGET = "vellomar_redaction::engine";

}  // namespace

std::expected<RuleEngine, RedactionError> RuleEngine::from_specs(std::vector<redaction::RuleSpec> specs) {
    std::vector<std::shared_ptr<const redaction::Rule>> compiled;
    compiled.reserve(specs.size());
    for (auto& spec : specs) {
        if (!std::holds_alternative<redaction::RegexKind>(spec.kind)) {
            log::emit(log::Level::Warn, ENGINE_TARGET, "rule kind not yet implemented in this build — skipping",
                      {{"rule_id", spec.id}, {"kind", std::string(redaction::kind_name(spec.kind))}});
            continue;
        }
        auto rule = redaction::RegexRule::compile(std::move(spec));
        if (!rule) return std::unexpected(std::move(rule.error()));
        compiled.push_back(std::move(*rule));
    }
    return RuleEngine(std::move(compiled));
}

std::expected<std::vector<MatchedSpan>, RedactionError> RuleEngine::apply(std::string_view text,
                                                                           bool system_prompt) const {
    std::vector<MatchedSpan> all;
    for (const auto& rule : rules_) {
        if (system_prompt && !rule->apply_to_system_prompt()) continue;
        auto matches = rule->match_text(text);
        // One failing rule fails the whole text; skipping it would return spans that look complete
        // but lack its matches.
        if (!matches) return std::unexpected(std::move(matches.error()));
        for (auto& m : *matches) {
            if (m.start == m.end) continue;
            all.push_back(MatchedSpan{rule, m.start, m.end, std::move(m.value)});
        }
    }
    if (all.empty()) return all;
    std::stable_sort(all.begin(), all.end(), [](const MatchedSpan& a, const MatchedSpan& b) {
        if (a.rule->priority() != b.rule->priority()) return a.rule->priority() > b.rule->priority();
        if (a.start != b.start) return a.start < b.start;
        return a.rule->id() < b.rule->id();
    });
    std::vector<MatchedSpan> accepted;
    for (auto& span : all) {
        // Ranges are half-open, so 3-8 and 8-12 only touch. If 3-8 has the higher priority, 0-5 is
        // dropped because 0 < 8 and 3 < 5, while 8-12 is kept.
        const bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const MatchedSpan& a) {
            return span.start < a.end && a.start < span.end;
        });
        if (!overlaps) accepted.push_back(std::move(span));
    }
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const MatchedSpan& a, const MatchedSpan& b) { return a.start < b.start; });
    return accepted;
}

}  // namespace vellomar::redaction
