// Hand-offs through `vellomar mcp-server` over a pipe, with the delegation and reply-channel
// variables a turn's environment carries, and the bus file under concurrent writers and a poller.
#include "agent_team.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/bus_file.hpp"
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace vellomar::mcp::test {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The queue as the gateway's message queue creates it.
constexpr std::string_view QUEUE_SCHEMA =
    "CREATE TABLE message_queue (id TEXT PRIMARY KEY, sender TEXT NOT NULL, target TEXT NOT NULL, payload TEXT NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', retry_count INTEGER NOT NULL DEFAULT 0, delegation_depth INTEGER NOT NULL DEFAULT 0, "
    "origin_agent TEXT, sender_agent TEXT, error TEXT, response TEXT, created_at TEXT NOT NULL, acked_at TEXT, completed_at TEXT);"
    "CREATE INDEX idx_mq_status ON message_queue(status); CREATE INDEX idx_mq_target ON message_queue(target);"
    "CREATE INDEX idx_mq_created ON message_queue(created_at);"
    "CREATE TABLE delegation_callbacks (message_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, channel_type TEXT NOT NULL, "
    "channel_id TEXT NOT NULL, thread_id TEXT, retry_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
    "CREATE INDEX idx_dc_agent ON delegation_callbacks(agent_id);";
constexpr std::string_view ADDED_COLUMNS =
    "ALTER TABLE message_queue ADD COLUMN reply_channel TEXT; ALTER TABLE message_queue ADD COLUMN turn_id TEXT;"
    "ALTER TABLE message_queue ADD COLUMN session_id TEXT;";

std::string call_line(int id, std::string_view tool, const json& args) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}.dump() + "\n";
}

std::vector<json> results_of(const std::string& out) {
    std::vector<json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(json::parse(line)["result"]);
    return v;
}

class DelegationTest : public ::testing::Test {
protected:
    AgentTeam team;
    fs::path db_path() const { return team.home.path() / "message_queue.db"; }

    void make_queue(bool with_added_columns = true) const {
        auto db = core::Db::open(db_path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(QUEUE_SCHEMA));
        if (with_added_columns) {
            ASSERT_TRUE(db->exec(ADDED_COLUMNS));
        }
    }

    // One server process as `caller`, one tools/call per element of `calls`.
    std::vector<json> serve(const std::string& caller, const std::vector<std::pair<std::string, json>>& calls, Env env = {}) const {
        std::string input;
        for (std::size_t i = 0; i < calls.size(); ++i) input += call_line(static_cast<int>(i), calls[i].first, calls[i].second);
        env.emplace_back("VELLOMAR_AGENT_ID", caller);
        auto run = run_vellomar({"mcp-server"}, input, env);
        EXPECT_EQ(run.code, 0) << run.err;
        return results_of(run.out);
    }

    std::vector<std::vector<std::optional<std::string>>> rows(std::string_view sql) const {
        auto db = core::Db::open(db_path());
        EXPECT_TRUE(db);
        auto st = db->prepare(sql);
        EXPECT_TRUE(st) << sql;
        std::vector<std::vector<std::optional<std::string>>> out;
        while (auto more = st->step()) {
            if (!*more) break;
            std::vector<std::optional<std::string>> row;
            for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_opt_text(i));
            out.push_back(std::move(row));
        }
        return out;
    }
};

