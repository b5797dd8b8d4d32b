// The board, feed and rule-listing tools as an agent calls them: defaults, limits, refusals,
// the feed entries and bus events a change leaves, and the rules' JSON.
#include "fixture.hpp"

#include "core/sqlite.hpp"
#include "stores/event_bus_store.hpp"
#include "stores/task_store.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

// Each test gets its own McpFixture, and calls go through f.local, whose caller the tools see as
// the agent "main".
class TaskTools : public ::testing::Test {
protected:
    McpFixture f;

    // A refusal's text is plain prose, so parsing it as JSON throws and the test fails at once;
    // ok() therefore doubles as a check that the tool accepted the call.
    json ok(std::string_view tool, json args = json::object()) { return json::parse(f.text_of(f.call(f.local, tool, std::move(args)))); }
    // The isError check is an EXPECT, so on a mismatch the text is still returned and compared,
    // and the whole result is printed.
    std::string refused(std::string_view tool, json args = json::object()) {
        auto r = f.call(f.local, tool, std::move(args))["result"];
        EXPECT_EQ(r.value("isError", false), true) << r.dump();
        return r["content"][0]["text"].get<std::string>();
    }
    std::string create(std::string title, json extra = json::object()) {
        extra["title"] = std::move(title);
        return ok("tasks_create", std::move(extra))["task"]["id"].get<std::string>();
    }
    // The "*" asks for entries of other agents too, and the explicit 100 is needed because the
    // listing otherwise stops at 20 entries. The result is newest first.
    std::vector<std::string> feed_summaries() {
        std::vector<std::string> out;
        auto listed = ok("activity_list", {{"agent_id", "*"}, {"limit", 100}});
        for (const auto& a : listed["activities"])
            out.push_back(a["summary"].get<std::string>());
        return out;
    }
    // The bus is read from the file in the home directory, not through a tool, from the first
    // event on and oldest first. Any failure throws out of value().
    std::vector<stores::EventRow> bus() { return stores::EventBusStore::open(f.home.path()).value()->fetch_since(0, 1000).value(); }
};

TEST_F(TaskTools, CreateNormalisesAndRefusesInOrder) {
    // One call covers four inputs: the title is trimmed, "High" with a capital is no known
    // priority and becomes "medium", the tags are split at commas with blank parts dropped, and an
    // empty parent id stays an empty string rather than null.
    auto task = ok("tasks_create", {{"title", "  Fix login  "}, {"priority", "High"}, {"tags", " a, b,,c "}, {"parent_task_id", ""}})["task"];
    EXPECT_EQ(task["title"], "Fix login");
    EXPECT_EQ(task["priority"], "medium");
    EXPECT_EQ(task["status"], "todo");
    EXPECT_EQ(task["created_by"], "main");
    EXPECT_EQ(task["assigned_to"], "main");
    EXPECT_EQ(task["tags"], json::parse(R"(["a","b","c"])"));
    EXPECT_EQ(task["parent_task_id"], "");
    EXPECT_TRUE(task["completed_at"].is_null());
    // Counting the keys pins the shape of a task's JSON: a field added or dropped fails here even
    // if no other check reads it.
    auto keys = std::vector<std::string>();
    for (auto it = task.begin(); it != task.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 14u);
    // The store keeps the tags exactly as sent; trimming and splitting happen when the task is
    // turned into JSON.
    auto stored = stores::TaskStore::open(f.home.path()).value()->get_task(task["id"].get<std::string>()).value();
    EXPECT_EQ(stored->tags, " a, b,,c ");

    // Each character is three bytes, so 200 of them make 600 bytes. Accepting this title and
    // refusing it with one more "x" shows that the limit counts characters, not bytes.
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "\xe4\xbb\xbb";
    EXPECT_EQ(ok("tasks_create", {{"title", chinese}})["task"]["title"], chinese);
    // Null arguments are treated like an absent title and get the same refusal, not a separate
    // error.
    const std::pair<json, std::string> refusals[] = {
        {json{{"title", "   "}}, "title is required"},
        {json(nullptr), "title is required"},
        {json{{"title", chinese + "x"}}, "title must be <= 200 chars"},
        {json{{"title", "t"}, {"assigned_to", "Dev_Bot"}},
         "assigned_to must be a valid agent id (lowercase alphanumeric + hyphens), got: Dev_Bot"},
    };
    for (const auto& [args, text] : refusals) EXPECT_EQ(refused("tasks_create", args), text);
    // Two creates succeeded above, so two events; the four refusals published nothing.
    EXPECT_EQ(bus().size(), 2u);
}

