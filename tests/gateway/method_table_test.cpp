// The dashboard method table as data (every name, every gate), the answers the table gives itself,
// the catalogue, and the two shared checks.
#include "fixture.hpp"

#include "core/runtime.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/server/extension.hpp"

#include <nlohmann/json.hpp>

#include <set>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;

namespace table_test {

// The id and email are fixed, so callers differ only in role and in the per-agent levels. Leaving
// access out gives a caller with no agent of their own.
auth::UserContext as(auth::UserRole role, std::map<std::string, auth::AccessLevel> access = {}) {
    auth::UserContext u;
    u.user_id = "t1";
    u.email = "t1@x.test";
    u.role = role;
    u.agent_access = std::move(access);
    return u;
}

// The order of the members matters: state is built from home and clock, so both must be declared
// before it, and they are destroyed after it.
struct Table {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state = make_state(home, clock);
    vellomar::core::Runtime rt{1};

    // The reply as {"ok": ..., "payload"/"error": ...}.
    json call(std::string method, json params = nullptr, auth::UserContext user = as(auth::UserRole::Admin)) {
        // Dispatch is a coroutine taking the state by reference; block_on waits for its end here,
        // so the state outlives the call.
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (!res) return json{{"ok", false}, {"error", "not a response"}};
        // Such a reply has text but no payload value, so it is encoded and parsed back. Without
        // this branch the next line would report null for it.
        if (res->ok && !res->payload && res->payload_text)  // a fixed answer, as the frame writes it
            return json{{"ok", true}, {"payload", json::parse(out.reply.encode())["payload"]}};
        if (res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res->error ? *res->error : json("")}};
    }
    // A successful reply has no "error" key and gives "" here, so comparing with a non-empty text
    // also proves that the call failed.
    std::string error(std::string method, json params = nullptr, auth::UserContext user = as(auth::UserRole::Admin)) {
        return call(std::move(method), std::move(params), std::move(user)).value("error", "");
    }
};

// Reduces a gate to one word to count and compare. A role gate reads as "admin" or, for any other
// role, "manager"; an agent gate reads as its access level.
std::string gate_text(const gh::Gate& g) {
    switch (g.kind) {
        case gh::Gate::Kind::None: return "none";
        case gh::Gate::Kind::Role: return g.role == auth::UserRole::Admin ? "admin" : "manager";
        case gh::Gate::Kind::Agent: return std::string(auth::to_string(g.level));
    }
    return "?";
}

}  // namespace table_test

using namespace table_test;

TEST(MethodTableRows, EveryNameWithItsGate) {
    auto table = gh::method_table();
    // The counts below add up to this total: 61 + 17 + 13 + 34 = 125, so no row has a gate outside
    // those groups. A new method changes this number and one of the counts.
    EXPECT_EQ(table.size(), 125u);
    std::map<std::string, int> counts;
    for (const auto* row : table) ++counts[gate_text(row->gate)];
    // users.update is open: its handler lets a user change only their own name and password. The
    // five agent-wiki reads take a viewer gate on the agent. The partner's customer list is for
    // administrators, as its edits are.
    EXPECT_EQ(counts["admin"], 61);
    EXPECT_EQ(counts["manager"], 17);
    // The three agent levels are counted together, so a row moving from viewer to owner leaves the
    // sum at 13; the rows listed below pin levels one by one.
    EXPECT_EQ(counts["viewer"] + counts["operator"] + counts["owner"], 13);
    EXPECT_EQ(counts["none"], 34);

    // Names paired with their gates catch what counts cannot, such as two methods that have
    // swapped gates.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"ping", "none"},          {"connect", "none"},           {"agents.list", "none"},
        {"agents.create", "admin"}, {"agents.remove", "admin"},    {"agents.pause", "manager"},
        {"agents.resume", "manager"}, {"agents.status", "viewer"}, {"agents.inspect", "viewer"},
        {"agents.update", "owner"}, {"agents.delegate", "operator"}, {"agents.delegate_answer", "operator"}, {"wiki.read", "viewer"},
        {"wiki.lint", "viewer"},   {"shared_wiki.read", "none"},   {"users.list", "admin"},
        {"users.me", "none"},      {"users.update", "none"},       {"analytics.summary", "manager"},
        {"logs.subscribe", "manager"}, {"logs.unsubscribe", "none"}, {"billing.usage", "none"},
        {"memory.search", "viewer"}, {"cron.resume", "admin"}, {"cron.output", "admin"},
        {"accounts.test", "admin"}, {"accounts.reset", "admin"},
    };
    for (const auto& [name, gate] : rows) {
        const auto* row = gh::find_method(name);
        // Stops the test on an unknown name, because the next check reads through the pointer.
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(gate_text(row->gate), gate) << name;
    }
}

