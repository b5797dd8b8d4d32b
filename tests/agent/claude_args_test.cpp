// Every route's `claude` argument list from the one table: permissions, tools, turn limit,
// session, MCP servers, prompt file and message, and what a route leaves out.
#include "agent/claude_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vellomar;
using agent::ClaudeRoute;
using Args = std::vector<std::string>;

namespace {

core::CapabilitiesConfig caps_of(bool computer_use, std::vector<std::string> denied) {
    core::CapabilitiesConfig caps;
    caps.computer_use = computer_use;
    caps.denied_tools = std::move(denied);
    return caps;
}

Args join(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ClaudeArgs, Table) {
    const Args stream = {"-p", "--model", "m", "--output-format", "stream-json", "--verbose"};
    const Args skip = {"--dangerously-skip-permissions"};
    const Args ask = {"--permission-mode", "auto"};
    const Args no_transcript = {"--no-session-persistence"};
    const Args turns = {"--max-turns", "50"};
    const Args exclude = {"--exclude-dynamic-system-prompt-sections"};
    const Args allowed = {"--allowedTools", std::string(agent::ALLOWED_TOOLS)};
    const Args prompt_file = {"--system-prompt-file", "/tmp/sp.md"};
    const Args mcp = {"--mcp-config", "/a/.mcp.json", "--strict-mcp-config"};
    const Args denied = {"--disallowedTools", "Bash,WebFetch"};

    agent::ClaudeArgsRequest plain{.model = "m"};
    // Everything a request can carry; each route takes only what its row allows.
    agent::ClaudeArgsRequest full{.model = "m", .caps = caps_of(false, {"WebFetch", "Bash", "Bash"}),
                                  .mcp_config = "/a/.mcp.json", .system_prompt_file = "/tmp/sp.md", .bare = true,
                                  .message = "--help me"};
    struct Case {
        ClaudeRoute route;
        const agent::ClaudeArgsRequest& request;
        Args want;
    };
    const Case cases[] = {
        {ClaudeRoute::ChatReply, plain, join({no_transcript, exclude, stream, skip, turns})},
        {ClaudeRoute::ChatReply, full,
         join({no_transcript, exclude, stream, skip, turns, denied, mcp, prompt_file, {"--", "--help me"}})},
        // An internal job's question: no tools and so no permissions to skip, one turn; nothing
        // resumes it and it reads no agent's MCP servers.
        {ClaudeRoute::Evolution, plain, join({no_transcript, exclude, stream, {"--tools", "", "--max-turns", "1"}, {"--system-prompt", ""}})},
        {ClaudeRoute::Evolution, full,
         join({no_transcript, exclude, stream, {"--tools", "", "--max-turns", "1"}, prompt_file, {"--", "--help me"}})},
        {ClaudeRoute::Dispatcher, plain, join({no_transcript, stream, ask, allowed, turns})},
        {ClaudeRoute::Dispatcher, full,
         join({{"--bare"}, no_transcript, stream, ask, allowed, turns, denied, prompt_file, {"--", "--help me"}})},
        {ClaudeRoute::TerminalChat, plain, join({no_transcript, stream, ask, turns})},
        {ClaudeRoute::TerminalChat, full, join({no_transcript, stream, ask, turns, denied, prompt_file, {"--", "--help me"}})},
        // A question with no tools at all: one turn, nothing to deny and so no permissions to skip
        // (the program refuses that flag as root), and without a prompt of its own none of the
        // program's default agent prompt either.
        {ClaudeRoute::Lightweight, plain,
         join({no_transcript, {"--effort", "medium"}, stream, {"--tools", "", "--max-turns", "1"}, {"--system-prompt", ""}})},
        {ClaudeRoute::Lightweight, full,
         join({no_transcript, {"--effort", "medium"}, stream, {"--tools", "", "--max-turns", "1"}, prompt_file,
               {"--", "--help me"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::claude_args(c.route, c.request), c.want) << agent::route_name(c.route);

    // The pooled session is the program's interactive interface (no print mode, no output
    // format, no turn limit, its transcript its own); the sandbox's run prints its plain answer.
    agent::ClaudeArgsRequest pooled{.model = "m", .max_turns = 7, .mcp_config = "/a/.mcp.json", .system_prompt_file = "/tmp/sp.md", .bare = true,
                                    .disallowed_tools = {"Bash"}};
    EXPECT_EQ(agent::claude_args(ClaudeRoute::PooledSession, pooled),
              join({{"--bare", "--model", "m", "--allowedTools", "mcp__vellomar", "--disallowedTools", "Bash"}, mcp, prompt_file}));
    agent::ClaudeArgsRequest boxed{.model = "m", .system_prompt_file = "/sandbox/system_prompt.md", .disallowed_tools = {"WebFetch", "Bash"},
                                   .message = "task"};
    EXPECT_EQ(agent::claude_args(ClaudeRoute::ContainerSandbox, boxed),
              (Args{"-p", "--model", "m", "--output-format", "text", "--dangerously-skip-permissions", "--disallowedTools", "WebFetch,Bash",
                    "--system-prompt-file",
                    "/sandbox/system_prompt.md", "--", "task"}))
        << "inside its container no one is there to answer a prompt";
    EXPECT_EQ(agent::route_name(ClaudeRoute::PooledSession), "pooled_session");

    // "computer" names no tool of the program (the MCP server's gate refuses its tools): never denied by name.
    agent::ClaudeArgsRequest computer{.model = "m", .caps = caps_of(false, {})};
    for (auto route : {ClaudeRoute::ChatReply, ClaudeRoute::Dispatcher, ClaudeRoute::TerminalChat}) {
        const auto args = agent::claude_args(route, computer);
        EXPECT_EQ(std::find(args.begin(), args.end(), "--disallowedTools"), args.end()) << agent::route_name(route);
    }
}

}  // namespace