TEST_F(TaskTools, ListDefaultsToTheCallerAndClampsTheLimit) {
    // 25 tasks are five more than the default page of 20, which lets the checks below tell the
    // page size from the total.
    for (int i = 0; i < 25; ++i) create("mine " + std::to_string(i));
    create("theirs", {{"assigned_to", "bob"}});
    auto mine = ok("tasks_list");
    EXPECT_EQ(mine["filtered_by_agent"], "main");
    EXPECT_EQ(mine["total"], 25);
    EXPECT_EQ(mine["tasks"].size(), 20u);
    // Newest first: the last of the 25 created leads the page.
    EXPECT_EQ(mine["tasks"][0]["title"], "mine 24");
    // An empty assigned_to counts as not given and falls back to the caller, so bob's task stays
    // out of the total.
    EXPECT_EQ(ok("tasks_list", {{"assigned_to", ""}})["total"], 25);
    auto all = ok("tasks_list", {{"assigned_to", "*"}, {"limit", 500}});
    EXPECT_TRUE(all["filtered_by_agent"].is_null());
    EXPECT_EQ(all["total"], 26);
    EXPECT_EQ(all["tasks"].size(), 26u);

    // Integers below 1 are raised to 1. A string or a floating-point number is not taken as an
    // integer, even "5" or 3.0, and leaves the default of 20.
    const std::pair<json, std::size_t> limits[] = {{0, 1}, {-5, 1}, {"5", 20}, {3.0, 20}, {5, 5}};
    for (const auto& [limit, n] : limits) {
        auto page = ok("tasks_list", {{"limit", limit}});
        EXPECT_EQ(page["tasks"].size(), n) << limit;
        EXPECT_EQ(page["total"], 25);
    }
    // Unlike an empty assigned_to, an empty status is used as a filter, and no task has that
    // status.
    EXPECT_EQ(ok("tasks_list", {{"status", ""}}), json::parse(R"({"filtered_by_agent":"main","tasks":[],"total":0})"));
}

TEST_F(TaskTools, TransitionsLeaveFeedEntriesAndBusEvents) {
    // Giving the task to someone else at creation leaves two feed entries, "Created task" and
    // "Assigned to bob", but one bus event.
    auto id = create("Ship it", {{"assigned_to", "bob"}});
    EXPECT_EQ(ok("tasks_block", {{"task_id", id}, {"reason", "  waiting on QA "}})["task"]["blocked_reason"], "waiting on QA");
    auto done = ok("tasks_complete", {{"task_id", id}, {"summary", "shipped"}})["task"];
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["assigned_to"], "bob");
    // Completing a blocked task keeps the old reason; it is not cleared.
    EXPECT_EQ(done["blocked_reason"], "waiting on QA");
    // A second completion is accepted. With an empty summary, its feed entry has no dash and no
    // trailing text.
    ok("tasks_complete", {{"task_id", id}, {"summary", ""}});
    // A finished task can be claimed: status and assignee change, while completed_at keeps its
    // value.
    auto claimed = ok("tasks_claim", {{"task_id", id}})["task"];
    EXPECT_EQ(claimed["status"], "in_progress");
    EXPECT_EQ(claimed["assigned_to"], "main");
    EXPECT_FALSE(claimed["completed_at"].is_null());
    // A null title counts as not given, so the old one stays. Here any priority text is stored as
    // it is, where tasks_create would have turned it into "medium".
    auto updated = ok("tasks_update", {{"task_id", id}, {"title", nullptr}, {"priority", "whatever"}})["task"];
    EXPECT_EQ(updated["title"], "Ship it");
    EXPECT_EQ(updated["priority"], "whatever");

    // Newest first. The tasks_update call is absent: it reaches the bus but leaves no feed entry.
    EXPECT_EQ(feed_summaries(), (std::vector<std::string>{"main claimed task: Ship it", "Completed: Ship it",
                                                          "Completed: Ship it \u2014 shipped", "Blocked: Ship it \u2014 waiting on QA",
                                                          "Assigned to bob: Ship it", "Created task: Ship it"}));
    std::vector<std::string> events;
    for (const auto& e : bus()) events.push_back(e.event);
    // One event for each of the six successful calls, oldest first: the create, then block, two
    // completes, claim and update.
    EXPECT_EQ(events, (std::vector<std::string>{"task.created", "task.updated", "task.updated", "task.updated",
                                                "task.updated", "task.updated"}));
    EXPECT_EQ(json::parse(bus().back().payload)["priority"], "whatever");
}

