// The dashboard methods over the real /ws of a running `vellomar gateway`: an administrator, a
// manager and an employee (viewer of `support`) signed in through /api/login, each calling what
// their role allows and what it does not.
#include "agent/fixtures.hpp"
#include "auth/db.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "signed_in_session.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace dashboard_ws {

using namespace gatest;
using nlohmann::json;

// One password serves every account the tests create and every sign-in, so create_user and Session
// cannot disagree about it.
const std::string PASSWORD = "a long password";

// Supplies the shared password, so a test names just the port and the e-mail. The account must
// already be in users.db and the gateway must be answering on that port.
struct Session : SignedInSession {
    Session(std::uint16_t port, const std::string& email) : SignedInSession(port, email, PASSWORD) {}
};

}  // namespace dashboard_ws

using namespace dashboard_ws;

// Checks the role gates by what comes back over the socket: a table of calls with their expected
// outcomes, then the agent list each role sees, then the version fields of the connect reply.
TEST(DashboardOverTheSocket, EachRoleGetsWhatItsGatesAllow) {
    vellomar::test::TempHome home;
    home.write("config.toml", "");  // an installation: the gateway does not onboard its own agent
    // Just the first element spells out std::pair: the list's element type is deduced from it, and
    // the later braces convert to that pair of const char*.
    for (const auto& [name, role] : {std::pair{"main", "main"}, {"support", "specialist"}, {"ops", "worker"}})
        home.write(std::string("agents/") + name + "/agent.toml", vellomar::test::agent_toml({.name = name, .role = role}));
    {
        // The inner block drops this handle on users.db before the gateway process is started on
        // the same home. The accounts have to exist by then, because the sessions below sign in
        // with them.
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->create_user("admin@x.test", "Admin", PASSWORD, vellomar::auth::UserRole::Admin));
        ASSERT_TRUE((*db)->create_user("manager@x.test", "Manager", PASSWORD, vellomar::auth::UserRole::Manager));
        // This result is kept because binding needs the new user's id. The manager gets no binding
        // at all, which the agent lists checked at the end depend on.
        auto employee = (*db)->create_user("employee@x.test", "Employee", PASSWORD, vellomar::auth::UserRole::Employee);
        ASSERT_TRUE(employee);
        ASSERT_TRUE((*db)->bind_agent(employee->id, "support", vellomar::auth::AccessLevel::Viewer));
    }
    const auto port = free_port();
    // The port goes in through the environment, so the process and the sessions agree on it. The
    // version string is an arbitrary marker that the connect reply must return.
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}, {"VELLOMAR_VERSION", "9.8.7-dash"}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    Session admin(port, "admin@x.test"), manager(port, "manager@x.test"), employee(port, "employee@x.test");
    // Holds a pointer to the session, so rows for one user share one sign-in and the sessions have
    // to outlive the table.
    struct Case {
        Session* who;
        std::string method;
        json params;
        std::string outcome;  // "ok" or the error text
    };
    // Rows run in order against one gateway and build on each other: qa-bot is created, inspected,
    // paused and removed, and ops is resumed after its pause. Moving the removal up would break
    // the rows that use qa-bot, and dropping it would add a fourth name to the admin's list below.
    // Removing main is refused to an admin too, with a text of its own instead of the permission
    // error.
    const Case cases[] = {
        {&employee, "agents.status", {{"agent_id", "support"}}, "ok"},
        {&employee, "agents.inspect", {{"agent_id", "ops"}}, "permission denied"},
        {&employee, "agents.pause", {{"agent_id", "support"}}, "permission denied"},
        {&employee, "agents.create", {{"name", "x"}}, "permission denied"},
        {&employee, "agents.remove", {{"agent_id", "support"}}, "permission denied"},
        {&employee, "users.list", json::object(), "permission denied"},
        {&employee, "users.me", json::object(), "ok"},
        {&employee, "wiki.pages", {{"agent_id", "ops"}}, "permission denied"},
        {&manager, "agents.pause", {{"agent_id", "ops"}}, "ok"},
        {&manager, "agents.resume", {{"agent_id", "ops"}}, "ok"},
        {&manager, "agents.create", {{"name", "x"}}, "permission denied"},
        {&manager, "users.list", json::object(), "permission denied"},
        {&admin, "agents.create", {{"name", "qa-bot"}}, "ok"},
        {&admin, "agents.inspect", {{"agent_id", "qa-bot"}}, "ok"},
        {&admin, "agents.pause", {{"agent_id", "qa-bot"}}, "ok"},
        {&admin, "agents.remove", {{"agent_id", "qa-bot"}}, "ok"},
        {&admin, "agents.remove", {{"agent_id", "main"}}, "Cannot remove the main agent"},
        {&admin, "users.list", json::object(), "ok"},
        {&admin, "tools.catalog", json::object(), "ok"},
        {&manager, "accounts.budget_summary", json::object(), "ok"},
        {&manager, "accounts.list", json::object(), "permission denied"},
        {&manager, "mcp.list", json::object(), "permission denied"},
        {&employee, "models.list", json::object(), "ok"},
        {&employee, "channels.status", json::object(), "permission denied"},
        {&admin, "accounts.list", json::object(), "ok"},
        {&admin, "channels.status", json::object(), "ok"},
        {&admin, "mcp.list", json::object(), "ok"},
        {&admin, "mcp.oauth.providers", json::object(), "ok"},
        {&admin, "mcp.update", {{"agent_id", "support"}, {"action", "remove"}, {"server_name", "vellomar"}},
         "The 'vellomar' server belongs to the gateway and cannot be changed"},
    };
    for (const auto& c : cases) {
        const auto frame = c.who->call(c.method, c.params);
        // The error text is read only from a failed reply; a failed reply must carry it as a
        // string.
        const std::string got = frame["ok"].get<bool>() ? "ok" : frame["error"].get<std::string>();
        // EXPECT lets the remaining rows run after a mismatch, and the method, parameters and
        // whole reply identify the row that failed.
        EXPECT_EQ(got, c.outcome) << c.method << " " << c.params.dump() << " " << frame.dump();
    }

    // Sorting makes the comparison independent of the order in which the gateway lists agents.
    auto names = [](const json& frame) {
        std::vector<std::string> out;
        for (const auto& a : frame["payload"]["agents"]) out.push_back(a["name"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(employee.call("agents.list")), std::vector<std::string>{"support"});
    // With no binding the manager's list is empty, although the table let the same manager pause
    // and resume ops.
    EXPECT_EQ(names(manager.call("agents.list")), std::vector<std::string>{});
    // The extra parentheses keep the commas inside the braces from being taken as macro argument
    // separators.
    EXPECT_EQ(names(admin.call("agents.list")), (std::vector<std::string>{"main", "ops", "support"}));
    const auto hello = admin.call("connect", json{{"version", "web"}});
    EXPECT_EQ(hello["payload"]["client_version"], "web");
    EXPECT_EQ(hello["payload"]["version"], "9.8.7-dash");

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// The viewer and the operator have the same Employee role and differ only in their access level on
// agent a, so differing outcomes between them come from the binding. Agent b is bound to nobody.
TEST(DashboardOverTheSocket, KnowledgePagesFollowEachRole) {
    vellomar::test::TempHome home;
    home.write("config.toml", "");
    for (const auto* name : {"main", "a", "b"})
        home.write(std::string("agents/") + name + "/agent.toml", vellomar::test::agent_toml({.name = name, .role = "worker"}));
    home.write("agents/a/wiki/_index.md", "- [Acme](entities/acme.md)\n");
    // The body holds the word cranes, which the search below asks for, and the path under wiki/ is
    // the one used later as page_path and as the expected hit.
    home.write("agents/a/wiki/entities/acme.md", "---\ntitle: Acme\n---\n# Acme\nAcme builds cranes.\n");
    {
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->create_user("admin@x.test", "Admin", PASSWORD, vellomar::auth::UserRole::Admin));
        ASSERT_TRUE((*db)->create_user("manager@x.test", "Manager", PASSWORD, vellomar::auth::UserRole::Manager));
        auto viewer = (*db)->create_user("viewer@x.test", "Viewer", PASSWORD, vellomar::auth::UserRole::Employee);
        auto op = (*db)->create_user("operator@x.test", "Operator", PASSWORD, vellomar::auth::UserRole::Employee);
        // Both results are checked before their ids are read in the bindings below.
        ASSERT_TRUE(viewer && op);
        ASSERT_TRUE((*db)->bind_agent(viewer->id, "a", vellomar::auth::AccessLevel::Viewer));
        ASSERT_TRUE((*db)->bind_agent(op->id, "a", vellomar::auth::AccessLevel::Operator));
    }
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    Session admin(port, "admin@x.test"), manager(port, "manager@x.test"), viewer(port, "viewer@x.test"),
        op(port, "operator@x.test");
    // A search that also names a conversation: the table expects it to be refused to the viewer
    // and allowed to the operator.
    const json cited{{"agent_id", "a"}, {"query", "cranes"}, {"conversation_id", "conv-1"}};
    // Sent first by the manager, who must be refused, and later by the admin, whose call has to
    // take effect.
    const json set{{"agent_id", "a"}, {"page_path", "entities/acme.md"}, {"trust", 0.2}, {"lock", true}};
    struct Case {
        Session* who;
        std::string method;
        json params;
        std::string outcome;
    };
    // Access is judged per agent: the viewer reads a but not b. The manager may audit trust
    // without a binding but may not override it.
    const Case cases[] = {
        {&viewer, "memory.search", {{"agent_id", "a"}, {"query", "x"}}, "ok"},
        {&viewer, "memory.search", {{"agent_id", "b"}, {"query", "x"}}, "permission denied"},
        {&viewer, "wiki.pages", {{"agent_id", "a"}}, "ok"},
        {&viewer, "wiki.pages", {{"agent_id", "b"}}, "permission denied"},
        {&viewer, "wiki.search", cited, "permission denied"},
        {&viewer, "shared_wiki.stats", json::object(), "ok"},
        {&op, "wiki.search", cited, "ok"},
        {&manager, "wiki.trust_audit", {{"agent_id", "a"}}, "ok"},
        {&manager, "wiki.trust_override", set, "permission denied"},
    };
    for (const auto& c : cases) {
        const auto frame = c.who->call(c.method, c.params);
        const std::string got = frame["ok"].get<bool>() ? "ok" : frame["error"].get<std::string>();
        EXPECT_EQ(got, c.outcome) << c.method << " " << c.params.dump() << " " << frame.dump();
    }
    EXPECT_EQ(op.call("wiki.search", cited)["payload"]["hits"][0]["path"], "entities/acme.md");

    // The trust store is opened as the gateway starts its services.
    json done;
    // Makes up to 50 tries with 100 ms between them, about five seconds of waiting. Success or any
    // other error ends the loop at once, so a real failure is reported by the assertion below
    // without using up the wait.
    for (int i = 0; i < 50; ++i) {
        done = admin.call("wiki.trust_override", set);
        if (done["ok"].get<bool>() || done["error"] != "Trust store not initialized") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
    // The value passes through a 32-bit float: 0.2 becomes the nearest float, which prints as
    // 0.20000000298023224 once widened to double.
    EXPECT_EQ(done["payload"]["new_trust"].dump(), "0.20000000298023224");
    // Reading the history is open to the manager, who was refused the override itself.
    const auto history = manager.call("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}});
    EXPECT_EQ(history["payload"]["rows"][0]["signal_kind"], "manual_override");

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// Three employees bound to support at different levels are set beside an admin and an unbound
// manager, and all five send the same four requests.
TEST(DashboardOverTheSocket, ChannelAndAgentEditsFollowEachRole) {
    vellomar::test::TempHome home;
    home.write("config.toml", "");
    for (const auto& [name, role] : {std::pair{"main", "main"}, {"support", "specialist"}})
        home.write(std::string("agents/") + name + "/agent.toml", vellomar::test::agent_toml({.name = name, .role = role}));
    {
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->create_user("admin@x.test", "Admin", PASSWORD, vellomar::auth::UserRole::Admin));
        ASSERT_TRUE((*db)->create_user("manager@x.test", "Manager", PASSWORD, vellomar::auth::UserRole::Manager));
        // The e-mail doubles as the display name, and the level is the one thing that differs
        // between these accounts.
        for (const auto& [email, level] : {std::pair{"owner@x.test", vellomar::auth::AccessLevel::Owner},
                                           {"operator@x.test", vellomar::auth::AccessLevel::Operator},
                                           {"viewer@x.test", vellomar::auth::AccessLevel::Viewer}}) {
            auto u = (*db)->create_user(email, email, PASSWORD, vellomar::auth::UserRole::Employee);
            ASSERT_TRUE(u);
            ASSERT_TRUE((*db)->bind_agent(u->id, "support", level));
        }
    }
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    Session admin(port, "admin@x.test"), manager(port, "manager@x.test"), owner(port, "owner@x.test"),
        op(port, "operator@x.test"), viewer(port, "viewer@x.test");
    const std::string denied = "permission denied";
    // Requests that pass a gate end in a harmless refusal or change of their own.
    const json add = {{"type", "teams"}, {"config", {{"token", "t"}}}};
    const json remove = {{"type", "irc:support"}};
    // Setting the same icon again changes nothing further, so the admin's and the owner's rows do
    // not affect each other.
    const json update = {{"agent_id", "support"}, {"icon", "*"}};
    const json delegate = {{"agent_id", "support"}, {"prompt", "hello"}};
    // One row per user, with the expected outcome of each request in the field of the same name.
    struct Row {
        Session* who;
        std::string add, remove, update, delegate;
    };
    // Read by column: channel edits get past the gate for the admin alone, updates for the admin
    // and the owner, delegation for the operator as well. The admin's channel errors show that the
    // request got through and was refused for its content.
    const Row rows[] = {
        {&admin, "Unknown channel type: teams", "Unknown channel platform: irc", "ok", "ok"},
        {&manager, denied, denied, denied, denied},
        {&owner, denied, denied, "ok", "ok"},
        {&op, denied, denied, denied, "ok"},
        {&viewer, denied, denied, denied, denied},
    };
    auto outcome = [](const json& frame) { return frame["ok"].get<bool>() ? std::string("ok") : frame["error"].get<std::string>(); };
    for (const auto& r : rows) {
        EXPECT_EQ(outcome(r.who->call("channels.add", add)), r.add);
        EXPECT_EQ(outcome(r.who->call("channels.remove", remove)), r.remove);
        EXPECT_EQ(outcome(r.who->call("agents.update", update)), r.update);
        EXPECT_EQ(outcome(r.who->call("agents.delegate", delegate)), r.delegate);
    }
    // Making an agent the main one changes another agent: its owner may not.
    EXPECT_EQ(outcome(owner.call("agents.update", {{"agent_id", "support"}, {"role", "main"}})), denied);
    // Reads the file itself to show that the refused call left main's role in place. This has to
    // come before the admin's call, which changes that file.
    EXPECT_NE(home.read("agents/main/agent.toml").find("role = \"main\""), std::string::npos);
    EXPECT_EQ(outcome(admin.call("agents.update", {{"agent_id", "support"}, {"role", "main"}})), "ok");
    // Promoting support also rewrote the other agent's file: main, until now the main agent, is a
    // specialist.
    EXPECT_NE(home.read("agents/main/agent.toml").find("role = \"specialist\""), std::string::npos);
    // The sessions are still in scope here, and the gateway must nevertheless end with exit code 0
    // on SIGTERM.
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}
