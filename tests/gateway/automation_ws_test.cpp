// The skills, cron, task board and autopilot methods over the real /ws of a running `vellomar
// gateway` with users: what each role reaches (the handlers' own agent checks included), the
// board's events on a second connection, a rule firing for a task made on the dashboard, the
// scheduler taking a cron change at once, and concurrent adoptions from six sessions.
#include "agent/fixtures.hpp"
#include "auth/db.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "signed_in_session.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace automation_ws {

using namespace gatest;
using nlohmann::json;

// Both the accounts written to users.db and the sign-in of Dashboard use this one value, so the
// two cannot drift apart.
const std::string AUTOMATION_PASSWORD = "a long password";

// One signed-in user on one socket. Frames reach a test by two routes: call() returns the response
// to a request, and event() looks first in the inherited events list and then reads the socket
// itself. A Dashboard blocks while it waits, so each thread needs one of its own.
struct Dashboard : SignedInSession {
    Dashboard(std::uint16_t port, const std::string& email) : SignedInSession(port, email, AUTOMATION_PASSWORD) {}
    // Folds a response frame into one string, "ok" or the error text, so that a table row can
    // state success and refusal in the same column.
    std::string outcome(const std::string& method, json params = json::object()) {
        const auto frame = call(method, std::move(params));
        return frame["ok"].get<bool>() ? "ok" : frame["error"].get<std::string>();
    }
    // The next event frame named `name` whose payload holds `value` under `key`, skipping others.
    json event(const std::string& name, const std::string& key, const std::string& value) {
        // The type is tested first because a frame of another type need not have "event" or
        // "payload", and reading a missing key of a const json is undefined. A payload without the
        // key compares as "", so it does not match a real id.
        auto wanted = [&](const json& frame) {
            return frame["type"] == "event" && frame["event"] == name && frame["payload"].value(key, "") == value;
        };
        // Events already set aside are searched before the socket is read, otherwise the wait
        // could be for a frame that has already come in. The match is copied before the erase,
        // which invalidates the iterator, and taking it out means that one event answers one
        // expectation.
        for (auto it = events.begin(); it != events.end(); ++it)
            if (wanted(*it)) {
                auto e = *it;
                events.erase(it);
                return e;
            }
        // Blocks until a match arrives, with no limit in the loop itself. Frames that do not match
        // are dropped rather than put into events, so expectations on one connection must follow
        // the order in which the gateway sends: waiting for task.updated first would lose the
        // task.created before it.
        for (;;) {
            auto frame = json::parse(ws.read_text().data);
            if (wanted(frame)) return frame;
        }
    }
};

// Polls about ten times a second until done() holds or the limit has passed. The steady clock
// keeps a change of the wall clock from stretching or cutting the wait. done() runs repeatedly, so
// it must bear being called again.
template <class F>
bool eventually_true(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look, for a condition that came true during the final sleep; it also means that a
    // zero limit still tests once.
    return done();
}

}  // namespace automation_ws

using namespace automation_ws;

