// A task created through `vellomar mcp-server` reaches a running gateway through events.db and
// fires the operator's rule there.
#include "core/subprocess.hpp"
#include "stores/autopilot_store.hpp"
#include "stores/task_store.hpp"
#include "gateway_assembly/gateway_process.hpp"

namespace {

using namespace gatest;
using vellomar::test::TempHome;

TEST(AutopilotProcess, ATaskCreatedByAnAgentFiresARuleInTheGateway) {
    TempHome home;
    const auto port = free_port();
    {
        auto rules = vellomar::stores::AutopilotStore::open(home.path()).value();
        ASSERT_TRUE(rules->insert_rule({"r1", "review new tasks", true, "task_created", "{}",
                                        R"({"type":"delegate","target_agent":"qa","prompt":"Review {task.title}"})",
                                        "2026-01-01T00:00:00+00:00", std::nullopt, 0}));
    }
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    // The poller starts from the newest event it finds, after the start is ready: a task made
    // before it looked would be taken for an old one (seen on a busy machine).
    ASSERT_TRUE(logged(gw, "events.db poll task started")) << gw.err();

    auto command = vellomar::core::command_for(vellomar_bin().string());
    command.args = {"mcp-server"};
    command.set_env("VELLOMAR_HOME", home.path().string());
    command.set_env("VELLOMAR_AGENT_ID", "main");
    command.input(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tasks_create","arguments":{"title":"Fix login"}}})"
                  "\n");
    command.time_limit(std::chrono::seconds(60));
    auto mcp = vellomar::core::run_process(command);
    ASSERT_TRUE(mcp);
    ASSERT_NE(mcp->stdout_text.find("Fix login"), std::string::npos) << mcp->stdout_text << mcp->stderr_text;

    auto rules = vellomar::stores::AutopilotStore::open(home.path()).value();
    auto tasks = vellomar::stores::TaskStore::open(home.path()).value();
    std::vector<vellomar::stores::AutopilotHistoryRow> history;
    // Another process's row is found within the poller's backed-off pause (up to 30 s idle).
    for (int i = 0; i < 1200 && history.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        history = rules->list_history("r1", 10).value();
    }
    ASSERT_EQ(history.size(), 1u) << gw.err();
    EXPECT_EQ(history[0].result, "success");
    EXPECT_EQ(history[0].details, "Triggered by task_created");
    // The history row is written before the feed entry: wait for the entry too.
    auto feed = tasks->list_activity("autopilot", "autopilot_triggered", 10, 0).value();
    for (int i = 0; i < 100 && feed.activities.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed = tasks->list_activity("autopilot", "autopilot_triggered", 10, 0).value();
    }
    ASSERT_EQ(feed.activities.size(), 1u);
    EXPECT_EQ(feed.activities[0].summary, "Autopilot rule 'review new tasks' fired on task_created");

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

}  // namespace