TEST_F(DelegationTest, QueueRowAndCallbackForEachReplyChannelForm) {
    make_queue();
    using Row = std::vector<std::optional<std::string>>;
    struct Case {
        std::optional<std::string> reply_channel;
        std::optional<Row> callback;  // channel_type, channel_id, thread_id
    };
    for (const auto& c : std::vector<Case>{{"discord:123:456", Row{"discord", "123", "456"}},
                                           {"discord:thread:789", Row{"discord", "789", std::nullopt}},
                                           {"telegram:42", Row{"telegram", "42", std::nullopt}},
                                           {"slack:C1:T1:extra", Row{"slack", "C1", "T1"}},
                                           {"email:x", std::nullopt},
                                           {"telegram", std::nullopt},
                                           {"", std::nullopt},
                                           {std::nullopt, std::nullopt}}) {
        Env env = {{"VELLOMAR_TURN_ID", "turn-1"}};
        if (c.reply_channel) env.emplace_back("VELLOMAR_REPLY_CHANNEL", *c.reply_channel);
        auto results = serve("lead", {{"send_to_agent", {{"agent_id", "dev"}, {"prompt", "do it"}}}}, env);
        ASSERT_EQ(results.size(), 1u);
        const auto& receipt = results[0]["_receipt"];
        ASSERT_TRUE(receipt.is_object()) << results[0].dump();
        const auto id = receipt["message_id"].get<std::string>();
        EXPECT_EQ(receipt["depth"], 1);
        EXPECT_EQ(receipt["status"], "queued");
        EXPECT_EQ(receipt["target"], "dev");
        EXPECT_FALSE(results[0].contains("isError"));
        EXPECT_EQ(results[0]["content"][0]["text"],
                  "Receipt: message_id=" + id + ", target=dev, depth=1, status=queued, timestamp=" +
                      receipt["timestamp"].get<std::string>() + ". The gateway dispatcher will deliver this message.");

        auto queued = rows("SELECT sender, target, payload, status, delegation_depth, origin_agent, sender_agent, reply_channel, "
                           "turn_id, session_id, created_at FROM message_queue WHERE id = '" + id + "'");
        ASSERT_EQ(queued.size(), 1u);
        const auto& q = queued[0];
        EXPECT_EQ(Row(q.begin(), q.begin() + 7), (Row{"lead", "dev", "do it", "pending", "1", "lead", "lead"}));
        EXPECT_EQ(q[7], c.reply_channel && !c.reply_channel->empty() ? c.reply_channel : std::nullopt);
        EXPECT_EQ(q[8], "turn-1");
        EXPECT_EQ(q[9], std::nullopt);
        EXPECT_TRUE(q[10]->ends_with("+00:00")) << *q[10];

        auto callbacks = rows("SELECT channel_type, channel_id, thread_id FROM delegation_callbacks WHERE message_id = '" + id +
                              "' AND agent_id = 'lead'");
        if (c.callback) {
            EXPECT_EQ(callbacks, std::vector<Row>{*c.callback}) << *c.reply_channel;
        } else {
            EXPECT_TRUE(callbacks.empty()) << c.reply_channel.value_or("(unset)");
        }
    }
}

TEST_F(DelegationTest, DepthLimitAndChainOrigin) {
    make_queue();
    const json send = {{"agent_id", "dev"}, {"prompt", "p"}};
    const json spawn = {{"agent_id", "dev"}, {"task", "t"}};
    auto at = [&](std::string depth, Env more = {}) {
        more.emplace_back("VELLOMAR_DELEGATION_DEPTH", std::move(depth));
        return serve("lead", {{"send_to_agent", send}, {"spawn_agent", spawn}}, more);
    };
    auto deepest = at("+3", {{"VELLOMAR_DELEGATION_ORIGIN", "main"}});
    ASSERT_EQ(deepest.size(), 2u);
    EXPECT_EQ(deepest[0]["_receipt"]["depth"], 4);
    const auto id = deepest[0]["_receipt"]["message_id"].get<std::string>();
    EXPECT_EQ(rows("SELECT delegation_depth, origin_agent FROM message_queue WHERE id = '" + id + "'"),
              (std::vector<std::vector<std::optional<std::string>>>{{"4", "main"}}));
    auto line = json::parse(team.home.read("bus_queue.jsonl"));
    EXPECT_EQ(line["delegation_depth"], 4);
    EXPECT_EQ(line["origin_agent"], "main");

    for (auto [depth, shown] : std::vector<std::pair<std::string, int>>{{"4", 4}, {"255", 255}}) {
        auto refused = at(depth, {{"VELLOMAR_DELEGATION_ORIGIN", ""}});
        ASSERT_EQ(refused.size(), 2u);
        EXPECT_EQ(refused[0]["content"][0]["text"],
                  fmt::format("Error: delegation depth limit (5) would be exceeded. Current depth: {}, chain origin: unknown. Cannot "
                              "delegate further to prevent infinite loops.",
                              shown));
        EXPECT_EQ(refused[1]["content"][0]["text"],
                  fmt::format("Error: delegation depth limit (5) would be exceeded. Current depth: {}. Cannot spawn further agents.", shown));
    }
    EXPECT_EQ(rows("SELECT COUNT(*) FROM message_queue")[0][0], "1");
}