TEST(MethodTableRows, NamesMatchOnlyExactly) {
    Table t;
    // The refusal repeats the name exactly as sent, with its case and spaces kept, and the empty
    // name ends the message right after the colon and space.
    for (std::string name : {"Agents.list", "agents.list ", " agents.list", "agents", ""})
        EXPECT_EQ(t.error(name), "Unknown method: " + name) << '"' << name << '"';
    // The agent gate wants a string agent_id, from administrators too.
    EXPECT_EQ(t.error("agents.status"), "missing agent_id parameter");
    EXPECT_EQ(t.error("agents.status", json{{"agent_id", 5}}), "missing agent_id parameter");
    // An administrator passes the agent gate for an id that does not exist, so this answer comes
    // from the step after the gate.
    EXPECT_EQ(t.error("agents.status", json{{"agent_id", "nobody"}}), "Agent not found: nobody");
}

TEST(MethodTableRows, FamiliesRefuseAfterTheirGate) {
    Table t;
    EXPECT_EQ(t.error("cron.list"), "Cron store not initialized yet — retry in a moment");
    // The same call as above from a manager: being refused for permission, and not for the missing
    // store, shows that the gate is checked first.
    EXPECT_EQ(t.error("cron.list", nullptr, as(auth::UserRole::Manager)), "permission denied");
    // The wiki reads are for those who may see the agent.
    const auto employee = as(auth::UserRole::Employee, {{"support", auth::AccessLevel::Viewer}});
    // The employee's access map has an entry for "support" only, so "ops" is refused before any
    // page is looked at.
    EXPECT_EQ(t.error("wiki.read", json{{"agent_id", "ops"}}, employee), "permission denied");
    // Viewer access to "support" passes the gate, and the path itself is then refused while the
    // page is read. The error text therefore carries the handler's prefix.
    EXPECT_EQ(t.error("wiki.read", json{{"agent_id", "support"}, {"page_path", "../x.md"}}, employee),
              "Failed to read page: memory error: path traversal not allowed");
    // The same viewer level that opens wiki.read is below the owner level that agents.update asks
    // for.
    EXPECT_EQ(t.error("agents.update", json{{"agent_id", "support"}}, employee), "permission denied");
}

TEST(BuiltInAnswers, HandshakeNamesPingAndFixedAnswers) {
    Table t;
    t.state->version = "2.0.0-test";
    EXPECT_EQ(t.call("connect", json{{"version", "web-1"}})["payload"],
              (json{{"client_version", "web-1"}, {"status", "connected"}, {"version", "2.0.0-test"}}));
    // Null params, a version that is not a string, and params that are not an object all fall back
    // to "unknown" instead of failing the handshake.
    for (const json& params : {json(nullptr), json{{"version", 3}}, json("text"), json::array()})
        EXPECT_EQ(t.call("connect", params)["payload"]["client_version"], "unknown") << params;
    // The server's version is passed on as it stands: an empty one stays empty and gets no
    // "unknown" in its place.
    t.state->version = "";
    EXPECT_EQ(t.call("connect")["payload"]["version"], "");

    EXPECT_EQ(t.call("hello-ok", json{{"x", 1}})["payload"], (json{{"ack", true}}));
    EXPECT_EQ(t.call("ping", nullptr, as(auth::UserRole::Employee))["payload"], (json{{"pong", true}}));
    const auto a = t.call("connect.challenge")["payload"]["challenge"].get<std::string>();
    const auto b = t.call("connect.challenge")["payload"]["challenge"].get<std::string>();
    // The challenge has the shape of a version 4 UUID: 36 characters in groups of 8-4-4-4-12. The
    // version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[14], '4');
    const auto sub = t.call("activity.subscribe", json{{"filter", "x"}});
    // The filter has no effect on the reply: with and without it the two answers are equal.
    EXPECT_EQ(sub, t.call("activity.subscribe"));
    EXPECT_EQ(sub["payload"]["broadcast_mode"], "all_events");
    EXPECT_EQ(t.error("marketplace.install"), "Marketplace install is not yet available");
}

