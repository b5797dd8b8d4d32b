// Grades one computer-use action from Low to Critical by keyword and pattern rules, and tells a
// chat message that asks to stop at once. Computer use blocks Critical actions and asks before
// High ones; the reply pipeline ends a running computer-use session on an emergency stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::gateway::prompt {

enum class ActionRisk : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

std::string_view as_str(ActionRisk risk);

// The two kinds of computer-use action whose content is graded; every other action is
// `OtherAction` here.
struct TypeAction {
    std::string text;
};
struct KeyAction {
    std::string combination;
};
struct OtherAction {};
using GradedAction = std::variant<OtherAction, TypeAction, KeyAction>;

struct ActionContext {
    std::optional<std::string> model_text;    // what the model wrote with the action
    std::optional<std::string> window_title;  // the active window when the action is about to run
    GradedAction action;
    bool sensitive_context = false;  // at least High when set
    // The active window's WM_CLASS ("xterm XTerm"), where it can be read.
    std::optional<std::string> window_class;
    // The host's own display: a window that cannot be named there may be anything, a terminal
    // included.
    bool host_display = false;
    // Whether the window's process holds a pseudo-terminal's master side (a terminal emulator,
    // whatever it is called); none where its process cannot be read, and then the window's class
    // is compared with the known terminals instead.
    std::optional<bool> runs_terminal;
};

// The computer-use settings consulted: an empty `allowed_apps` restricts nothing.
struct RiskPolicy {
    std::vector<std::string> allowed_apps;
    std::vector<std::string> blocked_actions;
};

// The grade with the rule that gave it, in words a user can act on (the `blocked_actions` entry
// and what matched it); empty for Low.
struct RiskAssessment {
    ActionRisk risk = ActionRisk::Low;
    std::string rule;
    // High that asks in the chat even where trusted actions run without asking (typing into the
    // container desktop's terminal while terminals are blocked).
    bool always_ask = false;
};
// The first rule that applies decides: blocked windows (by title, and for terminals by what the
// window's process is, else by window class) and model text (Critical; a terminal of the
// container's desktop is only High, and only for typing into it), a sensitive context,
// typed card numbers or PINs, typing into a window of the host's display that cannot be named
// while terminals are blocked, a window outside the allowed apps (High), risky key combinations
// (Medium), else Low.
RiskAssessment assess_risk(const ActionContext& context, const RiskPolicy& policy);

// Whether the process holds a pseudo-terminal's master side (/proc/<pid>/fd → /dev/ptmx or
// /dev/pts/ptmx); none when its descriptors cannot be read.
std::optional<bool> process_holds_terminal_master(long pid);

// The whole message, trimmed and lower-cased, is one of the stop phrases (English, Chinese,
// Japanese); a sentence that merely contains one is not.
bool is_emergency_stop(std::string_view message);

}  // namespace vellomar::gateway::prompt
