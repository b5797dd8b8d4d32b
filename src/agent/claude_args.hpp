// The one builder of a `claude` argument list. Every route that runs the program is a row of one
// table (print or interactive, its output, permissions, tools, turn limit, whether it leaves a
// transcript, whether it reads the agent's MCP servers): the print routes, the pooled interactive session and
// the container sandbox's run; what varies within a route (model, session, denied tools, files,
// message) is the request.
#pragma once

#include "core/agent_config/capabilities_config.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

// The routes, listed once: the enum and the count of the table's rows are both made from this
// list, so a route added anywhere in it needs its row (claude_args.cpp checks each at compile time).
#define VELLOMAR_CLAUDE_ROUTES(X) \
    X(ChatReply) X(Dispatcher) X(TerminalChat) X(Lightweight) X(Evolution) X(Proactive) X(PooledSession) X(ContainerSandbox)

#define VELLOMAR_CLAUDE_ROUTE_ENUMERATOR(route) route,
enum class ClaudeRoute { VELLOMAR_CLAUDE_ROUTES(VELLOMAR_CLAUDE_ROUTE_ENUMERATOR) };
#undef VELLOMAR_CLAUDE_ROUTE_ENUMERATOR
#define VELLOMAR_CLAUDE_ROUTE_ONE(route) +1
inline constexpr std::size_t CLAUDE_ROUTE_COUNT = 0 VELLOMAR_CLAUDE_ROUTES(VELLOMAR_CLAUDE_ROUTE_ONE);
#undef VELLOMAR_CLAUDE_ROUTE_ONE

// The name a run of the route is booked under in the ledger ("chat_reply", "dispatcher", ...).
std::string_view route_name(ClaudeRoute route);

// Where a route's run works: the folder its caller gives (the agent's, a worktree, its own), or an
// empty scratch folder made for the run (a question that must not read any folder's CLAUDE.md).
enum class RouteRoom { Given, Scratch };

// What a route's child gets besides its arguments (agent/claude_command.hpp makes it).
struct RouteChild {
    RouteRoom room = RouteRoom::Given;
    // Off: MAX_THINKING_TOKENS=0, for a question that needs no thinking (it is paid as output).
    bool thinking = true;
    // Without an account the installation's API key, rather than the gateway's own environment.
    bool installation_key = false;
    // Off: the title the interactive program asks the model for after every turn, a request the
    // account pays for that no transcript records and nobody here reads.
    bool session_titles = true;
    // On: a run in an agent's folder has the agent's file guard installed first (and nothing in
    // the settings the program reads switching it off), or it does not run.
    bool file_guard = false;
};
RouteChild route_child(ClaudeRoute route);

// How a route reads its finished print-mode run (agent/finished_run.hpp).
struct RunReading {
    // A chat answers with what it has when the time limit cuts it, and its errors carry the
    // stream's diagnostics; a turn that answers only when finished counts what it got, in the
    // turn runner's words ("…partial output: 0 chars)", "Empty response from claude CLI").
    bool partial_answers = true;
    // The answer as the program wrote it (untrimmed), given even by a run that exited non-zero,
    // its failures worded as the lightweight call's own ("claude CLI exited with …", "Empty
    // response from lightweight CLI call") and standard error never added to them.
    bool verbatim = false;
};
RunReading run_reading(ClaudeRoute route);

// What a dispatched turn may use without asking.
inline constexpr std::string_view ALLOWED_TOOLS = "mcp__vellomar__*,WebSearch,WebFetch,Read,Write,Edit,Glob,Grep,Bash,TodoWrite";
// What a pooled session may use without asking: Vellomar's own tools, as nobody is there to
// answer the program's prompt.
inline constexpr std::string_view POOLED_ALLOWED_TOOLS = "mcp__vellomar";

struct ClaudeArgsRequest {
    // Empty: the program's own model.
    std::string model;
    // The agent's own turn limit, in place of the row's.
    std::optional<std::uint32_t> max_turns;
    // Its denied tools go to --disallowedTools on a route with tools.
    std::optional<core::CapabilitiesConfig> caps;
    // The agent's MCP servers, on a route that reads them.
    std::optional<std::filesystem::path> mcp_config;
    std::optional<std::filesystem::path> system_prompt_file;
    // --bare, on a route that allows it (API-key accounts only).
    bool bare = false;
    // Denied tools by name, beside (or without) the agent's capabilities: the pooled session's
    // key and the sandbox's spec carry them as a list.
    std::vector<std::string> disallowed_tools;
    // Given, it is the last argument, after "--", where it can never be read as an option; only
    // for a text of our own, as every local user reads a command line. Otherwise the prompt goes
    // to standard input.
    std::optional<std::string> message;
};

// The argument list after the program name. "-p" takes no value. The interactive row (the pooled
// session) has no "-p", no output format and no turn limit.
std::vector<std::string> claude_args(ClaudeRoute route, const ClaudeArgsRequest& request);

// The denied tools joined by commas; empty when none are.
std::string disallowed_tools_arg(const core::CapabilitiesConfig& caps);

}  // namespace vellomar::agent
