/*
 * Lists or settles the expired observation windows of a home and returns the result as text, which
 * the command then prints. Both modes use the same finalizer and the same optional agent filter;
 * the dry run returns before tick is reached.
 */
#include "cli/commands/evolution_finalize.hpp"

#include "cli/home.hpp"
#include "gateway/gvu/finalizer.hpp"
#include "security/config_crypto.hpp"

#include <fmt/core.h>

namespace vellomar::cli::commands {

std::string evolution_finalize_output(const std::filesystem::path& home, const std::optional<std::string>& agent, bool dry_run) {
    namespace gvu = gateway::gvu;
    const auto finalizer = gvu::ObservationFinalizer::for_home(home, security::load_keyfile_public(home));
    std::optional<std::string_view> only;
    // A view of the caller's string, not a copy: agent must outlive every use of it below.
    if (agent) only = *agent;
    std::string out;
    if (dry_run) {
        // Counted without the filter, so the heading can tell what was left out: 2 of 5 windows
        // gives "Found 2 expired observation(s) (filtered from 5)". When the filter removes
        // nothing, the note is dropped.
        const auto total = finalizer.expired().size();
        const auto kept = finalizer.expired(only);
        out += fmt::format("Found {} expired observation(s){}\n", kept.size(),
                           kept.size() != total ? fmt::format(" (filtered from {})", total) : std::string());
        for (const auto& v : kept)
            out += fmt::format("  agent={} version={} applied={} observation_end={} pre_err={:.3f} pre_pos={:.2f}\n", v.agent_id,
                               v.version_id, core::to_rfc3339(v.applied_at), core::to_rfc3339(v.observation_end),
                               v.pre_metrics.avg_prediction_error, v.pre_metrics.positive_feedback_ratio);
        out += "(dry run — no changes written)\n";
        return out;
    }
    const auto report = finalizer.tick(only);
    // With an agent given and only another agent's window expired, the output is empty. Without a
    // filter, an empty report gives the message.
    if (report.empty()) {
        // Other agents' windows, left for the gateway, are still there to be reported on.
        if (!agent || finalizer.expired().empty()) out += "No expired observations.\n";
        return out;
    }
    for (const auto& d : report) out += gvu::format_decision(d);
    return out;
}

CommandResult evolution_finalize(const Cli& cli) {
    const auto& evolution = std::get<cli::commands::Evolution>(cli.command);
    const auto& finalize = std::get<evolution_commands::Finalize>(evolution.command);
    // The text goes in as an argument, so braces in it are not taken for format fields.
    fmt::print("{}", evolution_finalize_output(vellomar_home(), finalize.agent, finalize.dry_run));
    std::fflush(stdout);
    return {};
}

}  // namespace vellomar::cli::commands
