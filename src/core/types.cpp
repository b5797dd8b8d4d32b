/*
 * Turns the results of doctor checks into text: one line per check and one closing sentence.
 * format_check takes its bracketed word from check_label, while doctor_closing looks at the
 * statuses alone and lets a failure outweigh warnings.
 */
#include "core/types.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace vellomar::core {

std::string_view check_label(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass: return "PASS";
        case CheckStatus::Warn: return "WARN";
        case CheckStatus::Fail: return "FAIL";
    }
    // Reached only by a value outside the three enumerators, which then reads as a failure and not
    // as a pass.
    return "FAIL";
}

std::string format_check(const CheckResult& check) {
    return fmt::format("  [{}] {}: {}", check_label(check.status), check.name, check.detail);
}

std::string doctor_closing(std::span<const CheckResult> checks, std::string_view where) {
    const auto count = [&](CheckStatus status) {
        return std::count_if(checks.begin(), checks.end(), [&](const CheckResult& c) { return c.status == status; });
    };
    if (count(CheckStatus::Fail) > 0) return std::string(DOCTOR_SOME_FAILED);
    const auto warned = count(CheckStatus::Warn);
    if (warned == 0) return std::string(DOCTOR_ALL_PASSED);
    return fmt::format("No check failed; {} gave a warning (see WARN {}).",
                       warned == 1 ? std::string("1 check") : fmt::format("{} checks", warned), where);
}

}  // namespace vellomar::core
