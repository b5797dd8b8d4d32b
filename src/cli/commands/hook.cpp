/*
 * Runs the shared guard against the home folder and returns a nonzero exit code as a quiet error.
 */
#include "cli/commands/hook.hpp"

#include "cli/commands/hook_guard.hpp"
#include "cli/home.hpp"

namespace vellomar::cli::commands {

CommandResult hook_agent_file_guard(const Cli&) {
    if (const int code = run_agent_file_guard(vellomar_home()); code != 0)
        return std::unexpected(CommandError::exit_quietly(code));
    return {};
}

}  // namespace vellomar::cli::commands
