// A dispatcher over a temporary home and the calls the MCP tests make through it, plus a runner
// for the built program.
#pragma once

#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vellomar::mcp::test {

using nlohmann::json;

Principal principal(std::string client_id, std::vector<Scope> scopes, bool external = false);

class McpFixture {
public:
    explicit McpFixture(std::uint64_t daily_limit = DailyQuota::DEFAULT_LIMIT)
        : dispatcher(home.path(), "main", daily_limit, 1.0, [this] { return now; }) {}

    // The whole JSON-RPC answer of one tools/call with id 1.
    json call(const Principal& who, std::string_view tool, json args = json::object());
    json call_params(const Principal& who, const json& params);
    // The tool result's text, failing the test when the answer is not a success.
    std::string text_of(const json& answer);

    vellomar::test::TempHome home;
    // The rate limits' clock: it stands still unless a test moves it.
    core::MonoTime now = std::chrono::steady_clock::now();
    McpDispatcher dispatcher;
    Principal local = default_principal();
};

struct Run {
    int code = -1;
    std::string out;
    std::string err;
};
// Runs the built vellomar with the arguments and standard input; variables that would change the
// outcome are cleared unless given in `env`.
// After `limit` the program is killed (SIGKILL to its process group).
Run run_vellomar(std::vector<std::string> args, std::string input = {},
                 std::vector<std::pair<std::string, std::string>> env = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// One answer of a stdio session: the tool result's text and error flag, or a JSON-RPC error's
// whole line flagged as an error.
struct ToolAnswer {
    std::string text;
    bool is_error = false;
};
using ToolCalls = std::vector<std::pair<std::string, json>>;
// One `vellomar mcp-server` session over stdio: the calls in order (ids from 1), their answers in
// order; `err` receives the server's standard error.
std::vector<ToolAnswer> stdio_session(const ToolCalls& calls, std::vector<std::pair<std::string, std::string>> env = {},
                                      std::string* err = nullptr);

}  // namespace vellomar::mcp::test
