// The board's three files as their writers and readers meet them: bound values, page totals,
// update semantics, the bus's id order and prune cut-off, and the rule store's edge values.
#include "core/sqlite.hpp"
#include "stores/autopilot_store.hpp"
#include "stores/event_bus_store.hpp"
#include "stores/task_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::stores {
namespace {

using nlohmann::json;

// Takes the assignee before the priority, whereas TaskRow::make wants them the other way round.
// Status and update time are set afterwards because make has no parameter for them, and fixed
// times give the tests a known order.
TaskRow card(std::string id, std::string title, std::string status, std::string assignee, std::string priority,
             std::string updated) {
    auto t = TaskRow::make(std::move(id), std::move(title), "", std::move(priority), std::move(assignee), "main");
    t.status = std::move(status);
    t.updated_at = std::move(updated);
    return t;
}

// Changes a file behind the store's back, through a connection that closes on return. A failed
// ASSERT here ends this helper and not the calling test, which carries on and fails at its own
// checks.
void exec(const std::filesystem::path& file, const std::string& sql) {
    auto db = core::Db::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
}

// The values are passed to the store as they are, so a quote must neither end a string nor widen a
// match.
TEST(TaskStore, FiltersAreBoundInAnyCombinationAndQuotesStayLiteral) {
    test::TempHome home;
    auto store = TaskStore::open(home.path()).value();
    ASSERT_TRUE(store->insert_task(card("a", "x' OR '1'='1", "todo", "ann", "high", "2026-01-01T00:00:01+00:00")));
    ASSERT_TRUE(store->insert_task(card("b", "second", "todo", "bob", "high", "2026-01-01T00:00:03+00:00")));
    ASSERT_TRUE(store->insert_task(card("c", "third", "done", "ann", "low", "2026-01-01T00:00:02+00:00")));

    struct Case {
        TaskFilter filter;
        std::vector<std::string> ids;
    };
    // The filter's fields are status, assignee and priority. Results come newest update first: b
    // at second 3, c at 2, a at 1. An absent field matches everything, but an empty string is a
    // real value to compare with and matches no row here.
    const Case cases[] = {
        {{}, {"b", "c", "a"}},
        {{std::nullopt, "ann", std::nullopt}, {"c", "a"}},
        {{std::nullopt, std::nullopt, "high"}, {"b", "a"}},
        {{"todo", "ann", "high"}, {"a"}},
        {{"todo", "ann' OR '1'='1", std::nullopt}, {}},
        {{"", std::nullopt, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        auto rows = store->list_tasks(c.filter).value();
        std::vector<std::string> ids;
        for (const auto& r : rows) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids);
        auto page = store->list_tasks_page(c.filter, 1).value();
        // The total counts all matching rows although the page holds at most one. Without a filter
        // that is a total of 3 beside a single task.
        EXPECT_EQ(page.total, static_cast<std::int64_t>(c.ids.size()));
        EXPECT_EQ(page.tasks.size(), std::min<std::size_t>(1, c.ids.size()));
    }
    EXPECT_EQ(store->get_task("a").value()->title, "x' OR '1'='1");

    // A reopened file keeps its rows.
    store.reset();
    EXPECT_EQ(TaskStore::open(home.path()).value()->list_tasks({}).value().size(), 3u);
}

TEST(TaskStore, UpdatesApplyOnlyStringsAndKeepCompletionAndReason) {
    test::TempHome home;
    auto store = TaskStore::open(home.path()).value();
    auto t = card("t1", "title", "todo", "ann", "medium", "2000-01-01T00:00:00+00:00");
    t.blocked_reason = "waiting";
    ASSERT_TRUE(store->insert_task(t));

    // None of these three may take effect: null and a number are not strings, and the id cannot be
    // changed. The call still succeeds and returns the row.
    auto moved = store->update_task("t1", json{{"blocked_reason", nullptr}, {"priority", 3}, {"id", "zz"}}).value();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->blocked_reason, "waiting");
    EXPECT_EQ(moved->priority, "medium");
    EXPECT_EQ(moved->id, "t1");
    // The update time moves even though no field changed. The old stamp lies in the year 2000, so
    // the first digits already decide the comparison.
    EXPECT_GT(moved->updated_at, t.updated_at);

    auto done1 = store->update_task("t1", json{{"status", "done"}}).value();
    ASSERT_TRUE(done1 && done1->completed_at);
    auto done2 = store->update_task("t1", json{{"status", "done"}}).value();
    // A second "done" may renew the completion time but must not lose it or move it back.
    EXPECT_GE(*done2->completed_at, *done1->completed_at);
    auto reopened = store->update_task("t1", json{{"status", "todo"}, {"title", "new"}}).value();
    // Reopening a task keeps the time at which it was last completed.
    EXPECT_EQ(reopened->completed_at, done2->completed_at);
    EXPECT_EQ(reopened->title, "new");

    // An unknown id is not an error: the call succeeds and holds an empty result, just as deleting
    // one succeeds with false.
    EXPECT_FALSE(store->update_task("nope", json{{"title", "x"}}).value());
    EXPECT_FALSE(store->delete_task("nope").value());
    EXPECT_TRUE(store->delete_task("t1").value());
}

TEST(TaskStore, ActivityPagesCarryTheFullTotal) {
    test::TempHome home;
    auto store = TaskStore::open(home.path()).value();
    for (int i = 0; i < 5; ++i) {
        // Even numbers become "task_created" and odd ones "note"; e0 to e3 belong to ann and e4 to
        // bob. The digit at the end of the seconds makes e4 the newest.
        ASSERT_TRUE(store->append_activity(ActivityRow{"e" + std::to_string(i), i % 2 ? "note" : "task_created",
                                                       i < 4 ? "ann" : "bob", std::nullopt, "s",
                                                       "2026-01-01T00:00:0" + std::to_string(i) + "+00:00", std::nullopt}));
    }
    auto page = store->list_activity("ann", std::nullopt, 2, 0).value();
    EXPECT_EQ(page.total, 4);
    ASSERT_EQ(page.activities.size(), 2u);
    EXPECT_EQ(page.activities[0].id, "e3");
    // Ann has e0 and e2 of this type. An offset of 50 lies past both, so the page is empty while
    // the total still says 2.
    auto past = store->list_activity("ann", "task_created", 10, 50).value();
    EXPECT_EQ(past.total, 2);
    EXPECT_TRUE(past.activities.empty());
    EXPECT_EQ(store->list_activity(std::nullopt, std::nullopt, 10, 0).value().total, 5);
}

// Rows of one time stamp (ids in no order of their own): newest first whatever the filter, and
// pages that follow one another hold every row once.
TEST(TaskStore, ActivityPagesOfOneTimeStampNeitherRepeatNorSkipRows) {
    test::TempHome home;
    auto store = TaskStore::open(home.path()).value();
    const std::vector<std::string> ids = {"m", "c", "x", "a", "q", "b", "z"};
    for (const auto& id : ids)
        ASSERT_TRUE(store->append_activity(ActivityRow{id, "note", "ann", std::nullopt, "s", "2026-01-01T00:00:00+00:00", std::nullopt}));
    // With equal times, newest first means the reverse of the order of insertion: z, b, q, a, x,
    // c, m. SQL promises no order among ties, so without a further sort key two pages could
    // overlap or leave a gap.
    const std::vector<std::string> newest_first(ids.rbegin(), ids.rend());
    // Reading with and without the agent may take different paths through the database, and both
    // must settle ties alike.
    for (const std::optional<std::string>& agent : {std::optional<std::string>{}, std::optional<std::string>{"ann"}}) {
        std::vector<std::string> seen;
        // Offsets 0, 3 and 6 give pages of three, three and one row.
        for (int offset = 0; offset < 7; offset += 3)
            for (const auto& row : store->list_activity(agent, std::nullopt, 3, offset).value().activities) seen.push_back(row.id);
        EXPECT_EQ(seen, newest_first) << (agent ? "by agent" : "all");
    }
}

TEST(TaskStore, HeartbeatReadsRankPriorityAndFindStalledWork) {
    test::TempHome home;
    auto store = TaskStore::open(home.path()).value();
    auto a = card("a", "medium one", "todo", "ann", "medium", "x");
    auto b = card("b", "critical one", "todo", "ann", "critical", "x");
    auto c = card("c", "odd", "todo", "ann", "whatever", "x");
    auto s = card("s", "stuck", "in_progress", "ann", "low", "2026-01-01T00:00:00+00:00");
    for (const auto* t : {&a, &b, &c, &s}) ASSERT_TRUE(store->insert_task(*t));
    // As the heartbeat reads them, on a connection of its own.
    auto db = core::Db::open(home / "tasks.db").value();
    EXPECT_EQ(TaskStore::next_todo_in(db, "ann").value()->id, "b");
    EXPECT_FALSE(TaskStore::next_todo_in(db, "bob").value());
    EXPECT_EQ(TaskStore::stalled_task_in(db, "ann", "2026-01-01T00:00:01+00:00").value()->id, "s");
    // The cut-off is exclusive: a task last updated exactly at that moment does not count as
    // stalled yet, whereas one second later it does.
    EXPECT_FALSE(TaskStore::stalled_task_in(db, "ann", "2026-01-01T00:00:00+00:00").value());
}

TEST(EventBusStore, FetchesInIdOrderAndPrunesStrictlyBeforeTheCutOff) {
    test::TempHome home;
    auto bus = EventBusStore::open(home.path()).value();
    // An empty bus reports 0, which is below the first id, so a reader that starts there misses
    // nothing.
    EXPECT_EQ(bus->max_id().value(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus->append("task.created", "{}"));
    auto first = bus->fetch_since(0, 3).value();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].id, 3);
    // The given id itself is excluded, which lets a reader pass the last id it handled. After 3
    // that leaves 4 and 5.
    EXPECT_EQ(bus->fetch_since(3, 1000).value().size(), 2u);
    EXPECT_EQ(bus->max_id().value(), 5);

