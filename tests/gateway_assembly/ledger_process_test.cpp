// The money of model runs as every page shows it: turns answered through the web chat by the
// fake `claude` (whose result reports the run's own cost), then the dashboard's methods read over
// the socket agree with each other and with that cost, and an account's spend survives a restart.
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>
#include <cstdlib>

namespace {

using namespace gatest;
using nlohmann::json;
using vellomar::test::TempHome;

constexpr double RUN_COST_USD = 0.0765;  // 20k input and 1k output tokens at the list price

struct Dashboard {
    testnet::WsClient ws;
    int next = 0;
    bool open(std::uint16_t port) {
        if (ws.connect(port, "/ws") != 101) return false;
        return call("connect", {{"token", "dash-t0ken"}}).value("ok", false);
    }
    json call(const std::string& method, json params = json::object()) {
        const auto id = "r" + std::to_string(++next);
        ws.send(json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        for (int i = 0; i < 100; ++i) {
            auto m = ws.read_text();
            if (m.kind != testnet::WsMessage::Text) return json();
            auto frame = json::parse(m.data, nullptr, false);
            if (frame.is_object() && frame.value("id", "") == id) return frame;
        }
        return json();
    }
};

// What each page says this month's spend is, in cents, and how many runs it counts.
struct Figures {
    std::uint64_t billing_cents = 0, summary_cents = 0, summary_total_cents = 0, agents_cents = 0, account_cents = 0;
    std::uint64_t billing_requests = 0, summary_requests = 0;
    bool operator==(const Figures&) const = default;
};

Figures read(Dashboard& d) {
    Figures f;
    auto billing = d.call("billing.usage")["payload"];
    f.billing_cents = billing.value("spent_this_month_cents", 0ull);
    f.billing_requests = billing.value("requests", 0ull);
    auto summary = d.call("analytics.summary", {{"period", "month"}})["payload"];
    f.summary_cents = summary.value("spent_this_month_cents", 0ull);
    const auto millicents = summary["totals"].value("total_cost_millicents", 0ull);
    f.summary_total_cents = millicents / 1000 + (millicents % 1000 >= 500 ? 1 : 0);
    f.summary_requests = summary["totals"].value("total_requests", 0ull);
    for (const auto& a : d.call("agents.list")["payload"]["agents"]) f.agents_cents += a["budget"].value("spent_cents", 0ull);
    for (const auto& a : d.call("accounts.list")["payload"]["accounts"])
        if (a.value("id", "") == "work") f.account_cents = a.value("spent_this_month", 0ull);
    return f;
}

// Runs of the (fake) `claude` the gateway has going now, however deep below it they were started
// (its child guard starts them): a background run books its cost when it ends.
std::size_t claude_runs(pid_t gateway) {
    std::size_t runs = 0;
    std::vector<std::string> below{std::to_string(gateway)};
    while (!below.empty()) {
        const auto pid = below.back();
        below.pop_back();
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / pid / "task", ec)) {
            std::ifstream children(task.path() / "children");
            for (std::string child; children >> child;) {
                std::ifstream comm(fs::path("/proc") / child / "comm");
                std::string name;
                if (std::getline(comm, name) && name == "claude") ++runs;
                below.push_back(child);
            }
        }
    }
    return runs;
}

// The figures once nothing after a reply is left to book and two readings in a row agree; the last
// reading when they never settle. Agreeing readings alone are not enough: on a loaded machine a
// background run can start after a quiet spell and book its cost later.
Figures settled(Dashboard& d, pid_t gateway) {
    Figures last = read(d);
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool idle = claude_runs(gateway) == 0;
        auto now = read(d);
        if (idle && now == last && now.billing_requests > 0) return now;
        last = now;
    }
    return last;
}

Env ledger_gateway_env(const TempHome& home, std::uint16_t port) {
    const auto fakes = (vellomar::test::build_dir() / "tests" / "fakes").string();
    return {{"VELLOMAR_PORT", std::to_string(port)},
            {"HOME", home.path().string()},
            {"VELLOMAR_AUTH_TOKEN", "dash-t0ken"},
            {"ANTHROPIC_API_KEY", std::nullopt},
            {"PATH", fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"FAKE_CLAUDE_STREAM", (home.path() / "stream.jsonl").string()}};
}

TEST(LedgerProcess, EveryPageShowsTheSameMoneyForTheMonth) {
    TempHome home;
    const json result = {{"type", "result"},      {"subtype", "success"},          {"is_error", false},
                         {"result", "FAKE REPLY"}, {"total_cost_usd", RUN_COST_USD},
                         {"usage", {{"input_tokens", 20000}, {"output_tokens", 1000}}}};
    home.write("stream.jsonl", result.dump() + "\n");
    const auto port = free_port();
    {
        // The first start sets the home up; the account is added as the Accounts page adds it.
        Process first(home.path(), {"gateway"}, ledger_gateway_env(home, port));
        ASSERT_TRUE(healthy(first, port)) << first.err();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(), 0) << first.err();
    }
    auto config = gatest::slurp(home.path() / "config.toml");
    config += "\n[[accounts]]\nid = \"work\"\ntype = \"api_key\"\napi_key = \"sk-work\"\nmonthly_budget_cents = 5000\n";
    home.write("config.toml", config);

    Figures before;
    {
        Process gw(home.path(), {"gateway"}, ledger_gateway_env(home, port));
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        testnet::WsClient chat;
        ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
        ASSERT_NE(chat.read_text().data.find("session_info"), std::string::npos);
        for (int turn = 0; turn < 2; ++turn) {
            chat.send(R"({"type":"user_message","content":"hello","session_id":null})");
            bool done = false;
            for (int i = 0; i < 100 && !done; ++i) {
                const auto frame = chat.read_text();
                ASSERT_EQ(frame.kind, testnet::WsMessage::Text) << gw.err();
                done = frame.data.find("assistant_done") != std::string::npos;
            }
            ASSERT_TRUE(done) << gw.err();
        }
        Dashboard dash;
        ASSERT_TRUE(dash.open(port)) << gw.err();
        before = settled(dash, gw.pid());
        // Every run the ledger counts cost the program's own figure, whichever page reads it.
        ASSERT_GE(before.billing_requests, 2u);
        const auto want = static_cast<std::uint64_t>(std::llround(RUN_COST_USD * 100'000.0 * before.billing_requests / 1000.0));
        EXPECT_EQ(before.billing_cents, want);
        EXPECT_EQ(before.summary_cents, before.billing_cents);
        EXPECT_EQ(before.summary_total_cents, before.billing_cents);
        EXPECT_EQ(before.summary_requests, before.billing_requests);
        EXPECT_NEAR(static_cast<double>(before.agents_cents), static_cast<double>(before.billing_cents), 1.0);
        // The two replies ran on the account: at least their cost is its spend.
        EXPECT_GE(before.account_cents, 15u);
        gw.signal(SIGTERM);
        ASSERT_EQ(gw.wait(), 0) << gw.err();
    }
    // A restart keeps every figure, the account's spend included.
    Process again(home.path(), {"gateway"}, ledger_gateway_env(home, port));
    ASSERT_TRUE(healthy(again, port)) << again.err();
    Dashboard dash;
    ASSERT_TRUE(dash.open(port)) << again.err();
    EXPECT_EQ(read(dash), before);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
