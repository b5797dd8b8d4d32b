// Is the `claude` program already logged in on this machine, and on which plan? Onboarding asks,
// to skip the API-key question and to say which login it found. It only reads: it never logs in,
// writes or prints anything.
#pragma once

#include "agent/account_rotator.hpp"

#include <optional>
#include <string>

namespace vellomar::cli {

struct ClaudeAuth {
    bool logged_in = false;
    std::optional<std::string> plan;  // always absent when not logged in

    friend bool operator==(const ClaudeAuth&, const ClaudeAuth&) = default;
};

// `claude auth status --json` first (bounded by the probe's time limit), then the credentials
// file <user home>/.claude/.credentials.json. Never fails: every miss leads to the next source.
ClaudeAuth detect_claude_auth(const agent::ClaudeLocator& locate = {});

}  // namespace vellomar::cli