// Answers ping itself; everything else goes to the table.
struct PingExtension : gs::GatewayExtension {
    // An empty optional means "not mine", and dispatch then goes on to the table. A frame ends the
    // search, so the table's own answer to ping is not used.
    boost::asio::awaitable<std::optional<gs::WsFrame>> handle_method(std::string method, json, auth::UserContext) override {
        if (method == "ping") co_return gs::WsFrame::ok_response("", json{{"pong", "extension"}});
        co_return std::nullopt;
    }
};

TEST(BuiltInAnswers, AnExtensionMayAnswerPing) {
    Table t;
    t.state->extension = std::make_shared<PingExtension>();
    EXPECT_EQ(t.call("ping")["payload"]["pong"], "extension");
    // The extension returned nothing for this name, so the answer shows that the table is still
    // reached with an extension in place.
    EXPECT_EQ(t.call("hello-ok")["payload"]["ack"], true);
}

TEST(ToolsCatalog, SixtyServedNamesInAFixedOrder) {
    Table t;
    const auto answer = t.call("tools.catalog");
    // The catalogue takes no notice of params, and two calls in a row give equal answers.
    EXPECT_EQ(answer, t.call("tools.catalog", json{{"anything", 1}}));
    const auto& tools = answer["payload"]["tools"];
    // Must stop the test when the size is wrong, since the first, last and twentieth entries are
    // read next.
    ASSERT_EQ(tools.size(), 60u);
    EXPECT_EQ(tools.front(), (json{{"description", "List all registered agents"}, {"name", "agents.list"}}));
    EXPECT_EQ(tools.back()["name"], "analytics.cost_savings");
    EXPECT_EQ(tools[19]["description"], "List extracted key insights (P2 Key-Fact Accumulator)");
    std::set<std::string> names;
    for (const auto& entry : tools) {
        const auto name = entry["name"].get<std::string>();
        // The set's insert reports false for a name it already holds, so a duplicate entry fails
        // here under its own name.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_NE(gh::find_method(name), nullptr) << name;
        const auto d = entry["description"].get<std::string>();
        // The empty check must come first, because calling back() on an empty string is undefined.
        EXPECT_FALSE(d.empty() || d.back() == '.') << name;
        // The agent_id lets methods with an agent gate get as far as their handler. Any other
        // outcome passes, including success, which reads as "".
        EXPECT_NE(t.error(name, json{{"agent_id", "x"}}), "Unknown method: " + name);
    }
    // The catalogue is a chosen part of the table: cron.resume and users.me have rows there but
    // are not listed, while cron.pause is.
    for (const char* absent : {"tools.catalog", "cron.resume", "cron.update", "users.me"}) EXPECT_FALSE(names.contains(absent));
    EXPECT_TRUE(names.contains("cron.pause"));
}

