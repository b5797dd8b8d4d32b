// A task scheduled through `vellomar mcp-server` is picked up by a running gateway at its next
// tick, run through the fake `claude`, and its answer posted to the (fake) Telegram chat.
#include "core/subprocess.hpp"
#include "fakes/fake_http_server.hpp"
#include "agent/fixtures.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

// Schedules a task for `agent`, every minute, through `vellomar mcp-server` as the main agent.
void schedule(const TempHome& home, const std::string& agent, const std::string& name) {
    auto command = vellomar::core::command_for(vellomar_bin().string());
    command.args = {"mcp-server"};
    command.set_env("VELLOMAR_HOME", home.path().string());
    command.set_env("VELLOMAR_AGENT_ID", "nimo");
    command.input(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"schedule_task","arguments":)"
                              R"({{"cron":"* * * * *","task":"Say hello","name":"{}","agent_id":"{}",)"
                              R"("notify_channel":"telegram","notify_chat_id":"12345"}}}}}})"
                              "\n",
                              name, agent));
    command.time_limit(std::chrono::seconds(60));
    auto mcp = vellomar::core::run_process(command);
    ASSERT_TRUE(mcp);
    ASSERT_EQ(mcp->stdout_text.find("\"isError\":true"), std::string::npos) << mcp->stdout_text << mcp->stderr_text;
}

// The MCP server does not signal the gateway: the task is found at the next 30-second tick.
std::vector<vellomar::test::SeenRequest> delivered(const vellomar::test::FakeHttpServer& telegram) {
    std::vector<vellomar::test::SeenRequest> seen;
    for (int i = 0; i < 1800 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = telegram.requests();
    }
    return seen;
}

Env cron_env(const TempHome& home, std::uint16_t port, const vellomar::test::FakeHttpServer& telegram) {
    const std::string path = (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return {{"VELLOMAR_PORT", std::to_string(port)},
            {"PATH", path},
            {"HOME", home.path().string()},
            {"VELLOMAR_TELEGRAM_API_BASE", telegram.base_url()},
            {"FAKE_CLAUDE_LOG", (home.path() / "claude.log").string()}};
}

// A gateway running the fake `claude`, whose runs' answers go to the Telegram fake.
class CronProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const auto port = free_port();
        gw = std::make_unique<Process>(home.path(), std::vector<std::string>{"gateway"}, cron_env(home, port, telegram));
        ASSERT_TRUE(healthy(*gw, port)) << gw->err();
        // Read when the answer is delivered, not at start: the gateway runs no Telegram bot here.
        std::ofstream(home.path() / "config.toml", std::ios::app) << "\n[channels]\ntelegram_bot_token = \"T0K\"\n";
    }
    TempHome home;
    vellomar::test::FakeHttpServer telegram;
    std::unique_ptr<Process> gw;
};

TEST_F(CronProcess, AScheduledTaskFiresInTheGatewayAndPostsItsAnswer) {

    schedule(home, "nimo", "hello");
    const auto seen = delivered(telegram);
    ASSERT_EQ(seen.size(), 1u) << gw->err();
    EXPECT_EQ(seen[0].path(), "/botT0K/sendMessage");
    EXPECT_NE(seen[0].body.find(R"("chat_id":"12345")"), std::string::npos) << seen[0].body;
    EXPECT_NE(seen[0].body.find("[hello] ok"), std::string::npos) << seen[0].body;
    // The answer's Markdown shows as formatting: Telegram HTML, not the legacy Markdown mode.
    EXPECT_NE(seen[0].body.find(R"("parse_mode":"HTML")"), std::string::npos) << seen[0].body;

    // The turn's `claude` holds nothing of the gateway: a child that outlives a crashed gateway
    // must not keep its port.
    const auto runs = slurp(home.path() / "claude.log");
    ASSERT_FALSE(runs.empty());
    std::istringstream lines(runs);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(nlohmann::json::parse(line)["fds"], nlohmann::json::array()) << line;

    gw->signal(SIGTERM);
    EXPECT_EQ(gw->wait(), 0) << gw->err();
    EXPECT_NE(gw->err().find("cron task completed"), std::string::npos) << gw->err();
}

// An agent made while the gateway runs (as the wizard or another process makes one) can be
// scheduled at once: its first run finds it, with no restart.
TEST_F(CronProcess, ATaskOfAnAgentMadeAfterTheStartRuns) {
    home.write("agents/scout/agent.toml", vellomar::test::agent_toml({.name = "scout"}));

    schedule(home, "scout", "scouting");
    const auto seen = delivered(telegram);
    ASSERT_EQ(seen.size(), 1u) << gw->err();
    EXPECT_NE(seen[0].body.find("[scouting] ok"), std::string::npos) << seen[0].body;
    EXPECT_EQ(gw->err().find("not found in registry"), std::string::npos) << gw->err();
    gw->signal(SIGTERM);
    EXPECT_EQ(gw->wait(), 0) << gw->err();
}

}  // namespace
