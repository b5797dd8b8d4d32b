// A running gateway's agents on the pooled route with the real `claude` under an OAuth account:
// a cron run, a turn delegated through the dispatcher and a reminder of an agent set to
// `pty_pool_enabled` are each answered by a pooled session of that agent (the session's
// transcript holds the turn; print runs keep none) and booked once, with the agent, the account,
// the route and the ledger's price of what the transcript says the turn used; in a group chat of
// a pooled agent the second speaker's turn carries that speaker's sender block, and the session
// keeps the agent's own prompt. The gateway runs as root with IS_SANDBOX=1, as the other gateway
// tests do (its background runs skip permissions); the pooled sessions never do.
#include "real_claude/real_claude.hpp"

#include "core/subprocess.hpp"
#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "security/config_crypto.hpp"
#include "stores/cost_telemetry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellomar::test::real {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* BOT_TOKEN = "T0K";
constexpr const char* OAUTH_TOKEN = "sk-ant-oat01-pooled-gateway";
constexpr std::int64_t GROUP = -100777;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 240s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

// The texts the bot sent, whatever chat they went to.
std::vector<std::string> sent_texts(const TelegramBotApiFake& api) {
    std::vector<std::string> texts;
    for (const auto& r : api.http.requests()) {
        if (!r.path().ends_with("/sendMessage")) continue;
        const auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("text") && body["text"].is_string()) texts.push_back(body["text"].get<std::string>());
    }
    return texts;
}

bool sent_with(const TelegramBotApiFake& api, std::string_view text) {
    for (const auto& t : sent_texts(api))
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// The transcripts the home's `claude` sessions wrote (pooled sessions only: print runs keep none).
std::vector<std::string> transcripts(const std::filesystem::path& home) {
    std::vector<std::string> all;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home / ".claude" / "projects", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".jsonl") all.push_back(read_text(it->path()));
    return all;
}