TEST_F(DelegationTest, CallbacksStopAtOneHundredAndNeverOutliveTheirMessage) {
    make_queue();
    {
        auto db = core::Db::open(db_path());
        ASSERT_TRUE(db);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(db->exec(fmt::format("INSERT INTO delegation_callbacks (message_id, agent_id, channel_type, channel_id, created_at) "
                                             "VALUES ('m{}', 'lead', 'telegram', '1', 'now')",
                                             i)));
    }
    const Env channel = {{"VELLOMAR_REPLY_CHANNEL", "telegram:1"}};
    auto results = serve("lead", {{"send_to_agent", {{"agent_id", "dev"}, {"prompt", "p"}}}}, channel);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].contains("_receipt"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM delegation_callbacks")[0][0], "100");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM message_queue")[0][0], "1");

    // No queue table yet (the gateway never ran): the message fails and leaves no callback behind.
    fs::remove(db_path());
    auto failed = serve("lead", {{"send_to_agent", {{"agent_id", "dev"}, {"prompt", "p"}}}}, channel);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["content"][0]["text"], "Failed to queue message for agent 'dev'");
    EXPECT_EQ(failed[0]["isError"], true);
    EXPECT_TRUE(fs::exists(db_path()));
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'delegation_callbacks'").empty());

    // A queue made before the reply-routing columns still takes the message.
    fs::remove(db_path());
    make_queue(false);
    auto older = serve("lead", {{"send_to_agent", {{"agent_id", "dev"}, {"prompt", "p"}}}}, channel);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_TRUE(older[0].contains("_receipt")) << older[0].dump();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM message_queue")[0][0], "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM delegation_callbacks")[0][0], "1");
}

TEST_F(DelegationTest, ConcurrentAppendersAndAPollerLoseNoLine) {
    constexpr int PROCESSES = 4;
    constexpr int CALLS = 40;
    std::vector<std::pair<std::string, json>> calls;
    for (int i = 0; i < CALLS; ++i) calls.push_back({"spawn_agent", {{"agent_id", "dev"}, {"task", "t" + std::to_string(i)}}});
    const auto bus = core::bus_file::path_under(team.home.path());
    // A line of another kind that the poller must leave in place.
    ASSERT_TRUE(core::bus_file::append(bus, R"({"type":"task_created","task_id":"keep"})"));

    std::vector<std::future<std::vector<json>>> writers;
    for (int p = 0; p < PROCESSES; ++p) writers.push_back(std::async(std::launch::async, [&] { return serve("lead", calls); }));
    std::multiset<std::string> taken;
    auto poll = [&] {
        auto lines = core::bus_file::take(bus, [](std::string_view line) { return line.find("\"agent_message\"") != std::string_view::npos; });
        ASSERT_TRUE(lines) << lines.error().to_string();
        for (const auto& l : *lines) taken.insert(json::parse(l)["message_id"].get<std::string>());
    };
    auto all_done = [&] {
        return std::all_of(writers.begin(), writers.end(),
                           [](auto& w) { return w.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    };
    while (!all_done()) {
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    poll();

    std::multiset<std::string> reported;
    for (auto& w : writers)
        for (const auto& r : w.get()) {
            ASSERT_FALSE(r.contains("isError")) << r.dump();
            const auto text = r["content"][0]["text"].get<std::string>();
            const auto at = text.find("Task ID: ") + 9;
            reported.insert(text.substr(at, 36));
        }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(PROCESSES * CALLS));
    EXPECT_EQ(taken, reported);
    EXPECT_EQ(team.home.read("bus_queue.jsonl"), "{\"type\":\"task_created\",\"task_id\":\"keep\"}\n");
}

TEST_F(DelegationTest, AKilledUpdateLeavesOneWholeFile) {
    std::string input;
    for (int i = 0; i < 3000; ++i)
        input += call_line(i, "agent_update", {{"agent_id", "dev"}, {"display_name", i % 2 ? "Odd" : "Even"}, {"icon", std::string(200, 'x')}});
    for (int limit_ms : {400, 700, 1000, 1300}) {
        run_vellomar({"mcp-server"}, input, {{"VELLOMAR_AGENT_ID", "main"}}, std::chrono::milliseconds(limit_ms));
        auto config = core::AgentConfig::parse(team.home.read("agents/dev/agent.toml"));
        ASSERT_TRUE(config) << "killed after " << limit_ms << " ms: " << config.error().to_string();
        EXPECT_TRUE(config->agent.display_name == "dev bot" || config->agent.display_name == "Odd" || config->agent.display_name == "Even");
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
