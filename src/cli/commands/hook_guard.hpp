// The agent file guard's hook, apart from the command line: judging one envelope, and the whole
// run over standard input. `vellomar hook agent-file-guard` and the thin `vellomar-hook`
// executable (which `claude` starts before every tool call, so it links only this) share it.
#pragma once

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

// Reads the envelope on standard input, writes the verdict's reason to standard error and returns
// the exit code: 0 allows the call, 2 blocks it.
int run_agent_file_guard(const std::filesystem::path& home);

}  // namespace vellomar::cli::commands