    // The stamps are rewritten by hand because append takes no time. They differ in their
    // fractions: none, .5 and .999.
    exec(home.path() / "events.db", "UPDATE events SET ts = '2026-01-01T00:00:00+00:00' WHERE id = 1;"
                                    "UPDATE events SET ts = '2026-01-01T00:00:00.5+00:00' WHERE id = 2;"
                                    "UPDATE events SET ts = '2025-12-31T23:59:59.999+00:00' WHERE id = 3;");
    // Rows 1 and 3 lie before the cut-off and go, while row 2 equals it and stays. Comparing the
    // stamps as text gives the same answer, since "+" sorts before "." and a stamp without a
    // fraction comes first.
    EXPECT_EQ(bus->prune_before("2026-01-01T00:00:00.5+00:00").value(), 2);
    auto left = bus->fetch_since(0, 10).value();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].id, 2);
}

TEST(AutopilotStore, EnabledIsNonZeroAndAnOutOfRangeValueFailsTheList) {
    test::TempHome home;
    auto store = AutopilotStore::open(home.path()).value();
    // Written with plain SQL to get values into the column that a bool could not express. The
    // conditions are left out, which is why the default "{}" shows up below.
    exec(home.path() / "autopilot.db",
         "INSERT INTO autopilot_rules (id, name, enabled, trigger_event, created_at) VALUES "
         "('r1', 'two', 2, 'task_created', '1'), ('r2', 'minus', -1, 'task_created', '2'), "
         "('r3', 'off', 0, 'task_created', '3')");
    auto rules = store->list_rules().value();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_TRUE(rules[1].enabled);
    EXPECT_FALSE(rules[2].enabled);
    EXPECT_EQ(rules[0].conditions, "{}");

    // This is 2 to the power of 32, whose low 32 bits are all zero. Narrowed silently, it would
    // read as disabled; the list has to fail instead, including the rows that are fine.
    exec(home.path() / "autopilot.db", "UPDATE autopilot_rules SET enabled = 4294967296 WHERE id = 'r3'");
    auto failed = store->list_rules();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("collect rules: ")) << failed.error();
}

