#include "fixture.hpp"

#include "core/subprocess.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vellomar::mcp::test {

Principal principal(std::string client_id, std::vector<Scope> scopes, bool external) {
    return Principal{std::move(client_id), Scopes(scopes.begin(), scopes.end()), core::now_utc(), external};
}

json McpFixture::call_params(const Principal& who, const json& params) {
    auto ns = resolve(who);
    EXPECT_TRUE(ns);
    json id = 1;
    return dispatcher.dispatch_tool_call(who, *ns, &id, &params);
}

json McpFixture::call(const Principal& who, std::string_view tool, json args) {
    return call_params(who, {{"name", tool}, {"arguments", std::move(args)}});
}

std::string McpFixture::text_of(const json& answer) {
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    if (!answer.contains("result")) return {};
    return answer["result"]["content"][0]["text"].get<std::string>();
}

Run run_vellomar(std::vector<std::string> args, std::string input, std::vector<std::pair<std::string, std::string>> env,
                 std::chrono::milliseconds limit) {
    auto command = core::command_for((vellomar::test::build_dir() / "src" / "cli" / "vellomar").string());
    command.args = std::move(args);
    for (auto name : {"VELLOMAR_LOG", "VELLOMAR_REDACTION", "VELLOMAR_VERSION", "NO_COLOR", "VELLOMAR_MCP_API_KEY",
                      "VELLOMAR_AGENT_ID", "VELLOMAR_SESSION_ID", "VELLOMAR_DELEGATION_SENDER"})
        command.remove_env(name);
    for (auto& [name, value] : env) command.set_env(name, value);
    command.input(std::move(input));
    command.time_limit(limit);
    auto result = core::run_process(command);
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    if (!result) return {};
    return {result->status.code.value_or(-1), result->stdout_text, result->stderr_text};
}

std::vector<ToolAnswer> stdio_session(const ToolCalls& calls, std::vector<std::pair<std::string, std::string>> env,
                                      std::string* err) {
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i)
        input += json{{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", "tools/call"},
                      {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                     .dump() + "\n";
    auto run = run_vellomar({"mcp-server"}, input, std::move(env));
    if (err) *err = run.err;
    std::vector<ToolAnswer> out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto j = json::parse(line);
        if (!j.contains("result")) {
            out.push_back({j.dump(), true});
            continue;
        }
        out.push_back({j["result"]["content"][0]["text"], j["result"].value("isError", false)});
    }
    EXPECT_EQ(out.size(), calls.size()) << run.out << run.err;
    out.resize(calls.size());
    return out;
}

}  // namespace vellomar::mcp::test
