// What an administrator takes away reaches a running gateway's open sockets at once: a demoted
// manager's dashboard socket closes and answers nothing of the old role, a suspended user's web
// chat closes and runs no turn of theirs, and the tokens they signed in with open and read
// nothing more. Everything goes through the gateway's own routes on loopback.
#include "gateway/token_socket.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using namespace gatest;
using nlohmann::json;
using testnet::WsClient;
using testnet::WsMessage;
using vellomar::test::TempHome;

constexpr std::string_view ACCESS_REVOKED = "token revoked: the account changed since it was issued; sign in again";

json access_sign_in(std::uint16_t port, const std::string& email, const std::string& password) {
    const auto r = testnet::http_call(port, "POST", "/api/login", {{"content-type", "application/json"}},
                                      json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
}

using AccessDashboard = gwtest_socket::TokenSocket;

}  // namespace

TEST(AccessProcess, ADemotionAndASuspensionReachTheUsersOpenSocketsAtOnce) {
    TempHome home;
    const json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "FAKE REPLY"},
                         {"total_cost_usd", 0.001}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}};
    home.write("stream.jsonl", result.dump() + "\n");
    const auto runs = home.path() / "claude-runs.jsonl";
    const auto port = free_port();
    const auto fakes = (vellomar::test::build_dir() / "tests" / "fakes").string();
    Process gw(home.path(), {"gateway"},
               Env{{"VELLOMAR_PORT", std::to_string(port)},
                   {"HOME", home.path().string()},
                   {"ANTHROPIC_API_KEY", std::nullopt},
                   {"PATH", fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                   {"FAKE_CLAUDE_STREAM", (home.path() / "stream.jsonl").string()},
                   {"FAKE_CLAUDE_LOG", runs.string()}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    // The built-in administrator, from this machine, makes a second administrator and a manager.
    AccessDashboard admin(port, access_sign_in(port, "admin@vellomar.local", "qorvy")["access_token"]);
    ASSERT_EQ(admin.hello["ok"], true) << admin.hello;
    const auto ops = admin.call("users.create", {{"email", "ops@x.test"}, {"password", "ops password"}, {"role", "admin"}});
    const auto mgr = admin.call("users.create", {{"email", "mgr@x.test"}, {"password", "mgr password"}, {"role", "manager"}});
    ASSERT_EQ(ops["ok"], true) << ops;
    ASSERT_EQ(mgr["ok"], true) << mgr;
    const std::string ops_id = ops["payload"]["user"]["id"], mgr_id = mgr["payload"]["user"]["id"];

    // The manager's dashboard: a manager's method answers, until the demotion closes it.
    const auto mgr_login = access_sign_in(port, "mgr@x.test", "mgr password");
    const std::string mgr_token = mgr_login["access_token"];
    AccessDashboard manager(port, mgr_token);
    ASSERT_EQ(manager.hello["ok"], true) << manager.hello;
    ASSERT_EQ(manager.call("logs.subscribe")["ok"], true);
    ASSERT_EQ(admin.call("users.update", {{"user_id", mgr_id}, {"role", "employee"}})["ok"], true);
    const auto after = manager.call("logs.unsubscribe");
    EXPECT_TRUE(after.is_null() || after["ok"] == false) << after;
    EXPECT_TRUE(manager.closed());
    AccessDashboard stale(port, mgr_token);
    EXPECT_EQ(stale.hello["ok"], false) << stale.hello;
    EXPECT_EQ(stale.hello["error"], "JWT authentication failed: " + std::string(ACCESS_REVOKED));
    EXPECT_EQ(testnet::http_call(port, "GET", "/api/me", {{"authorization", "Bearer " + mgr_token}}).status, 401);
    // The refresh token renews, with the role as it is now.
    const auto renewed = testnet::http_call(port, "POST", "/api/refresh", {{"content-type", "application/json"}},
                                            json{{"refresh_token", mgr_login["refresh_token"]}}.dump());
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    AccessDashboard employee(port, json::parse(renewed.body)["access_token"]);
    EXPECT_EQ(employee.hello["payload"]["user"]["role"], "employee") << employee.hello;
    EXPECT_EQ(employee.call("logs.subscribe")["error"], "permission denied");

    // The second administrator's web chat answers, until the suspension closes it: what it sends
    // then runs no turn.
    const auto ops_login = access_sign_in(port, "ops@x.test", "ops password");
    const std::string ops_token = ops_login["access_token"];
    WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat", {{"Authorization", "Bearer " + ops_token}}), 101);
    const auto session = webchat_session(chat);
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(webchat_say(chat, session, "hello"), "FAKE REPLY") << gw.err();
    auto runs_naming = [&](std::string_view text) {
        std::size_t n = 0;
        std::istringstream lines(slurp(runs));
        for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
        return n;
    };
    ASSERT_GE(runs_naming("hello"), 1u);
    ASSERT_EQ(admin.call("users.update", {{"user_id", ops_id}, {"status", "suspended"}})["ok"], true);
    EXPECT_EQ(webchat_say(chat, session, "are you there?"), "") << "the chat ends without an answer";
    WsClient again;
    EXPECT_EQ(again.connect(port, "/ws/chat", {{"Authorization", "Bearer " + ops_token}}), 401);
    EXPECT_EQ(testnet::http_call(port, "POST", "/api/refresh", {{"content-type", "application/json"}},
                                 json{{"refresh_token", ops_login["refresh_token"]}}.dump())
                  .status,
              401);
    EXPECT_EQ(admin.call("users.me")["ok"], true) << "the administrator's own socket goes on";

    gw.signal(SIGTERM);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(runs_naming("are you there?"), 0u) << "no turn ran for the suspended user";
}
