/*
 * Turns a parsed command line into one function call: the command's path, such as "agent list", is
 * looked up in a constant table, and the function found there gets the whole Cli. Some paths share
 * a function, as the six service paths do, so there only cli.command still tells which one was
 * asked for. The wizard takes a home instead of a Cli, so a captureless lambda, which converts to
 * the plain function pointer of Handler, stands in its row. Lookup and call keep no state.
 */
#include "cli/dispatch.hpp"

#include "cli/commands/acp_server.hpp"
#include "cli/commands/agent_create.hpp"
#include "cli/commands/agent_inspect.hpp"
#include "cli/commands/agent_interactive.hpp"
#include "cli/commands/agent_list.hpp"
#include "cli/commands/agent_status.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/evolution_finalize.hpp"
#include "cli/commands/gateway_start.hpp"
#include "cli/commands/hook.hpp"
#include "cli/commands/lifecycle_flush.hpp"
#include "cli/commands/mcp.hpp"
#include "cli/commands/migrate.hpp"
#include "cli/commands/onboard.hpp"
#include "cli/commands/container.hpp"
#include "cli/commands/redteam.hpp"
#include "cli/commands/reforward.hpp"
#include "cli/commands/rl.hpp"
#include "cli/commands/service.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/version.hpp"
#include "cli/commands/weekly_report.hpp"
#include "cli/commands/wizard.hpp"
#include "cli/home.hpp"

#include <fmt/core.h>
#include <utility>

namespace vellomar::cli {

namespace {

// One line per command path, in the order of the top-level help. `agent` alone is the
// interactive session.
constexpr std::pair<std::string_view, Handler> HANDLERS[] = {
    {"onboard", commands::onboard},
    {"run", commands::run_server},
    {"agent", commands::agent_interactive},
    {"agent list", commands::agent_list},
    {"agent create", commands::agent_create},
    {"agent inspect", commands::agent_inspect},
    {"agent pause", commands::agent_pause},
    {"agent resume", commands::agent_resume},
    {"agent run", commands::agent_interactive},
    {"gateway", commands::run_server},
    {"status", commands::status},
    {"doctor", commands::doctor},
    {"service install", commands::service},
    {"service start", commands::service},
    {"service stop", commands::service},
    {"service status", commands::service},
    {"service logs", commands::service},
    {"service uninstall", commands::service},
    {"migrate", commands::migrate},
    {"mcp-server", commands::mcp_server},
    {"mcp issue-refresh-token", commands::mcp_issue_refresh_token},
    {"mcp revoke-token", commands::mcp_revoke_token},
    {"mcp list-tokens", commands::mcp_list_tokens},
    {"wizard", [](const Cli&) { return commands::wizard(vellomar_home()); }},
    {"test", commands::test_agent},
    {"reforward", commands::reforward},
    {"update", commands::update},
    {"rl export", commands::rl_export},
    {"rl stats", commands::rl_stats},
    {"rl reward", commands::rl_reward},
    {"evolution finalize", commands::evolution_finalize},
    {"lifecycle flush", commands::lifecycle_flush},
    {"acp-server", commands::acp_server},
    {"http-server", commands::http_server},
    {"hook agent-file-guard", commands::hook_agent_file_guard},
    {"container build-images", commands::container_build_images},
    {"weekly-report", commands::weekly_report_command},
    {"version", commands::version},
};

}  // namespace

// The match is exact and covers the full path: "agent list" never falls back to the row of
// "agent". The first equal row wins, so a second row with the same path would not be reached.
std::optional<Handler> handler_for(std::string_view command_path) {
    for (const auto& [path, handler] : HANDLERS)
        if (path == command_path) return handler;
    // Names that only group subcommands, such as "service" or "rl", have no row and end here.
    return std::nullopt;
}

// The routine's result goes back untouched; entry_point passes it to report() and makes the exit
// status from that.
CommandResult run(const Cli& cli) {
    auto path = command_path(cli.command);
    // The view refers to the local `path`, which lives until the end of this function, and the
    // handler returned is a plain function pointer that does not depend on it.
    auto handler = handler_for(path);
    // Every path the grammar can produce has a line; a missing one is a bug in this table.
    if (!handler) return std::unexpected(CommandError(fmt::format("command '{}' has no routine", path)));
    return (*handler)(cli);
}

}  // namespace vellomar::cli
