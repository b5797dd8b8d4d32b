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

// The child's room, thinking, key fallback and file guard of each kind of route.
constexpr RouteChild AGENT_RUN{.room = RouteRoom::Given, .thinking = true, .installation_key = false, .session_titles = true, .file_guard = true};
constexpr RouteChild REPLY_RUN{.room = RouteRoom::Given, .thinking = true, .installation_key = true, .session_titles = true, .file_guard = true};
// A question in a room of its own: no folder's CLAUDE.md is read into it, and it needs no thinking.
constexpr RouteChild QUESTION{.room = RouteRoom::Scratch, .thinking = false, .installation_key = true, .session_titles = true, .file_guard = false};
// The proactive check runs in the agent's folder without the file guard: it asks before it writes
// anything, and no one is there to say yes.
constexpr RouteChild PROACTIVE_RUN{.room = RouteRoom::Given, .thinking = true, .installation_key = true, .session_titles = true, .file_guard = false};
// A session lives in a terminal nobody looks at: a title for it is paid for and never read. Its
// guard is installed when the session starts, as it runs in the agent's folder.
constexpr RouteChild POOLED_RUN{.room = RouteRoom::Given, .thinking = true, .installation_key = false, .session_titles = false, .file_guard = true};
// The sandbox's container is its only boundary, and the run's folder is the container's.
constexpr RouteChild SANDBOX_RUN{.room = RouteRoom::Given, .thinking = true, .installation_key = false, .session_titles = true, .file_guard = false};

// The dispatcher and the terminal chat run without --dangerously-skip-permissions, which the
// program refuses as root; the chat reply needs it, as no one is there to answer a prompt. A run
// with no tools has nothing to skip.
constexpr std::array<RouteRow, CLAUDE_ROUTE_COUNT> ROUTES = {{
    {.route = ClaudeRoute::ChatReply, .name = "chat_reply", .output = Output::StreamJson, .permissions = Permissions::Skip,
     .allowed_tools = "", .no_tools = false, .max_turns = "50", .effort = "", .exclude_dynamic = true, .session = Session::Fresh,
     .mcp = true, .bare = false, .own_system_prompt = false, .child = REPLY_RUN},
    {.route = ClaudeRoute::Dispatcher, .name = "dispatcher", .output = Output::StreamJson, .permissions = Permissions::Auto,
     .allowed_tools = ALLOWED_TOOLS, .no_tools = false, .max_turns = "50", .effort = "", .exclude_dynamic = false,
     .session = Session::Fresh, .mcp = false, .bare = true, .own_system_prompt = false, .child = AGENT_RUN,
     .reading = {.partial_answers = false}},
    {.route = ClaudeRoute::TerminalChat, .name = "terminal_chat", .output = Output::StreamJson, .permissions = Permissions::Auto,
     .allowed_tools = "", .no_tools = false, .max_turns = "50", .effort = "", .exclude_dynamic = false, .session = Session::Fresh,
     .mcp = false, .bare = false, .own_system_prompt = false, .child = AGENT_RUN},
    // The background questions of a reply (key facts, pinned instructions, compression).
    {.route = ClaudeRoute::Lightweight, .name = "lightweight", .output = Output::StreamJson, .permissions = Permissions::Ask,
     .allowed_tools = "", .no_tools = true, .max_turns = "1", .effort = "medium", .exclude_dynamic = false, .session = Session::Fresh,
     .mcp = false, .bare = false, .own_system_prompt = true, .child = QUESTION,
     .reading = {.verbatim = true}},
    // The internal jobs' question: text in, text out.
    {.route = ClaudeRoute::Evolution, .name = "evolution", .output = Output::StreamJson, .permissions = Permissions::Ask,
     .allowed_tools = "", .no_tools = true, .max_turns = "1", .effort = "", .exclude_dynamic = true, .session = Session::Fresh,
     .mcp = false, .bare = false, .own_system_prompt = true, .child = QUESTION,
     .reading = {.partial_answers = false}},
    // The proactive check: the agent's own turn limit and MCP servers.
    {.route = ClaudeRoute::Proactive, .name = "proactive", .output = Output::StreamJson, .permissions = Permissions::Ask,
     .allowed_tools = "", .no_tools = false, .max_turns = "50", .effort = "", .exclude_dynamic = false, .session = Session::Fresh,
     .mcp = true, .bare = false, .own_system_prompt = false, .child = PROACTIVE_RUN,
     .reading = {.partial_answers = false}},
    // A pooled session lives across turns: its transcript is the conversation it resumes.
    {.route = ClaudeRoute::PooledSession, .name = "pooled_session", .output = Output::Interactive, .permissions = Permissions::Ask,
     .allowed_tools = POOLED_ALLOWED_TOOLS, .no_tools = false, .max_turns = "", .effort = "", .exclude_dynamic = false,
     .session = Session::Program, .mcp = true, .bare = true, .own_system_prompt = false, .child = POOLED_RUN},
    // The sandbox's container is its only permission boundary and goes with the run.
    {.route = ClaudeRoute::ContainerSandbox, .name = "container_sandbox", .output = Output::Text, .permissions = Permissions::Skip,
     .allowed_tools = "", .no_tools = false, .max_turns = "", .effort = "", .exclude_dynamic = false, .session = Session::Program,
     .mcp = true, .bare = false, .own_system_prompt = false, .child = SANDBOX_RUN},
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