TEST(SharedChecks, AgentIdRule) {
    // An id has 1 to 64 characters, lowercase letters, digits and hyphens, with no hyphen at
    // either end. So 64 letters pass and 65 fail, and dots, underscores, spaces, capitals and
    // non-ASCII bytes are refused.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},           {std::string(64, 'a'), true}, {"my-agent", true}, {"a1-b2", true},
        {"", false},           {std::string(65, 'a'), false}, {"-agent", false},  {"agent-", false},
        {"My-Agent", false},   {"agent_1", false},            {"agent.1", false}, {"a b", false},
        {"caf\xc3\xa9", false}, {"..", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(gh::is_valid_agent_id(id), ok) << id;
}

TEST(SharedChecks, PrivateAddresses) {
    // Most cases sit on either side of a range's edge: 172.16 to 172.31 is private, 172.15 and
    // 172.32 are not; 100.64 is, 100.63 is not; fe80 to febf is, fec0 is not. An address mapped
    // under ::ffff: is judged by its IPv4 part, and square brackets are accepted. False also
    // covers text that is not an address, such as a host name.
    const std::pair<std::string_view, bool> cases[] = {
        {"172.15.0.1", false},  {"172.32.0.1", false},         {"172.16.0.1", true},      {"172.31.255.255", true},
        {"100.63.0.1", false},  {"100.64.0.1", true},          {"0.0.0.1", false},        {"0.0.0.0", true},
        {"255.255.255.255", true}, {"10.1.2.3", true},         {"127.0.0.1", true},       {"169.254.1.1", true},
        {"192.168.0.1", true},  {"8.8.8.8", false},            {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false},
        {"fe80::1", true},      {"febf::1", true},             {"fd00::1", true},         {"fec0::1", false},
        {"ff02::1", false},     {"::", true},                  {"::1", true},             {"[::1]", true},
        {"::10.0.0.1", false},  {"2001:db8::1", false},        {"localhost", false},      {"", false},
    };
    for (const auto& [address, is_private] : cases) EXPECT_EQ(gh::is_private_ip(address), is_private) << address;
}

// What a family reads is a record of its own type: found by that type alone, refused by name when
// the state was built without it, and a record a reader holds stays whole when a builder puts
// another in its place.
namespace table_test {
// NAME is what a refusal calls the record when it is absent, so a record type has to supply it.
struct First {
    static constexpr std::string_view NAME = "first record";
    std::string text = "one";
};
struct Second {
    static constexpr std::string_view NAME = "second record";
    int number = 2;
};
}  // namespace table_test

TEST(FamilyRecords, ARecordIsFoundByItsTypeAndOutlivesItsReplacement) {
    gs::FamilyRecords records;
    records.put(std::make_shared<First>());
    // get gives a reference and throws when the type is absent, while find gives a pointer that is
    // null in that case.
    EXPECT_EQ(records.get<First>().text, "one");
    EXPECT_EQ(records.find<Second>(), nullptr);
    try {
        (void)records.get<Second>();
        // Reached only if get returned instead of throwing; without it the test would pass with no
        // exception at all.
        ADD_FAILURE() << "a missing record was given out";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the dashboard state was built without its second record");
    }
    // The test keeps no owning pointer to the first record, so reading this reference after the
    // second put relies on the store keeping the replaced record alive.
    const auto& held = records.get<First>();
    auto replacement = std::make_shared<First>();
    replacement->text = "two";
    records.put(replacement);
    EXPECT_EQ(held.text, "one");
    // New lookups give the replacement, and it is the very object that was put in, not a copy.
    EXPECT_EQ(records.find<First>(), replacement);
}

// A method whose family's record is missing answers an internal error naming it; the others go on.
TEST(FamilyRecords, AStateWithoutAFamilysRecordFailsThatFamilyOnly) {
    table_test::Table t;
    // Built by hand and not by make_state: it gets a home and a dispatch function, but no family
    // records.
    gs::AppState bare;
    bare.home = t.home.path();
    bare.dispatch = gh::dispatch;
    auto out = t.rt.block_on(gh::dispatch(bare, "heartbeat.status", nullptr, table_test::as(auth::UserRole::Admin)));
    const auto* res = out.reply.response();
    ASSERT_TRUE(res);
    ASSERT_FALSE(res->ok);
    // The text of the exception thrown by the record lookup becomes the reply's error behind
    // "Internal error: ", so the failure reaches the caller as an ordinary refusal.
    EXPECT_EQ(*res->error, "Internal error: the dashboard state was built without its heartbeat record");
    // The same method on the fixture's full state finds its record and gets as far as the
    // handler's own answer.
    EXPECT_EQ(t.call("heartbeat.status")["error"], "Heartbeat scheduler not running");
}
