#include "cli/commands/doctor.hpp"

#include "cli/home.hpp"
#include "core/claude_locate.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>

namespace vellomar::cli::commands {

using core::CheckResult;
using core::CheckStatus;

CommandResult doctor(const Cli&) {
    const auto home = vellomar_home();
    std::fputs(("Vellomar Doctor\n" + std::string(40, '=') + "\n").c_str(), stdout);
    std::fflush(stdout);
    const std::vector<CheckResult> checks = cli_doctor::doctor_checks(home);
    std::string out;
    for (const auto& check : checks) out += core::format_check(check) + "\n";
    // The Claude Code check says where the program is (or how to install it); this says why that
    // one, and how to use another.
    if (const auto claude = core::which_claude()) out += fmt::format("\n{}\n", core::claude_choice_note(claude));
    const auto count = [&](CheckStatus status) {
        return std::count_if(checks.begin(), checks.end(), [&](const CheckResult& c) { return c.status == status; });
    };
    const auto failed = count(CheckStatus::Fail);
    out += fmt::format("\n{}\n", cli_doctor::doctor_closing(checks, true));
    std::fputs(out.c_str(), stdout);
    // Scripts and service checks go by the exit status: a failed check must not read as success.
    if (failed > 0) return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
    return {};
}

}  // namespace vellomar::cli::commands
