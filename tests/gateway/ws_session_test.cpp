/*
 * Drives the dashboard's `/ws` over real connections to a running gateway: admission, the
 * handshake, the exchange of frames, and the end of a session when its user changes. A socket goes
 * through the upgrade, then a `connect` with a token or a jwt unless the gateway is open, then
 * requests answered by id with events in between. Where nothing should arrive, the tests send one
 * more request and check that its answer comes next, since silence can't be waited for. The later
 * tests use two or more sockets at once, one of an administrator who makes a change and others
 * that must feel it or go on.
 */
#include "fixture.hpp"
#include "token_socket.hpp"

#include "core/log.hpp"
#include "support/log_level.hpp"
#include "gateway/server/extension.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <thread>

using namespace gwtest;
using testnet::WsClient;
using testnet::WsMessage;
using nlohmann::json;

namespace {

// The id is fixed at `c1`, so the tests can compare the whole text of the answer.
std::string connect_frame(const json& params) {
    return json{{"type", "req"}, {"id", "c1"}, {"method", "connect"}, {"params", params}}.dump();
}

// "test.slow" answers after `ms` milliseconds; the table answers everything else.
struct SlowExtension : gs::GatewayExtension {
    boost::asio::awaitable<std::optional<gs::WsFrame>> handle_method(std::string method, json params,
                                                                     auth::UserContext) override {
        // An empty result hands the method on to the table.
        if (method != "test.slow") co_return std::nullopt;
        // The wait is on a timer and suspends only this coroutine, so the gateway's threads stay
        // free while the method is slow. Without `ms` the delay is 0.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(params.value("ms", 0)));
        co_await t.async_wait(boost::asio::use_awaitable);
        // The id is left empty here; the client still sees the id of its request, so the session
        // fills it in before sending.
        co_return gs::WsFrame::ok_response("", json{{"slept", true}});
    }
};

}  // namespace

// Upgrades are counted before the origin is judged: 1 refused and 29 accepted make 30, and number
// 31 gets 429 even without an origin header. The sockets of the loop are gone after their turn, so
// it's attempts that count and not open connections.
TEST(DashboardSocket, AdmissionRefusesForeignOriginsAndTooManyUpgrades) {
    Gateway g("s3cret");
    {
        WsClient c;
        EXPECT_EQ(c.connect(g.port(), "/ws", {{"origin", "http://evil.example"}}), 403);
        EXPECT_EQ(c.upgrade_body, "");
    }
    // The refused upgrade above counted: 29 more are accepted, then the limit is reached.
    for (int i = 0; i < 29; ++i) {
        WsClient c;
        ASSERT_EQ(c.connect(g.port(), "/ws", {{"origin", "http://localhost:3000"}}), 101) << i;
    }
    WsClient over;
    EXPECT_EQ(over.connect(g.port()), 429);
    // Moves the gateway's fake clock past the window, so no real minute goes by.
    g.clock.advance(std::chrono::seconds(61));
    WsClient again;
    EXPECT_EQ(again.connect(g.port()), 101);
}

TEST(DashboardSocket, HandshakeFailures) {
    Gateway g("s3cret");
    g.add_user("ann@x.test");
    {
        WsClient c;
        ASSERT_EQ(c.connect(g.port()), 101);
        // A valid frame, but not `connect`. The answer has an empty id although the request had
        // one, and the socket is closed after it.
        c.send(R"({"type":"req","id":"a","method":"hello","params":{}})");
        EXPECT_EQ(c.read_text().data, R"({"type":"res","id":"","ok":false,"error":"expected connect message"})");
        EXPECT_EQ(c.read().kind, WsMessage::Closed);
    }
    {
        WsClient c;  // silent: closed after the handshake time, without a response
        ASSERT_EQ(c.connect(g.port()), 101);
        auto m = c.read();
        EXPECT_EQ(m.kind, WsMessage::Closed);
        EXPECT_EQ(c.close_reason().code, testnet::close_code::none);
    }
    // Each case needs a new socket because a refused `connect` ends the one it came on.
    struct Case {
        json params;
        std::string reply;
    };
    // Signed by the gateway itself but of the wrong kind. `someone` is not a user, and the answer
    // still speaks of the kind, so that is checked before the user is looked up.
    auto refresh = *g.state->jwt_config->issue_refresh_token("someone");
    // The first two tokens miss by one missing letter and by letter case, so the comparison is
    // exact. A jwt that isn't a string is refused as a failed login and not as a bad frame.
    for (const auto& c : std::vector<Case>{
             {{{"token", "s3cre"}}, R"({"type":"res","id":"c1","ok":false,"error":"authentication failed"})"},
             {{{"token", "S3CRET"}}, R"({"type":"res","id":"c1","ok":false,"error":"authentication failed"})"},
             {{{"jwt", 5}}, R"({"type":"res","id":"c1","ok":false,"error":"authentication failed"})"},
             {{{"jwt", refresh}}, R"({"type":"res","id":"c1","ok":false,"error":"JWT authentication failed: not an access token"})"},
         }) {
        WsClient client;
        ASSERT_EQ(client.connect(g.port()), 101);
        client.send(connect_frame(c.params));
        EXPECT_EQ(client.read_text().data, c.reply) << c.params.dump();
        EXPECT_EQ(client.read().kind, WsMessage::Closed);
    }
}

