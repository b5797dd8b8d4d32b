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
    return "FAIL";
}

std::string format_check(const CheckResult& check) {
    return fmt::format("  [{}] {}: {}", check_label(check.status), check.name, check.detail);
}

std::string_view doctor_closing(std::span<const CheckResult> checks) {
    const bool failed =
        std::any_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.status == CheckStatus::Fail; });
    return failed ? DOCTOR_SOME_FAILED : DOCTOR_ALL_PASSED;
}

}  // namespace vellomar::core
