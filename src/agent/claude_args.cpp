#include "agent/claude_args.hpp"

#include "core/utf8.hpp"

#include <array>
#include <string>

namespace vellomar::agent {

namespace {

// Ask: the program's own mode, in which print mode refuses what would need a person's yes.
enum class Permissions { Skip, Auto, Ask };
// Print: "-p" with stream-json; Text: "-p" with the plain answer (the sandbox reads the
// container's output); Interactive: the program's terminal interface.
enum class Output { StreamJson, Text, Interactive };
// Fresh: --no-session-persistence, no transcript left behind (nothing resumes a print run: each
// carries its conversation in its prompt); Program: the program's own (a session that lives on,
// or a container that goes).
enum class Session { Fresh, Program };

struct RouteRow {
    ClaudeRoute route;
    std::string_view name;
    Output output;
    Permissions permissions;
    std::string_view allowed_tools;  // --allowedTools; empty: none
    bool no_tools;                   // --tools "": a question, not a task
    std::string_view max_turns;      // empty: no limit of the row (the request may still give one)
    std::string_view effort;         // empty: the program's own
    bool exclude_dynamic;            // --exclude-dynamic-system-prompt-sections
    Session session;
    bool mcp;   // --mcp-config with --strict-mcp-config
    bool bare;  // may run --bare
    // Without a prompt file of its own, --system-prompt "" in place of the program's default
    // agent prompt (thousands of tokens a question needs none of).
    bool own_system_prompt;
    RouteChild child;
    RunReading reading{};
};

// The child's room, thinking and key fallback of each kind of route.
constexpr RouteChild AGENT_RUN{RouteRoom::Given, true, false};
constexpr RouteChild REPLY_RUN{RouteRoom::Given, true, true};
// A question in a room of its own: no folder's CLAUDE.md is read into it, and it needs no thinking.
constexpr RouteChild QUESTION{RouteRoom::Scratch, false, true};
// A session lives in a terminal nobody looks at: a title for it is paid for and never read.
constexpr RouteChild POOLED_RUN{RouteRoom::Given, true, false, false};

// The dispatcher and the terminal chat run without --dangerously-skip-permissions, which the
// program refuses as root; the chat reply needs it, as no one is there to answer a prompt. A run
// with no tools has nothing to skip.
constexpr std::array<RouteRow, CLAUDE_ROUTE_COUNT> ROUTES = {{
    {ClaudeRoute::ChatReply, "chat_reply", Output::StreamJson, Permissions::Skip, "", false, "50", "", true, Session::Fresh, true, false, false,
     REPLY_RUN},
    {ClaudeRoute::Dispatcher, "dispatcher", Output::StreamJson, Permissions::Auto, ALLOWED_TOOLS, false, "50", "", false, Session::Fresh, false, true,
     false, AGENT_RUN, {.partial_answers = false}},
    {ClaudeRoute::TerminalChat, "terminal_chat", Output::StreamJson, Permissions::Auto, "", false, "50", "", false, Session::Fresh, false, false,
     false, AGENT_RUN},
    // The background questions of a reply (key facts, pinned instructions, compression).
    {ClaudeRoute::Lightweight, "lightweight", Output::StreamJson, Permissions::Ask, "", true, "1", "medium", false, Session::Fresh, false, false,
     true, QUESTION, {.verbatim = true}},
    // The internal jobs' question: text in, text out.
    {ClaudeRoute::Evolution, "evolution", Output::StreamJson, Permissions::Ask, "", true, "1", "", true, Session::Fresh, false, false, true,
     QUESTION, {.partial_answers = false}},
    // The proactive check: the agent's own turn limit and MCP servers.
    {ClaudeRoute::Proactive, "proactive", Output::StreamJson, Permissions::Ask, "", false, "50", "", false, Session::Fresh, true, false, false,
     REPLY_RUN, {.partial_answers = false}},
    // A pooled session lives across turns: its transcript is the conversation it resumes.
    {ClaudeRoute::PooledSession, "pooled_session", Output::Interactive, Permissions::Ask, POOLED_ALLOWED_TOOLS, false, "", "", false,
     Session::Program, true, true, false, POOLED_RUN},
    // The sandbox's container is its only permission boundary and goes with the run.
    {ClaudeRoute::ContainerSandbox, "container_sandbox", Output::Text, Permissions::Skip, "", false, "", "", false, Session::Program, true,
     false, false, AGENT_RUN},
}};

// Every route has its row, at its own place: the table has as many rows as the list has routes
// (a missing row is a value-initialised one, with no name), each at its enumerator's index.
constexpr bool rows_in_route_order() {
    for (std::size_t i = 0; i < ROUTES.size(); ++i)
        if (static_cast<std::size_t>(ROUTES[i].route) != i || ROUTES[i].name.empty()) return false;
    return true;
}
static_assert(rows_in_route_order(), "one row per ClaudeRoute, in the enum's order");

constexpr const RouteRow& row_of(ClaudeRoute route) { return ROUTES[static_cast<std::size_t>(route)]; }

std::string path_text(const std::filesystem::path& p) { return core::utf8_lossy(p.native()); }

}  // namespace

std::string_view route_name(ClaudeRoute route) { return row_of(route).name; }

RouteChild route_child(ClaudeRoute route) { return row_of(route).child; }

RunReading run_reading(ClaudeRoute route) { return row_of(route).reading; }

std::string disallowed_tools_arg(const core::CapabilitiesConfig& caps) {
    std::string joined;
    for (const auto& tool : caps.denied_program_tools()) joined += (joined.empty() ? "" : ",") + tool;
    return joined;
}

std::vector<std::string> claude_args(ClaudeRoute route, const ClaudeArgsRequest& request) {
    const auto& row = row_of(route);
    std::vector<std::string> args;
    auto add = [&args](std::initializer_list<std::string_view> more) {
        for (auto a : more) args.emplace_back(a);
    };
    if (row.bare && request.bare) add({"--bare"});
    if (row.session == Session::Fresh) add({"--no-session-persistence"});
    if (!row.effort.empty()) add({"--effort", row.effort});
    if (row.exclude_dynamic) add({"--exclude-dynamic-system-prompt-sections"});
    if (row.output != Output::Interactive) add({"-p"});
    if (!request.model.empty()) {
        add({"--model"});
        args.push_back(request.model);
    }
    if (row.output == Output::StreamJson) add({"--output-format", "stream-json", "--verbose"});
    else if (row.output == Output::Text) add({"--output-format", "text"});
    if (row.permissions == Permissions::Skip) add({"--dangerously-skip-permissions"});
    else if (row.permissions == Permissions::Auto) add({"--permission-mode", "auto"});
    if (!row.allowed_tools.empty()) add({"--allowedTools", row.allowed_tools});
    if (row.no_tools) add({"--tools", ""});
    if (request.max_turns && row.output != Output::Interactive) {
        add({"--max-turns"});
        args.push_back(std::to_string(*request.max_turns));
    } else if (!row.max_turns.empty()) {
        add({"--max-turns", row.max_turns});
    }
    if (!row.no_tools) {
        std::string denied = request.caps ? disallowed_tools_arg(*request.caps) : std::string();
        for (const auto& tool : request.disallowed_tools) denied += (denied.empty() ? "" : ",") + tool;
        if (!denied.empty()) {
            add({"--disallowedTools"});
            args.push_back(std::move(denied));
        }
    }
    if (row.mcp && request.mcp_config) {
        add({"--mcp-config"});
        args.push_back(path_text(*request.mcp_config));
        add({"--strict-mcp-config"});
    }
    if (request.system_prompt_file) {
        add({"--system-prompt-file"});
        args.push_back(path_text(*request.system_prompt_file));
    } else if (row.own_system_prompt) {
        add({"--system-prompt", ""});
    }
    if (request.message) {
        add({"--"});
        args.push_back(*request.message);
    }
    return args;
}

}  // namespace vellomar::agent