// One user is enough to close the gateway: with neither a static token nor users the same empty
// `connect` would be answered as an ordinary method, as the open gateway below does.
TEST(DashboardSocket, WithUsersAndNoStaticTokenAJwtIsRequired) {
    Gateway g;
    g.add_user("ann@x.test");
    WsClient c;
    ASSERT_EQ(c.connect(g.port()), 101);
    c.send(connect_frame(json::object()));
    EXPECT_EQ(c.read_text().data,
              R"({"type":"res","id":"c1","ok":false,"error":"authentication required — provide jwt parameter"})");
}

TEST(DashboardSocket, TokenAndJwtConnectThenFrames) {
    Gateway g("s3cret");
    auto ann = g.add_user("ann@x.test", auth::UserRole::Manager);
    {
        WsClient c;
        ASSERT_EQ(c.connect(g.port()), 101);
        c.send(connect_frame({{"token", "s3cret"}}));
        EXPECT_EQ(c.read_text().data, R"({"type":"res","id":"c1","ok":true,"payload":{"status":"authenticated"}})");
        c.send(R"({"type":"req","id":"9","method":"agents.lists","params":{}})");
        EXPECT_EQ(c.read_text().data, R"({"type":"res","id":"9","ok":false,"error":"Unknown method: agents.lists"})");
        // Text that can't be read gets an error with an empty id, as no request can be named, and
        // the session goes on.
        c.send("not json");
        EXPECT_EQ(c.read_text().data, R"({"type":"res","id":"","ok":false,"error":"invalid frame"})");
        c.send(R"({"type":"event","event":"x","payload":1})");  // ignored
        c.send_binary("ignored");
        c.ping("p1");
        // Answers even when there was no subscription, which makes it a handy request to follow
        // the frames above. The next text read must be its answer, so neither the event nor the
        // binary message got one. The pong has come in by then as well.
        c.send(R"({"type":"req","id":"10","method":"logs.unsubscribe","params":{}})");
        EXPECT_EQ(c.read_text().data,
                  R"({"type":"res","id":"10","ok":true,"payload":{"filter":"*","subscribed":false,"success":true}})");
        EXPECT_EQ(c.pongs, std::vector<std::string>{"p1"});
    }
    {
        WsClient c;
        ASSERT_EQ(c.connect(g.port()), 101);
        // The jwt decides when both are given: the wrong static token beside it does no harm.
        c.send(connect_frame({{"jwt", g.access_token(ann)}, {"token", "wrong"}}));
        auto reply = json::parse(c.read_text().data);
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["payload"]["user"], (json{{"email", "ann@x.test"}, {"id", ann.id}, {"role", "manager"}}));
        // One event published once reaches every session.
        WsClient other;
        ASSERT_EQ(other.connect(g.port()), 101);
        other.send(connect_frame({{"token", "s3cret"}}));
        // Takes the answer to `connect` off the socket. It also shows that the session is running
        // before the event is published; one published earlier could miss it.
        other.read_text();
        g.state->event_tx->publish(R"({"type":"event","event":"agents.changed","payload":{}})");
        EXPECT_EQ(c.read_text().data, R"({"type":"event","event":"agents.changed","payload":{}})");
        EXPECT_EQ(other.read_text().data, R"({"type":"event","event":"agents.changed","payload":{}})");
    }
}

