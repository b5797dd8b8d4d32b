/*
 * Prints the result of one re-forward and turns it into an exit status. The command blocks until
 * the dispatcher has finished, then branches on the outcome's kind: a forwarded message or a dry
 * run is described on stdout and succeeds, while a failed send or an error is explained on stderr
 * and ends in EXIT_FAILED.
 */
#include "cli/commands/reforward.hpp"

#include "cli/home.hpp"
#include "cli/runtime.hpp"
#include "core/runtime.hpp"
#include "gateway/dispatch/delegation_forward.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace vellomar::cli::commands {

namespace {

using gateway::dispatch::ReforwardOutcome;

void print_forwarded(const std::string& id, const ReforwardOutcome& o) {
    fmt::print("\u2713 Forwarded message {}\n  channel:    {}\n  channel_id: {}\n", id, o.target.channel_type,
               o.target.channel_id);
    // The thread line appears only when the target has a thread; thread_id may be empty, so it is
    // tested before it is dereferenced.
    if (o.target.thread_id) fmt::print("  thread_id:  {}\n", *o.target.thread_id);
    fmt::print("\nCheck the originating channel \u2014 the reply should be visible now.\n");
}

void print_dry_run(const std::string& id, const ReforwardOutcome& o) {
    fmt::print("[dry-run] Would re-forward message {}\n  channel:       {}\n  channel_id:    {}\n", id,
               o.target.channel_type, o.target.channel_id);
    if (o.target.thread_id) fmt::print("  thread_id:     {}\n", *o.target.thread_id);
    // A missing callback row does not rule out a real run, which builds one from reply_channel, so
    // both cases are reported as something that can go ahead.
    fmt::print("  callback row:  {}\n\nRun without --dry-run to actually forward.\n",
               o.callback_exists ? "present (will be consumed on actual run)"
                                 : "missing (will be synthesized from reply_channel)");
}

constexpr std::string_view FAILED_TEXT =
    "\u2717 Re-forward attempted but failed \u2014 callback re-inserted for retry.\n"
    "  Check the gateway log for the underlying API error:\n"
    "    tail -30 ~/.vellomar/logs/gateway.log.* | grep -i 'forward\\|401\\|unauthorized'\n"
    "\n"
    "  Common causes:\n"
    "    - The gateway is using a stale bot token; verify agents/<root>/agent.toml\n"
    "    - The Discord thread was archived/deleted\n"
    "    - Per-channel rate limits \u2014 wait and retry\n";

}  // namespace

CommandResult reforward(const Cli& cli) {
    const auto& a = std::get<cli::commands::Reforward>(cli.command);
    const auto outcome =
        runtime().block_on(gateway::dispatch::reforward_message(vellomar_home(), a.message_id, a.dry_run));
    switch (outcome.kind) {
        case ReforwardOutcome::Kind::Forwarded:
            print_forwarded(a.message_id, outcome);
            return {};
        case ReforwardOutcome::Kind::DryRun:
            print_dry_run(a.message_id, outcome);
            return {};
        case ReforwardOutcome::Kind::Failed:
            std::fwrite(FAILED_TEXT.data(), 1, FAILED_TEXT.size(), stderr);
            break;
        case ReforwardOutcome::Kind::Error:
            fmt::print(stderr, "\u2717 {}\n", outcome.error);
            break;
    }
    std::fflush(stdout);
    // Both failing kinds break out of the switch to here with their message already on stderr, so
    // the returned error has to carry just the exit status.
    return std::unexpected(CommandError::exit_quietly(EXIT_FAILED));
}

}  // namespace vellomar::cli::commands