TEST_F(TaskTools, RefusalsComeInOrderAndWriteNothing) {
    // The cases fix the order of the checks: task_id first, then the other arguments, then the
    // lookup. Task "x" does not exist, yet a blank reason is reported before that. A status alone
    // is not a field tasks_update accepts.
    const std::tuple<std::string_view, json, std::string> cases[] = {
        {"tasks_update", json::object(), "task_id is required"},
        {"tasks_update", {{"task_id", "x"}}, "no fields to update"},
        {"tasks_update", {{"task_id", "x"}, {"status", "done"}}, "no fields to update"},
        {"tasks_update", {{"task_id", "x"}, {"title", "t"}}, "task not found: x"},
        {"tasks_claim", {{"task_id", ""}}, "task_id is required"},
        {"tasks_claim", {{"task_id", "x"}}, "task not found: x"},
        {"tasks_complete", {{"task_id", "x"}}, "task not found: x"},
        {"tasks_block", {{"reason", "r"}}, "task_id is required"},
        {"tasks_block", {{"task_id", "x"}, {"reason", "  "}}, "reason is required"},
        {"tasks_block", {{"task_id", "x"}, {"reason", "r"}}, "task not found: x"},
        {"activity_post", {{"summary", "   "}}, "summary is required"},
    };
    for (const auto& [tool, args, text] : cases) EXPECT_EQ(refused(tool, args), text) << tool;
    EXPECT_TRUE(feed_summaries().empty());
    EXPECT_TRUE(bus().empty());

    // The capital letter makes "Main" an invalid agent id. Task "x" does not exist either, so the
    // answer shows that the caller is checked before the task is looked up.
    McpDispatcher upper(f.home.path(), "Main");
    for (std::string_view tool : {"tasks_claim", "tasks_complete", "activity_post"}) {
        auto ns = resolve(f.local).value();
        json id = 1;
        json params{{"name", tool}, {"arguments", {{"task_id", "x"}, {"summary", "s"}}}};
        auto r = upper.dispatch_tool_call(f.local, ns, &id, &params);
        EXPECT_EQ(r["result"]["content"][0]["text"], "invalid caller agent id") << tool;
    }
}