TEST(AutopilotStore, HistoryMovesTheRuleCounterEvenForFailuresAndRemovedRules) {
    test::TempHome home;
    auto store = AutopilotStore::open(home.path()).value();
    ASSERT_TRUE(store->insert_rule({"r1", "rule", true, "task_created", "{}", "{}", "2026", std::nullopt, 0}));
    ASSERT_TRUE(store->append_history({"h1", "r1", "rule", "2026-01-01T00:00:00+00:00", "circuit_open", "x"}));
    ASSERT_TRUE(store->append_history({"h2", "r1", "rule", "2026-01-01T00:00:01+00:00", "failure", "boom"}));
    // No rule has this id, yet the entry is stored, so history outlives the rule it came from.
    ASSERT_TRUE(store->append_history({"h3", "gone", "old", "2026-01-01T00:00:02+00:00", "success", "y"}));
    auto rule = store->list_rules().value().at(0);
    // Both the open circuit and the failure count as triggers, and the entry for "gone" does not
    // touch this rule.
    EXPECT_EQ(rule.trigger_count, 2);
    EXPECT_EQ(rule.last_triggered_at, "2026-01-01T00:00:01+00:00");
    auto history = store->list_history("r1", 10).value();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, "h2");
    EXPECT_EQ(store->list_history(std::nullopt, 10).value().size(), 3u);
    // A duplicate history id fails and leaves the counter where it was.
    EXPECT_FALSE(store->append_history({"h1", "r1", "rule", "2027", "success", "z"}));
    // The new entry and the counter must change together or not at all.
    EXPECT_EQ(store->list_rules().value().at(0).trigger_count, 2);
}

}  // namespace
}  // namespace vellomar::stores