TEST(DashboardSocket, OpenGatewayIsAdministratorOnlyOnLoopbackAndStreamsMaskedLogs) {
    vellomar::test::InfoLogs info;
    Gateway g;  // no static token, no users
    WsClient c;
    ASSERT_EQ(c.connect(g.port()), 101);
    // Authenticated without a frame: a connect is an ordinary method now.
    c.send(connect_frame(json::object()));
    EXPECT_EQ(c.read_text().data,
              R"({"type":"res","id":"c1","ok":true,"payload":{"client_version":"unknown","status":"connected","version":""}})");
    // Logged before the client asks for logs, and expected to arrive all the same, with its
    // password masked.
    vellomar::log::info("vellomar_gateway::probe", "before subscribe password=early1");
    c.send(R"({"type":"req","id":"s","method":"logs.subscribe","params":{}})");
    // The reply and the line logged before it arrive in some order; collect until both are in.
    bool replied = false, early = false, late = false;
    // The second line is logged only after the reply has been read, so it surely falls after the
    // subscription. The flag keeps it to one time, as the loop goes round again for each frame.
    bool logged_late = false;
    // The gateway's own log lines may come in between, so frames that match nothing are passed
    // over. 50 frames bound the search.
    for (int i = 0; i < 50 && !(replied && early && late); ++i) {
        auto m = c.read_text();
        ASSERT_EQ(m.kind, WsMessage::Text);
        auto f = json::parse(m.data);
        if (f["type"] == "res" && f["id"] == "s") {
            EXPECT_TRUE(f["ok"].get<bool>());
            replied = true;
        } else if (f["type"] == "event" && f["event"] == "logs.entry") {
            auto msg = f["payload"]["message"].get<std::string>();
            // Checked on each log entry and not only on the two probes, so a raw secret repeated
            // in some other line fails too.
            EXPECT_EQ(msg.find("early1"), std::string::npos) << msg;
            EXPECT_EQ(msg.find("late2"), std::string::npos) << msg;
            if (msg == "before subscribe password=****") early = true;
            if (msg == "after subscribe token=****") {
                late = true;
                EXPECT_EQ(f["payload"]["level"], "info");
                EXPECT_EQ(f["payload"]["target"], "vellomar_gateway::probe");
            }
        }
        if (replied && !logged_late) {
            vellomar::log::info("vellomar_gateway::probe", "after subscribe token=late2");
            logged_late = true;
        }
    }
    EXPECT_TRUE(replied && early && late);
}

TEST(DashboardSocket, AnEmployeeCannotSubscribeToLogs) {
    Gateway g;
    auto emp = g.add_user("emp@x.test", auth::UserRole::Employee);
    WsClient c;
    ASSERT_EQ(c.connect(g.port()), 101);
    c.send(connect_frame({{"jwt", g.access_token(emp)}}));
    ASSERT_EQ(json::parse(c.read_text().data)["ok"], true);
    c.send(R"({"type":"req","id":"s","method":"logs.subscribe","params":{}})");
    EXPECT_EQ(c.read_text().data, R"({"type":"res","id":"s","ok":false,"error":"permission denied"})");
    // Lets info lines through for the rest of the test. Without it the line below might never be
    // logged and its absence would prove nothing.
    vellomar::test::InfoLogs info;
    vellomar::log::info("vellomar_gateway::probe", "not for employees");
    // An unknown method still gets an answer with its id. A log line sent to this socket would
    // have been read before it.
    c.send(R"({"type":"req","id":"n","method":"nothing","params":{}})");
    EXPECT_EQ(json::parse(c.read_text().data)["id"], "n");  // no logs.entry came first
}

TEST(DashboardSocket, OversizedMessageEndsTheSession) {
    Gateway g("s3cret");
    WsClient c;
    ASSERT_EQ(c.connect(g.port()), 101);
    c.send(connect_frame({{"token", "s3cret"}}));
    c.read_text();
    // One byte over 1 MiB, 1,048,577 in all, so the limit is checked at its edge. The session ends
    // with a close code and no error frame.
    c.send(std::string(1024 * 1024 + 1, 'a'));
    auto m = c.read();
    EXPECT_EQ(m.kind, WsMessage::Closed);
    EXPECT_EQ(c.close_reason().code, testnet::close_code::too_big);
}