TEST_F(TaskTools, ActivityPostStoresMetadataAsTextAndListFiltersAfterTheLimit) {
    // A metadata object is stored as its JSON text, and a task_id that is a number, not a string,
    // is stored as null.
    auto posted = ok("activity_post", {{"summary", " progress "}, {"metadata", {{"k", 1}}}, {"task_id", 42}})["activity"];
    EXPECT_EQ(posted["type"], "agent_comment");
    EXPECT_EQ(posted["summary"], "progress");
    EXPECT_EQ(posted["metadata"], R"({"k":1})");
    EXPECT_TRUE(posted["task_id"].is_null());
    // String metadata is serialised as JSON too, hence the quotes around m.
    EXPECT_EQ(ok("activity_post", {{"summary", "s"}, {"metadata", "m"}, {"event_type", ""}})["activity"]["metadata"], "\"m\"");
    ok("activity_post", {{"summary", "old"}, {"task_id", "t1"}});
    // These 20 newer entries push the "t1" entry out of the default page of 20. With the three
    // posts before them the total is 23.
    for (int i = 0; i < 20; ++i) ok("activity_post", {{"summary", "n"}, {"event_type", "info"}});

    auto recent = ok("activity_list");
    EXPECT_EQ(recent["activities"].size(), 20u);
    EXPECT_EQ(recent["total"], 23);
    // The page is cut to the newest 20 first and filtered by task afterwards, so nothing is left;
    // the total ignores the task filter. A limit of 100 reaches the entry.
    auto by_task = ok("activity_list", {{"task_id", "t1"}});
    EXPECT_TRUE(by_task["activities"].empty());
    EXPECT_EQ(by_task["total"], 23);
    EXPECT_EQ(ok("activity_list", {{"task_id", "t1"}, {"limit", 100}})["activities"].size(), 1u);
    // A limit of 0 is raised to 1, and the newest entry happens to be of type "info", so it passes
    // the filter.
    EXPECT_EQ(ok("activity_list", {{"event_type", "info"}, {"limit", 0}})["activities"].size(), 1u);
    // The agent, unlike the task, does narrow the total.
    EXPECT_EQ(ok("activity_list", {{"agent_id", "bob"}})["total"], 0);
    EXPECT_EQ(bus().back().event, "activity.new");
}

TEST_F(TaskTools, BoardChangesSucceedWhenTheBusCannotBeOpened) {
    // SQLite cannot open a directory as a database, so each attempt to publish fails while the
    // board's own store still works.
    std::filesystem::create_directory(f.home.path() / "events.db");
    auto id = create("still works");
    EXPECT_EQ(ok("tasks_claim", {{"task_id", id}})["task"]["status"], "in_progress");
}

TEST_F(TaskTools, AutopilotListShowsRulesAsJson) {
    EXPECT_EQ(ok("autopilot_list"), json::parse(R"({"rules":[]})"));
    auto db = core::Db::open(f.home.path() / "autopilot.db").value();
    // The rows are inserted "b" first, yet "a" is listed first below, so the listing has an order
    // of its own. The insert needs the table to exist already; this test runs no CREATE TABLE.
    ASSERT_TRUE(db.exec("INSERT INTO autopilot_rules (id, name, enabled, trigger_event, action, created_at) VALUES "
                        "('b', 'off', 0, 'task_created', '{\"type\":\"notify\"}', '2'),"
                        "('a', 'on', 1, 'task_updated', 'not json', '1')"));
    // The string "false" is not a boolean, so the default applies and disabled rules stay hidden;
    // the real false further down shows both.
    auto on = ok("autopilot_list", {{"enabled_only", "false"}});
    ASSERT_EQ(on["rules"].size(), 1u);
    // Action text that is not JSON becomes null instead of failing the listing, and conditions,
    // which the insert left out, shows as an empty object.
    EXPECT_EQ(on["rules"][0], json::parse(R"({"action":null,"conditions":{},"created_at":"1","enabled":true,"id":"a",
        "last_triggered_at":null,"name":"on","trigger_count":0,"trigger_event":"task_updated"})"));
    auto all = ok("autopilot_list", {{"enabled_only", false}});
    ASSERT_EQ(all["rules"].size(), 2u);
    EXPECT_EQ(all["rules"][1]["action"]["type"], "notify");
    EXPECT_EQ(all["rules"][1]["enabled"], false);
}

}  // namespace
}  // namespace vellomar::mcp::test
