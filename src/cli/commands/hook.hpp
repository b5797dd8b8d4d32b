// `vellomar hook agent-file-guard`: the PreToolUse hook `claude` runs before an agent's tool
// call. Reads the hook envelope on standard input; exit 2 with a reason blocks the call, and
// anything it cannot read is allowed.
#pragma once

#include "cli/cli.hpp"
#include "cli/command_result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::cli::commands {

struct HookVerdict {
    int exit_code = 0;        // 0 allows, 2 blocks
    std::string stderr_text;  // with its line break, or empty
};

// Judges one envelope against the agent file guard under `home`.
HookVerdict judge_hook_envelope(std::string_view envelope, const std::filesystem::path& home);

CommandResult hook_agent_file_guard(const Cli& cli);

}  // namespace vellomar::cli::commands