int transcripts_with(const std::filesystem::path& home, const std::vector<std::string>& texts) {
    int n = 0;
    for (const auto& t : transcripts(home)) {
        bool all = true;
        for (const auto& text : texts) all = all && t.find(text) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// The turn's own requests (the program's request for a session title offers no tools).
std::vector<json> turn_requests(const std::string& marker) {
    std::vector<json> bodies;
    for (const auto& r : model_fake().requests_with(marker)) {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("tools") && !body["tools"].empty()) bodies.push_back(std::move(body));
    }
    return bodies;
}

std::string in_seconds(int seconds) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

class RealPooledGateway : public ::testing::Test {
protected:
    void SetUp() override {
        onboard(home_.path());
        // A user who has run `claude` once; the agents' folders are new to it (the trust dialog).
        home_.write(".claude.json", R"({"hasCompletedOnboarding": true})");
        const auto main_toml = read_text(home_ / "agents/nimo/agent.toml");
        std::ofstream(home_ / "agents/nimo/agent.toml", std::ios::app) << "\n[runtime]\npty_pool_enabled = true\n";
        std::ofstream(home_ / "agents/nimo/SOUL.md", std::ios::app) << "\nSoul marker: SOUL-OF-NIMO.\n";
        auto scout = main_toml;
        auto swap = [&](const std::string& from, const std::string& to) { scout.replace(scout.find(from), from.size(), to); };
        swap("name = \"nimo\"", "name = \"scout\"");
        swap("display_name = \"Nimo\"", "display_name = \"Scout\"");
        swap("role = \"main\"", "role = \"specialist\"");
        swap("trigger = \"@Nimo\"", "trigger = \"@Scout\"");
        swap("reports_to = \"\"", "reports_to = \"nimo\"");
        home_.write("agents/scout/agent.toml", scout + "\n[runtime]\npty_pool_enabled = true\n");
        home_.write("agents/scout/SOUL.md", "You are Scout. SOUL-OF-SCOUT\n");
        // Two people of the team, known to the shared wiki by their Telegram ids.
        home_.write("shared/wiki/identity/people/ada.md",
                    "---\nperson_id: ada\ndisplay_name: Ada Lovelace\nchannel_handles:\n  telegram: 501\n---\n");
        home_.write("shared/wiki/identity/people/bob.md",
                    "---\nperson_id: bob\ndisplay_name: Bob Babbage\nchannel_handles:\n  telegram: 502\n---\n");
        const auto sealed = security::encrypt_value(OAUTH_TOKEN, home_.path());
        ASSERT_TRUE(sealed);
        std::ofstream(home_ / "config.toml", std::ios::app)
            << fmt::format("\n[channels]\ntelegram_bot_token = \"{}\"\n\n[[accounts]]\nid = \"team\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n",
                           BOT_TOKEN, *sealed);

        port_ = gatest::free_port();
        gatest::Env env;
        for (const auto& [k, v] : vellomar_env(home_.path(), ""))
            if (k != "VELLOMAR_LOG") env.emplace_back(k, v);
        env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
        env.emplace_back("VELLOMAR_BIN", vellomar_bin().string());
        env.emplace_back("VELLOMAR_PORT", std::to_string(port_));
        env.emplace_back("VELLOMAR_TELEGRAM_API_BASE", api_.http.base_url());
        gateway_ = std::make_unique<gatest::Process>(home_.path(), std::vector<std::string>{"gateway"}, env);
        ASSERT_TRUE(gatest::healthy(*gateway_, port_)) << gateway_->err();
    }
    void TearDown() override {
        if (!gateway_) return;
        gateway_->signal(SIGTERM);
        EXPECT_EQ(gateway_->wait(), 0) << gateway_->err();
    }

    // One MCP tool call as `agent`, through `vellomar mcp-server`.
    void mcp(const std::string& agent, const std::string& tool, const json& arguments) {
        auto command = core::command_for(vellomar_bin().string());
        command.args = {"mcp-server"};
        command.set_env("VELLOMAR_HOME", home_.path().string());
        command.set_env("HOME", home_.path().string());
        command.set_env("VELLOMAR_AGENT_ID", agent);
        command.input(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() +
                      "\n");
        command.time_limit(60s);
        auto run = core::run_process(command);
        ASSERT_TRUE(run);
        ASSERT_EQ(run->stdout_text.find("\"isError\":true"), std::string::npos) << tool << ": " << run->stdout_text << run->stderr_text;
    }

    // A message of `user` in the group chat.
    void say_in_group(std::int64_t user, const std::string& name, const std::string& text) {
        api_.add([&](std::int64_t id) {
            return json{{"update_id", id},
                        {"message",
                         {{"message_id", id},
                          {"date", 1700000000},
                          {"chat", {{"id", GROUP}, {"type", "supergroup"}, {"title", "Team"}}},
                          {"from", {{"id", user}, {"is_bot", false}, {"first_name", name}}},
                          {"text", text}}}}
                .dump();
        });
    }

    // The ledger's rows, newest first.
    std::vector<stores::CostRecord> ledger() {
        auto telemetry = stores::CostTelemetry::open(home_ / "cost_telemetry.db");
        if (!telemetry) return {};
        auto rows = (*telemetry)->recent_records(1000);
        return rows ? *rows : std::vector<stores::CostRecord>{};
    }

    TempHome home_;
    TelegramBotApiFake api_{BOT_TOKEN};
    std::uint16_t port_ = 0;
    std::unique_ptr<gatest::Process> gateway_;
};

TEST_F(RealPooledGateway, CronADelegatedTurnAndAReminderAreAnsweredByTheAgentsPooledSessionAndBooked) {
    model_fake().when("[pg-cron]", StreamScript::say("Pooled cron answer."));
    model_fake().when("[pg-delegated]", StreamScript::say("Pooled delegation answer."));
    model_fake().when("[pg-reminder]", StreamScript::say("Pooled reminder answer."));

    mcp("nimo", "schedule_task",
        {{"cron", "* * * * *"}, {"task", "[pg-cron] report"}, {"name", "pooled-report"}, {"agent_id", "scout"},
         {"notify_channel", "telegram"}, {"notify_chat_id", "7001"}});
    mcp("nimo", "send_to_agent", {{"agent_id", "scout"}, {"prompt", "[pg-delegated] look into it"}});
    mcp("scout", "create_reminder",
        {{"time", in_seconds(3)}, {"message", "unused"}, {"channel", "telegram"}, {"chat_id", "7002"}, {"mode", "agent_callback"},
         {"prompt", "[pg-reminder] remind the team"}});

    ASSERT_TRUE(eventually([&] { return sent_with(api_, "Pooled cron answer.") && sent_with(api_, "Pooled reminder answer."); }))
        << testing::PrintToString(sent_texts(api_)) << "\n" << gateway_->err();
    // One run of the task is the case: a slow machine would otherwise reach its next minute.
    mcp("nimo", "delete_cron_task", {{"name", "pooled-report"}});
    ASSERT_TRUE(eventually([&] { return gateway_->err().find("SQLite queue: message dispatched successfully") != std::string::npos; }))
        << gateway_->err();

    // Each answered by a session of the agent's, which holds the turn and its answer in its
    // transcript.
    for (const auto& [marker, answer] : std::map<std::string, std::string>{{"[pg-cron]", "Pooled cron answer."},
                                                                          {"[pg-delegated]", "Pooled delegation answer."},
                                                                          {"[pg-reminder]", "Pooled reminder answer."}}) {
        EXPECT_EQ(transcripts_with(home_.path(), {marker, answer}), 1) << marker;
        const auto requests = turn_requests(marker);
        ASSERT_EQ(requests.size(), 1u) << marker;
        // The session is the agent: its prompt and model.
        EXPECT_NE(requests[0]["system"].dump().find("SOUL-OF-SCOUT"), std::string::npos) << marker;
        EXPECT_EQ(requests[0].value("model", ""), "claude-sonnet-4-6") << marker;
        EXPECT_EQ(model_fake().requests_with(marker).front().header("authorization").value_or(""), std::string("Bearer ") + OAUTH_TOKEN)
            << marker << ": under the account the walk chose";
    }
    EXPECT_NE(gateway_->err().find("dispatcher: short-circuit through PTY pool"), std::string::npos) << gateway_->err();

    // One row each, under the agent, the account and the dispatcher's route, priced from the
    // usage the transcript records (1200 in, 24 out) at the ledger's list price.
    const std::uint64_t price = stores::estimated_cost_millicents({1200, 0, 0, 24});
    std::vector<stores::CostRecord> rows;
    ASSERT_TRUE(eventually([&] {
        rows.clear();
        for (auto& r : ledger())
            if (r.agent_id == "scout") rows.push_back(std::move(r));
        return rows.size() >= 3;
    }));
    std::multiset<std::string> types;
    for (const auto& r : rows) {
        types.insert(r.request_type);
        EXPECT_EQ(r.account_id, "team");
        EXPECT_EQ(r.route, "dispatcher");
        EXPECT_EQ(r.model, "claude-sonnet-4-6");
        EXPECT_EQ(r.input_tokens, 1200u);
        EXPECT_EQ(r.output_tokens, 24u);
        EXPECT_EQ(r.cost_millicents, price);
    }
    EXPECT_EQ(types, (std::multiset<std::string>{"cron", "cron", "dispatch"}));
}

TEST_F(RealPooledGateway, AGroupChatsSecondSpeakerIsTheOneItsTurnNames) {
    // The second turn's conversation holds the first one's marker too: its rule comes first.
    model_fake().when("[pg-bob]", StreamScript::say("Hello Bob."));
    model_fake().when("[pg-ada]", StreamScript::say("Hello Ada."));
    say_in_group(501, "Ada", "[pg-ada] hi, I am Ada");
    ASSERT_TRUE(eventually([&] { return !api_.answer_texts(GROUP).empty(); })) << gateway_->err();
    say_in_group(502, "Bob", "[pg-bob] and I am Bob");
    ASSERT_TRUE(eventually([&] { return api_.answer_texts(GROUP).size() == 2; })) << gateway_->err();
    EXPECT_EQ(api_.answer_texts(GROUP), (std::vector<std::string>{"Hello Ada.", "Hello Bob."}));

    // Both turns in the one session of the chat.
    EXPECT_EQ(transcripts_with(home_.path(), {"[pg-ada]", "[pg-bob]"}), 1);
    const auto requests = turn_requests("[pg-bob]");
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests[0]["messages"];
    ASSERT_TRUE(messages.is_array() && !messages.empty());
    const auto last = blocks_text(messages.back()["content"]);
    EXPECT_NE(last.find("<display_name>Bob Babbage</display_name>"), std::string::npos) << last;
    EXPECT_EQ(last.find("Ada Lovelace"), std::string::npos) << last;
    EXPECT_NE(last.find("[pg-bob] and I am Bob"), std::string::npos) << last;
    // The session keeps the agent's own prompt, and no speaker's block with it.
    const auto system = requests[0]["system"].dump();
    EXPECT_NE(system.find("SOUL-OF-NIMO"), std::string::npos) << system.substr(0, 600);
    EXPECT_EQ(system.find("<sender>"), std::string::npos) << system;

    // Each turn booked once, under the chat's route and the account.
    const std::uint64_t price = stores::estimated_cost_millicents({1200, 0, 0, 24});
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const auto& r : ledger()) n += r.agent_id == "nimo" && r.route == "chat_reply" ? 1 : 0;
        return n >= 2;
    }));
    int booked = 0;
    for (const auto& r : ledger()) {
        if (r.agent_id != "nimo" || r.route != "chat_reply") continue;
        ++booked;
        EXPECT_EQ(r.account_id, "team");
        EXPECT_EQ(r.cost_millicents, price);
    }
    EXPECT_EQ(booked, 2);
}

}  // namespace
}  // namespace vellomar::test::real