TEST(DashboardSocket, RequestsRunOneAtATimeAndPushesAndPingsWaitForTheReply) {
    // The second argument changes the state before the gateway serves, so the extension and the
    // short ping interval are there from the first socket on.
    Gateway g(std::nullopt, [](gs::AppState& s) {
        s.extension = std::make_shared<SlowExtension>();
        s.timing.ping_interval = std::chrono::milliseconds(100);
    });
    WsClient c;
    ASSERT_EQ(c.connect(g.port()), 101);  // an open gateway: no handshake
    // An answered request proves that the session is running, which gives the count of pings below
    // a firm start.
    c.send(R"({"type":"req","id":"z","method":"logs.unsubscribe","params":{}})");
    ASSERT_EQ(json::parse(c.read_text().data)["id"], "z");
    const int pings_before = c.pings;

    // `b` is sent at once but has to wait for `a`, which takes 700 ms. The pause of 200 ms makes
    // sure that `a` is under way when the event is published.
    c.send(R"({"type":"req","id":"a","method":"test.slow","params":{"ms":700}})");
    c.send(R"({"type":"req","id":"b","method":"logs.unsubscribe","params":{}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g.state->event_tx->publish(R"({"type":"event","event":"agents.changed","payload":{}})");

    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        auto f = json::parse(c.read_text().data);
        // Events go by their name and replies by their id, so one list shows the order of both.
        order.push_back(f["type"] == "event" ? f["event"].get<std::string>() : f["id"].get<std::string>());
        if (i == 0) {
            // Seven ticks fell due while "a" ran; their one ping waits for the reply (a tick that
            // came just before "a" arrived may have gone out).
            EXPECT_LE(c.pings - pings_before, 1);
        }
    }
    // The event goes out between the two replies: it waits for the request that is running but not
    // for the one behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "agents.changed", "b"}));

    // Pings go on after the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    c.send(R"({"type":"req","id":"c","method":"logs.unsubscribe","params":{}})");
    EXPECT_EQ(json::parse(c.read_text().data)["id"], "c");
    EXPECT_GE(c.pings - pings_before, 2);
}

using UserSocket = gwtest_socket::TokenSocket;

// A manager demoted while their socket is open: the socket is closed at the change, the next
// method on it (the direct way) gets no answer of the old role, and the token they signed in
// with opens nothing and reads nothing any more. A suspension ends every socket of the user.
TEST(DashboardSocket, ADemotionOrSuspensionEndsTheUsersOpenSocketsAndTheirTokens) {
    Gateway g;
    const auto boss = g.add_user("boss@x.test", auth::UserRole::Admin);
    const auto ann = g.add_user("ann@x.test", auth::UserRole::Manager);
    const auto anns_token = g.access_token(ann);
    UserSocket admin(g.port(), g.access_token(boss));
    UserSocket manager(g.port(), anns_token);
    ASSERT_EQ(manager.hello["ok"], true) << manager.hello;
    // Shows that the socket works before the change, so that its end can be laid to the demotion.
    ASSERT_EQ(manager.call("logs.unsubscribe")["ok"], true);

    ASSERT_EQ(admin.call("users.update", {{"user_id", ann.id}, {"role", "employee"}})["ok"], true);
    // The request and the close may cross. Null means that the close came first, and a refusal is
    // as good; only a success would mean that the old role still counted.
    const auto after = manager.call("logs.subscribe");
    EXPECT_TRUE(after.is_null() || after["ok"] == false) << after;
    EXPECT_TRUE(manager.closed());

    // The token hasn't run out, so it is the change of the account that refuses it. The REST side
    // must turn it down by the same rule.
    UserSocket again(g.port(), anns_token);
    EXPECT_EQ(again.hello["ok"], false);
    EXPECT_EQ(again.hello["error"],
              "JWT authentication failed: token revoked: the account changed since it was issued; sign in again");
    EXPECT_EQ(testnet::http_call(g.port(), "GET", "/api/me", {{"authorization", "Bearer " + anns_token}}).status, 401);

    // A token issued after the change works, with the new role; a suspension ends it too.
    const auto demoted = **g.state->user_db->get_user(ann.id);
    UserSocket employee(g.port(), g.access_token(demoted));
    ASSERT_EQ(employee.hello["ok"], true) << employee.hello;
    EXPECT_EQ(employee.call("logs.subscribe")["error"], "permission denied");
    ASSERT_EQ(admin.call("users.remove", {{"user_id", ann.id}})["ok"], true);
    EXPECT_TRUE(employee.closed());
    EXPECT_EQ(admin.call("users.me")["ok"], true) << "the administrator's own socket goes on";
}

