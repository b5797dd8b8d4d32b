// The dispatcher's turn (a delegated message, a cron task) run by the gateway's runner with the
// real `claude`: its own route (`--permission-mode auto`, the prompt on standard input, the
// agent's folder and its MCP server), answering with what Vellomar's MCP tool returned.
#include "real_claude/real_claude.hpp"

#include "core/runtime.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vellomar::test::real {
namespace {

TEST(RealDispatcherTurn, AnswersWithWhatItsMcpToolReturned) {
    TempHome home;
    onboard(home.path());
    model_fake().when("[dispatch-mcp]", StreamScript::call("mcp__vellomar__list_agents", nlohmann::json::object(), "Dispatcher saw: {result}"));

    // The runner reads its environment as the gateway does: the program on PATH, the model's
    // variables, and this build's vellomar for the file guard.
    auto env = vellomar_env(home.path());
    env["VELLOMAR_BIN"] = vellomar_bin().string();
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));

    gateway::runner::RunnerContext runner;
    auto registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(home.path() / "agents"));
    ASSERT_TRUE(registry->registry.scan());
    core::Runtime rt{2};
    const auto answer = rt.block_on(gateway::runner::call_claude_for_agent_with_type(
        runner, home.path(), "nimo", "[dispatch-mcp] who is on the team?", registry, stores::RequestType::Dispatch));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->text.starts_with("Dispatcher saw: Found 1 agent(s)")) << answer->text;
    EXPECT_TRUE(answer->cost_usd) << "the program's own cost of the run reaches the turn's end";
    const auto seen = model_fake().requests_with("[dispatch-mcp]");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().header("x-api-key").value_or(""), "sk-ant-real-e2e");
}

}  // namespace
}  // namespace vellomar::test::real
