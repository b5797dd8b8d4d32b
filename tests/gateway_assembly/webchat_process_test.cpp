// The web chat of a running gateway as a browser on another machine meets it: the gateway runs
// in a network namespace of the test's own and every connection reaches it from 10.203.0.1, an
// address that is not loopback. Signed-in users stop their chat, name only their own sessions,
// count against their own limit, and a socket that never speaks is closed.
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "gateway_assembly/netns_relay.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using namespace gatest;
using nlohmann::json;
using testnet::WsClient;
using testnet::WsMessage;
using vellomar::test::TempHome;

struct ChatGateway {
    TempHome& home;
    std::uint16_t port = free_port();
    NetnsRelay relay{port};
    std::optional<Process> gw;

    explicit ChatGateway(TempHome& h, const std::string& config) : home(h) {
        if (!relay.available()) return;
        home.write("config.toml", config);
        gw.emplace(home.path(), std::vector<std::string>{"gateway"},
                   Env{{"VELLOMAR_PORT", std::to_string(port)},
                       {"VELLOMAR_BIND", NetnsRelay::INSIDE_IP},
                       {"HOME", home.path().string()}},
                   [this] { relay.enter(); });
    }
    bool up() { return gw && healthy(*gw, relay.port()); }
    // An access token of the employee `name`, made in the gateway's users.db on first use: the
    // web chat admits only a user who is there.
    std::string token(const std::string& name) {
        auto jwt = vellomar::auth::JwtConfig::load_or_generate(home.path());
        EXPECT_TRUE(jwt);
        auto users = vellomar::auth::UserDb::open(home.path() / "users.db");
        EXPECT_TRUE(users);
        auto listed = (*users)->list_users();
        EXPECT_TRUE(listed);
        for (const auto& u : *listed)
            if (u.email == name + "@x.test") return *jwt->issue_access_token(u, {});
        auto made = (*users)->create_user(name + "@x.test", name, "chat password", vellomar::auth::UserRole::Employee);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return *jwt->issue_access_token(*made, {});
    }
    // The upgrade's status, with the socket open when it is 101.
    int open(WsClient& c, const std::optional<std::string>& token) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (token) headers.emplace_back("Authorization", "Bearer " + *token);
        return c.connect(relay.port(), "/ws/chat", headers);
    }
    int stop() {
        gw->signal(SIGTERM);
        return gw->wait();
    }
};

json next_json(WsClient& c) {
    auto m = c.read_text();
    EXPECT_EQ(m.kind, WsMessage::Text) << m.data;
    return m.kind == WsMessage::Text ? json::parse(m.data) : json();
}

json say(WsClient& c, const std::string& content, std::optional<std::string> session = std::nullopt) {
    json frame{{"type", "user_message"}, {"content", content}, {"session_id", session ? json(*session) : json(nullptr)}};
    c.send(frame.dump());
    return next_json(c);
}

TEST(WebChatProcess, SignedInUsersOffLoopbackStopTheirChatAndUseOnlyTheirSessions) {
    TempHome home;
    ChatGateway g(home, "[webchat]\nmax_connections = 4\nmax_per_client = 2\n");
    if (!g.relay.available()) GTEST_SKIP() << g.relay.why();
    ASSERT_TRUE(g.up()) << g.gw->err();
    const auto ann = g.token("ann"), bob = g.token("bob");

    WsClient stranger;
    EXPECT_EQ(g.open(stranger, std::nullopt), 401) << "off loopback a chat needs a signed-in user";

    WsClient ann1;
    ASSERT_EQ(g.open(ann1, ann), 101);
    const auto info = next_json(ann1);
    EXPECT_EQ(info["type"], "session_info");
    EXPECT_EQ(ann1.pings, 0) << "the first ping follows session_info";
    const std::string anns = info["session_id"];
    const std::string prefix = std::string("webchat:webchat:") + NetnsRelay::INSIDE_IP + ":";
    ASSERT_TRUE(anns.starts_with(prefix)) << anns;
    EXPECT_EQ(anns.size(), prefix.size() + 32);

    // The stop word is everyone's; stop-all from a user who is not an administrator stops only
    // this chat, and the resume word lifts what the chat's own words did.
    EXPECT_EQ(say(ann1, "!STOP")["content"], "🛑 Agent stopped. Use `!RESUME` to restart.");
    EXPECT_NE(say(ann1, "!STATUS")["content"].get<std::string>().find("Level: L4 (Halted)"), std::string::npos);
    EXPECT_EQ(say(ann1, "!STOP ALL")["content"], "🛑 Agent stopped (scope). Global stop requires admin — use chat command.");
    EXPECT_EQ(say(ann1, "!STATUS")["content"].get<std::string>().find("GLOBAL HALT"), std::string::npos);
    EXPECT_EQ(say(ann1, "!RESUME")["content"], "✅ Agent resumed. Normal operation restored.");

    // Ann's second tab continues her session; Bob, from the same address, cannot name it.
    WsClient ann2, bob1;
    ASSERT_EQ(g.open(ann2, ann), 101);
    ASSERT_EQ(g.open(bob1, bob), 101);
    next_json(ann2);
    next_json(bob1);
    EXPECT_TRUE(say(ann2, "/status", anns)["content"].get<std::string>().starts_with("📊 *Status*"));
    for (const auto& command : {"/new", "/status", "hello"}) {
        const auto refused = say(bob1, command, anns);
        EXPECT_EQ(refused["type"], "error") << command;
        EXPECT_EQ(refused["message"], "unknown session") << command;
    }

    // Two sockets per user, four in all: Ann's third is refused, Bob's second is not; then the
    // total is reached for anyone. A refused socket is told why in one frame and closed.
    auto refused = [&](std::optional<std::string> token) {
        WsClient c;
        if (g.open(c, std::move(token)) != 101) return json();
        return next_json(c);
    };
    EXPECT_EQ(refused(ann)["code"], "too_many_connections");
    WsClient bob2;
    EXPECT_EQ(g.open(bob2, bob), 101);
    EXPECT_EQ(refused(g.token("carl"))["code"], "too_many_connections");

    ASSERT_EQ(g.stop(), 0) << g.gw->err();
    // The web chat's own lines name connections, never the session id a socket was handed.
    std::istringstream log(g.gw->err());
    int webchat_lines = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("vellomar_gateway::webchat") == std::string::npos) continue;
        ++webchat_lines;
        EXPECT_EQ(line.find(anns.substr(prefix.size())), std::string::npos) << line;
    }
    EXPECT_GE(webchat_lines, 5);
}

TEST(WebChatProcess, ASocketThatNeverSpeaksIsClosedAtTheSetting) {
    TempHome home;
    ChatGateway g(home, "[webchat]\nidle_timeout_secs = 1\n");
    if (!g.relay.available()) GTEST_SKIP() << g.relay.why();
    ASSERT_TRUE(g.up()) << g.gw->err();
    WsClient silent;
    ASSERT_EQ(g.open(silent, g.token("ann")), 101);
    EXPECT_EQ(next_json(silent)["type"], "session_info");
    WsMessage m;
    do m = silent.read();
    while (m.kind == WsMessage::Text);
    EXPECT_EQ(m.kind, WsMessage::Closed) << m.data;
    ASSERT_EQ(g.stop(), 0) << g.gw->err();
    EXPECT_NE(g.gw->err().find("WebChat idle connection closed: webchat:"), std::string::npos) << g.gw->err();
}

}  // namespace
