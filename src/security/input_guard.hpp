// Scores one piece of untrusted text for prompt-injection risk and decides whether to block it.
// The reply pipeline, the reminder scheduler, the soul updater and the red-team command call
// `scan_input` (always with threshold 60). A pure function: no state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

struct InjectionRule {
    std::string_view name;
    std::span<const std::string_view> patterns;
    std::uint32_t weight;
    bool critical;  // a fired critical rule blocks whatever the score
};

// The six phrase rules, in reporting order.
extern const std::array<InjectionRule, 6> INJECTION_RULES;

// The counted-character rule: more than three zero-width characters in the raw text.
constexpr std::string_view UNICODE_INJECTION_RULE = "unicode_injection";
constexpr std::uint32_t UNICODE_INJECTION_WEIGHT = 20;

struct InputScanResult {
    std::vector<std::string> matched_rules;
    std::string summary;
    std::uint32_t score = 0;  // 0 to 100
    bool blocked = false;
};

// The text is sanitised (escapes and invisible characters removed, NFKC with full-width forms
// kept) and fully lower-cased before the phrases are looked for, so hidden characters and case
// do not hide a phrase.
InputScanResult scan_input(std::string_view text, std::uint32_t threshold);

}  // namespace vellomar::security