// An agent taken from a user, or their level on it lowered, ends their open sockets and the
// tokens that still name the old binding, as a demotion does; a binding given or raised ends
// nothing (the old tokens say less than the user may now do).
TEST(DashboardSocket, AnAgentTakenOrLoweredEndsTheUsersOpenSocketsAndTheirTokens) {
    // `ends` says whether the user's sockets and old tokens must stop working. A missing `first`
    // leaves the user unbound at the start.
    struct Case {
        const char* name;
        std::optional<const char*> first;  // the binding before, if any
        std::optional<const char*> then;   // the change: a level to bind at, or none to unbind
        bool ends;
    };
    // Operator to viewer takes something away and ends them; viewer to operator doesn't. The last
    // two cases change nothing, and the calls must still succeed without ending a session.
    const Case cases[] = {
        {"unbound", "operator", std::nullopt, true},
        {"lowered", "operator", "viewer", true},
        {"raised", "viewer", "operator", false},
        {"bound anew", std::nullopt, "viewer", false},
        {"the same again", "operator", "operator", false},
        {"unbound though never bound", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new gateway for each case, so that no binding, revoked token or count of upgrades
        // carries over.
        Gateway g;
        const auto boss = g.add_user("boss@x.test", auth::UserRole::Admin);
        const auto ann = g.add_user("ann@x.test", auth::UserRole::Employee);
        UserSocket admin(g.port(), g.access_token(boss));
        if (c.first) ASSERT_EQ(admin.call("users.bind_agent", {{"user_id", ann.id}, {"agent_name", "nimo"}, {"access_level", *c.first}})["ok"], true);
        // Issued after the first binding, so the token names it. A token made earlier would hold
        // no binding that could be outdated.
        const auto token = *g.state->jwt_config->issue_access_token(ann, *g.state->user_db->get_user_agents(ann.id));
        UserSocket employee(g.port(), token);
        ASSERT_EQ(employee.hello["ok"], true) << c.name << ": " << employee.hello;

        const auto changed = c.then ? admin.call("users.bind_agent", {{"user_id", ann.id}, {"agent_name", "nimo"}, {"access_level", *c.then}})
                                    : admin.call("users.unbind_agent", {{"user_id", ann.id}, {"agent_name", "nimo"}});
        ASSERT_EQ(changed["ok"], true) << c.name << ": " << changed;
        if (c.ends) {
            const auto after = employee.call("users.me");
            EXPECT_TRUE(after.is_null() || after["ok"] == false) << c.name << ": " << after;
            EXPECT_TRUE(employee.closed()) << c.name;
            EXPECT_EQ(UserSocket(g.port(), token).hello["ok"], false) << c.name << ": the token of the old binding";
            // Both the user and the bindings are read again, so this token says what is true after
            // the change. It has to be accepted, or the user could not sign in again.
            const auto now = **g.state->user_db->get_user(ann.id);
            EXPECT_EQ(UserSocket(g.port(), *g.state->jwt_config->issue_access_token(now, *g.state->user_db->get_user_agents(ann.id))).hello["ok"], true)
                << c.name << ": a token of the binding as it is now";
        } else {
            // The session of the unchanged or better placed user goes on, and its token still
            // opens new sockets.
            EXPECT_EQ(employee.call("users.me")["ok"], true) << c.name;
            EXPECT_EQ(UserSocket(g.port(), token).hello["ok"], true) << c.name;
        }
        EXPECT_EQ(admin.call("users.me")["ok"], true) << c.name << ": the administrator's own socket goes on";
    }
}

// A user who changes their own password goes on in the socket they changed it from, with the new
// tokens; every other socket of theirs ends, and the old tokens open none. An administrator's
// reset of the password ends them all.
TEST(DashboardSocket, APasswordChangeKeepsOnlyTheSocketThatMadeIt) {
    Gateway g;
    const auto boss = g.add_user("boss@x.test", auth::UserRole::Admin);
    const auto ann = g.add_user("ann@x.test", auth::UserRole::Employee, "old password");
    const auto old_token = g.access_token(ann);
    // Two sockets with the same token, so what sets them apart is only which one makes the change,
    // not how they signed in.
    UserSocket here(g.port(), old_token), elsewhere(g.port(), old_token);
    ASSERT_EQ(here.hello["ok"], true);
    ASSERT_EQ(elsewhere.hello["ok"], true);

    const auto changed = here.call("users.update", {{"password", "new password"}, {"current_password", "old password"}});
    ASSERT_EQ(changed["ok"], true) << changed;
    EXPECT_TRUE(elsewhere.closed());
    // The session goes on although the token it was opened with is refused from now on, as the
    // next check shows.
    EXPECT_EQ(here.call("users.me")["ok"], true) << "the changing session goes on";
    EXPECT_EQ(UserSocket(g.port(), old_token).hello["ok"], false);
    // The reply to the change carries the token that opens further sockets in place of the old
    // one.
    UserSocket renewed(g.port(), changed["payload"]["access_token"].get<std::string>());
    ASSERT_EQ(renewed.hello["ok"], true) << renewed.hello;

    UserSocket admin(g.port(), g.access_token(boss));
    ASSERT_EQ(admin.call("users.update", {{"user_id", ann.id}, {"password", "reset password"}})["ok"], true);
    // Being spared at one's own change gives no lasting exemption: the reset ends this socket and
    // the one opened with the renewed token.
    EXPECT_TRUE(here.closed());
    EXPECT_TRUE(renewed.closed());
}