// The steps share one gateway and build on each other: greet, shared and adopted for b in the
// table, is the pooled skill that the six sessions adopt at the end, and its count there includes
// b's adoption.
TEST(AutomationOverTheSocket, RolesEventsRulesCronAndAdoptions) {
    vellomar::test::TempHome home;
    home.write("config.toml", "");
    for (const auto* name : {"main", "a", "b"})
        home.write(std::string("agents/") + name + "/agent.toml",
                   vellomar::test::agent_toml({.name = name, .role = std::string(name) == "main" ? "main" : "worker"}));
    home.write("agents/a/SKILLS/greet.md", "---\nname: greet\n---\nSay hello.\n");
    std::vector<std::string> crowd;
    for (int i = 0; i < 6; ++i) crowd.push_back("c" + std::to_string(i));
    {
        // The database handle lives only in this block, so it is closed before the gateway process
        // starts on the same home.
        auto db = vellomar::auth::UserDb::open(home / "users.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->create_user("admin@x.test", "Admin", AUTOMATION_PASSWORD, vellomar::auth::UserRole::Admin));
        ASSERT_TRUE((*db)->create_user("manager@x.test", "Manager", AUTOMATION_PASSWORD, vellomar::auth::UserRole::Manager));
        auto op = (*db)->create_user("operator@x.test", "Operator", AUTOMATION_PASSWORD, vellomar::auth::UserRole::Employee);
        auto viewer = (*db)->create_user("viewer@x.test", "Viewer", AUTOMATION_PASSWORD, vellomar::auth::UserRole::Employee);
        ASSERT_TRUE(op && viewer);
        // Operator and viewer have the same user role, Employee, and are bound to the same agent.
        // Where their outcomes differ below, the access level of the binding decides. The manager
        // has no binding at all, which is why creating a task for a is denied despite the higher
        // role.
        ASSERT_TRUE((*db)->bind_agent(op->id, "a", vellomar::auth::AccessLevel::Operator));
        ASSERT_TRUE((*db)->bind_agent(viewer->id, "a", vellomar::auth::AccessLevel::Viewer));
        for (const auto& c : crowd) {
            auto u = (*db)->create_user(c + "@x.test", c, AUTOMATION_PASSWORD, vellomar::auth::UserRole::Employee);
            ASSERT_TRUE(u);
            ASSERT_TRUE((*db)->bind_agent(u->id, c, vellomar::auth::AccessLevel::Operator));
            home.write("agents/" + c + "/agent.toml", vellomar::test::agent_toml({.name = c, .role = "worker"}));
        }
    }
    const auto port = free_port();
    // The directory of fakes comes first in PATH, so a program found there wins over an installed
    // one of the same name.
    const std::string path = (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // The code host's addresses go to a closed loopback port: nothing leaves the machine.
    Process gw(home.path(), {"gateway"},
               {{"VELLOMAR_PORT", std::to_string(port)}, {"PATH", path}, {"HOME", home.path().string()},
                {"VELLOMAR_SKILL_SEARCH_API_BASE", "http://127.0.0.1:9"}, {"VELLOMAR_SKILL_RAW_BASE", "http://127.0.0.1:9"}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    // An answer to the health check does not yet mean that these three groups of methods work, so
    // they are polled until all answer. Each try signs in on a fresh connection.
    ASSERT_TRUE(eventually_true([&] {
        Dashboard probe(port, "admin@x.test");
        return probe.outcome("tasks.list") == "ok" && probe.outcome("autopilot.list") == "ok" && probe.outcome("cron.list") == "ok";
    })) << gw.err();

    // The viewer is connected before any task is made, since it must hear the events of changes
    // made on the operator's connection.
    Dashboard admin(port, "admin@x.test"), manager(port, "manager@x.test"), op(port, "operator@x.test"),
        viewer(port, "viewer@x.test");
    const std::string deny = "permission denied";
    const json on_a = {{"title", "t"}, {"assigned_to", "a"}};
    const json on_b = {{"title", "t"}, {"assigned_to", "b"}};
    const json notify = {{"name", "r"}, {"action", {{"type", "notify"}, {"channel", "telegram"}, {"chat_id", "1"}, {"text", "x"}}}};
    struct Case {
        Dashboard* who;
        std::string method;
        json params;
        std::string outcome;
    };
    // Rows run in order against one gateway, and some need an earlier one: the operator's
    // skills.share puts greet into the pool from which the administrator then adopts it. The
    // viewer's skills.search is "ok" although the search address leads to a closed port, so an
    // unreachable code host is no error to the caller. The operator's own task for a is made
    // before any rule exists.
    const Case cases[] = {
        {&viewer, "skills.list", json::object(), "ok"},
        {&viewer, "skills.list", {{"agent_id", "b"}}, deny},
        {&viewer, "skills.content", {{"agent_id", "a"}, {"skill_name", "greet"}}, "ok"},
        {&viewer, "skills.share", {{"agent_id", "a"}, {"skill_name", "greet"}}, deny},
        {&viewer, "skills.shared", json::object(), "ok"},
        {&viewer, "skills.search", {{"query", "greet"}}, "ok"},
        {&op, "skills.share", {{"agent_id", "a"}, {"skill_name", "greet"}}, "ok"},
        {&op, "skills.adopt", {{"skill_name", "greet"}, {"target_agent_id", "b"}}, deny},
        {&manager, "skills.adopt", {{"skill_name", "greet"}, {"target_agent_id", "b"}}, deny},
        {&admin, "skills.adopt", {{"skill_name", "greet"}, {"target_agent_id", "b"}}, "ok"},
        {&manager, "skills.install", {{"url", ""}, {"scope", "global"}, {"content", "x"}}, deny},
        {&op, "skills.vet", {{"url", "https://github.com/o/r"}}, deny},
        {&admin, "skills.install", {{"url", ""}, {"scope", "b"}, {"content", "---\nname: tidy\n---\nKeep it tidy.\n"}}, "ok"},
        {&admin, "skills.vet", {{"url", "https://example.com/x"}}, "Failed to fetch SKILL.md: only github.com addresses can be vetted"},
        {&manager, "cron.list", json::object(), deny},
        {&op, "cron.add", {{"name", "x"}, {"cron", "@daily"}}, deny},
        {&admin, "cron.list", json::object(), "ok"},
        {&viewer, "tasks.list", json::object(), "ok"},
        {&viewer, "activity.list", json::object(), "ok"},
        {&viewer, "tasks.create", on_a, deny},
        {&op, "tasks.create", on_b, deny},
        {&manager, "tasks.create", on_a, deny},
        {&op, "tasks.create", on_a, "ok"},
        {&manager, "autopilot.list", json::object(), deny},
        {&op, "autopilot.create", notify, deny},
        {&admin, "autopilot.history", json::object(), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.who->outcome(c.method, c.params), c.outcome) << c.method << " " << c.params;

    // A rule on new tasks, then a task made on one connection: the other hears each step.
    const auto rule = admin.call("autopilot.create", {{"name", "on new"}, {"trigger_event", "task_created"},
                                                      {"action", {{"type", "delegate"}, {"target_agent", "a"}, {"prompt", "look at {task.title}"}}}});
    // A fatal check, because the rule's id is read from this payload next.
    ASSERT_TRUE(rule["ok"].get<bool>()) << rule;
    const std::string rule_id = rule["payload"]["rule"]["id"];
    const auto made = op.call("tasks.create", {{"title", "Board check"}, {"assigned_to", "a"}});
    ASSERT_TRUE(made["ok"].get<bool>()) << made;
    const std::string task_id = made["payload"]["task"]["id"];
    // The expectations follow the sending order, as event() drops what it passes over. The id sits
    // under "id" in task.created and task.updated but under "task_id" in activity.new and
    // task.removed. Matching on it skips the events of the task made by the table.
    EXPECT_EQ(viewer.event("task.created", "id", task_id)["payload"]["title"], "Board check");
    EXPECT_EQ(viewer.event("activity.new", "task_id", task_id)["payload"]["type"], "task_created");
    EXPECT_EQ(op.outcome("tasks.update", {{"task_id", task_id}, {"status", "in_progress"}}), "ok");
    EXPECT_EQ(viewer.event("task.updated", "id", task_id)["payload"]["status"], "in_progress");
    EXPECT_EQ(op.outcome("tasks.remove", {{"task_id", task_id}}), "ok");
    EXPECT_EQ(viewer.event("task.removed", "task_id", task_id)["payload"], (json{{"task_id", task_id}}));
    // The rule runs apart from the tasks.create call, so its history is polled. The filter on
    // rule_id leaves out other rules, and the entry must be found although the task has been
    // removed by now. Whether the delegation succeeded is not looked at.
    EXPECT_TRUE(eventually_true([&] {
        const auto history = admin.call("autopilot.history", {{"rule_id", rule_id}});
        return !history["payload"]["entries"].empty();
    })) << gw.err();

    // A task due every second runs at once after cron.add (the scheduler's own tick is 30 s) and
    // no more once paused.
    const auto added = admin.call("cron.add", {{"name", "tick"}, {"cron", "* * * * * *"}, {"agent_id", "a"}, {"task", "ping"}});
    ASSERT_TRUE(added["ok"].get<bool>()) << added;
    // Reads the first task of the list, which holds while "tick" is the only one: the operator's
    // cron.add in the table was denied.
    auto run_count = [&] { return admin.call("cron.list")["payload"]["tasks"][0]["run_count"].get<int>(); };
    // The 20 s limit is shorter than the scheduler's 30 s tick.
    EXPECT_TRUE(eventually_true([&] { return run_count() >= 1; }, std::chrono::seconds(20))) << gw.err();
    EXPECT_EQ(admin.outcome("cron.pause", {{"name", "tick"}}), "ok");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a run started before the pause ends
    const int paused_at = run_count();
    // A task due every second would add about three runs in this time, so an equal count shows the
    // pause at work.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(run_count(), paused_at);

    // Six sessions adopt the pooled skill at once, each into its own agent: six counted.
    std::vector<std::unique_ptr<Dashboard>> sessions;
    // All six sign in before the first adoption starts, so that the adoptions themselves overlap
    // and not the logins.
    for (const auto& c : crowd) sessions.push_back(std::make_unique<Dashboard>(port, c + "@x.test"));
    std::vector<std::future<std::string>> adoptions;
    // launch::async gives each adoption a thread; a deferred one would run only inside get(), one
    // after another. The index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < crowd.size(); ++i)
        adoptions.push_back(std::async(std::launch::async, [&, i] {
            return sessions[i]->outcome("skills.adopt", {{"skill_name", "greet"}, {"target_agent_id", crowd[i]}});
        }));
    for (auto& f : adoptions) EXPECT_EQ(f.get(), "ok");
    const auto pooled = admin.call("skills.shared")["payload"]["skills"][0];
    EXPECT_EQ(pooled["usage_count"], 7);  // b's adoption above, then the six
    // The counter and the list of adopters are checked separately: an update lost between two
    // sessions would leave either of them below 7.
    EXPECT_EQ(pooled["adopted_by"].size(), 7u);

    // The dashboards are still connected here, so the gateway must end with status 0 while sockets
    // are open.
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}
