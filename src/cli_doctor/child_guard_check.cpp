/*
 * Warns when a gateway holds the home's lock but no child guard runs for it. The lock gives the
 * gateway's pid; if that is this very process its own guard state is asked, otherwise /proc is
 * searched for a guard whose parent is that pid. With no gateway, or with a guard, there is no
 * result.
 */
#include "cli_doctor/child_guard_check.hpp"

#include "core/home_lock.hpp"
#include "core/subprocess_guard.hpp"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vellomar::cli_doctor {

namespace {

// A guard runs for `owner`: a process of the guard's name whose parent it is.
bool guard_runs_for(long owner) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process can end between the listing and this read; its entry is skipped.
        if (!std::getline(in, stat)) continue;
        // The name stands in parentheses and may hold some itself, so the last one closes it. In
        // `812 (vellomar-guard) S 640` the state and parent start two bytes after it.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat.compare(open + 1, close - open - 1, "vellomar-guard") != 0) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long parent = 0;
        // A zombie keeps its entry and parent but no longer guards anything.
        if (rest >> state >> parent && parent == owner && state != 'Z') return true;
    }
    return false;
}

}  // namespace

std::optional<core::CheckResult> check_child_guard(const std::filesystem::path& home) {
    const auto gateway = core::home_lock_holder(home);
    if (!gateway) return std::nullopt;
    // Asked on the dashboard, the gateway knows its own guard.
    const bool guarded = gateway->pid == static_cast<long>(::getpid()) ? core::child_guard::containment() != "none"
                                                                       : guard_runs_for(gateway->pid);
    if (guarded) return std::nullopt;
    return core::CheckResult{std::string(CHILD_GUARD_CHECK), core::CheckStatus::Warn,
                             fmt::format("The gateway (pid {}) runs without a child guard: what its turns start may outlive it", gateway->pid)};
}

std::string child_guard_hint() {
    return "Restart the gateway; its log says why the guard could not start (or who ended it).";
}

}  // namespace vellomar::cli_doctor
