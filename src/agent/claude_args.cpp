#include "agent/claude_args.hpp"

#include "core/utf8.hpp"

#include <array>
#include <string>

namespace vellomar::agent {

namespace {

// Ask: the program's own mode, in which print mode refuses what would need a person's yes.
enum class Permissions { Skip, Auto, Ask };

struct RouteRow {
    ClaudeRoute route;
    std::string_view name;
    Permissions permissions;
    bool allowed_tools;   // --allowedTools ALLOWED_TOOLS
    bool no_tools;        // --tools "": a question, not a task
    std::string_view max_turns;
    std::string_view effort;  // empty: the program's own
    bool exclude_dynamic;     // --exclude-dynamic-system-prompt-sections
    bool resumable;           // may --resume; otherwise --no-session-persistence
    bool mcp;                 // --mcp-config with --strict-mcp-config
    bool bare;                // may run --bare
    // Without a prompt file of its own, --system-prompt "" in place of the program's default
    // agent prompt (thousands of tokens a question needs none of).
    bool own_system_prompt;
};

// The dispatcher and the terminal chat run without --dangerously-skip-permissions, which the
// program refuses as root; the reply routes need it, as no one is there to answer a prompt.
constexpr std::array<RouteRow, 6> ROUTES = {{
    {ClaudeRoute::ChatReply, "chat_reply", Permissions::Skip, false, false, "50", "", true, true, true, false, false},
    {ClaudeRoute::Dispatcher, "dispatcher", Permissions::Auto, true, false, "50", "", false, false, false, true, false},
    {ClaudeRoute::TerminalChat, "terminal_chat", Permissions::Auto, false, false, "50", "", false, false, false, false, false},
    {ClaudeRoute::Lightweight, "lightweight", Permissions::Skip, false, true, "1", "medium", false, false, false, false, true},
    // The internal jobs' question: text in, text out; no tools, so nothing to skip permissions for.
    {ClaudeRoute::Evolution, "evolution", Permissions::Ask, false, true, "1", "", true, false, false, false, true},
    // The proactive check: the agent's own turn limit and MCP servers, the program's model.
    {ClaudeRoute::Proactive, "proactive", Permissions::Ask, false, false, "50", "", false, false, true, false, false},
}};

const RouteRow& row_of(ClaudeRoute route) {
    for (const auto& row : ROUTES)
        if (row.route == route) return row;
    return ROUTES.front();
}

std::string path_text(const std::filesystem::path& p) { return core::utf8_lossy(p.native()); }

}  // namespace

std::string_view route_name(ClaudeRoute route) { return row_of(route).name; }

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
    if (row.resumable && request.resume_session) {
        add({"--resume"});
        args.push_back(*request.resume_session);
    } else {
        add({"--no-session-persistence"});
    }
    if (!row.effort.empty()) add({"--effort", row.effort});
    if (row.exclude_dynamic) add({"--exclude-dynamic-system-prompt-sections"});
    add({"-p"});
    if (!request.model.empty()) {
        add({"--model"});
        args.push_back(request.model);
    }
    add({"--output-format", "stream-json", "--verbose"});
    if (row.permissions == Permissions::Skip) add({"--dangerously-skip-permissions"});
    else if (row.permissions == Permissions::Auto) add({"--permission-mode", "auto"});
    if (row.allowed_tools) add({"--allowedTools", ALLOWED_TOOLS});
    if (row.no_tools) add({"--tools", ""});
    if (request.max_turns) {
        add({"--max-turns"});
        args.push_back(std::to_string(*request.max_turns));
    } else {
        add({"--max-turns", row.max_turns});
    }
    if (!row.no_tools && request.caps)
        if (auto denied = disallowed_tools_arg(*request.caps); !denied.empty()) {
            add({"--disallowedTools"});
            args.push_back(std::move(denied));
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
