// Records shared by subsystems that otherwise do not depend on each other: the inbound chat
// message that agent selection sees, and the outcome of one `doctor` check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace vellomar::core {

// One inbound chat message as agent selection sees it.
struct Message {
    std::string id;       // empty from the reply pipeline
    std::string channel;  // the session id up to its first colon, e.g. "telegram"
    std::string chat_id;  // the whole session id, e.g. "discord:thread:123"
    std::string sender;
    std::string content;
    std::optional<std::string> reply_to;
    Timestamp timestamp{};
};

enum class CheckStatus { Pass, Warn, Fail };

// One diagnostic check of `vellomar doctor`.
struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::Pass;
    std::string detail;
};

inline constexpr std::string_view DOCTOR_ALL_PASSED = "All checks passed!";
inline constexpr std::string_view DOCTOR_SOME_FAILED = "Some checks failed. Run `vellomar onboard` to fix.";

// "PASS", "WARN" or "FAIL".
std::string_view check_label(CheckStatus status);

// "  [PASS] name: detail"
std::string format_check(const CheckResult& check);

// The closing line of a doctor run, the same on the command line and the dashboard: a warning
// alone does not count as failed, nor does it read as all passed.
std::string doctor_closing(std::span<const CheckResult> checks, std::string_view where = "above");

}  // namespace vellomar::core
