// Task-board wake-ups on a real tasks.db and message_queue.db.
#include "core/sqlite.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway_heartbeat/hb_fixture.hpp"
#include "stores/message_queue.hpp"
#include "stores/task_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using namespace vellomar;
using namespace vellomar::gateway::heartbeat;
using hbtest::at;

// Polls take the time as an argument, so ages and the hourly limit are counted from this instant,
// not from the real clock.
const auto NOW = at("2026-03-02T12:00:00+00:00");

// Both databases are real files in a temporary home. The home is declared first, so it exists
// before the stores open in it and outlives them when the board is destroyed.
struct Board {
    test::TempHome home;
    std::shared_ptr<stores::TaskStore> tasks = stores::TaskStore::open(home.path()).value();
    std::shared_ptr<stores::MessageQueue> queue = stores::MessageQueue::open(home.path()).value();

    void add(std::string id, std::string status, std::string priority, std::string created, std::string updated,
             std::string agent = "ann") {
        // Status and both times are overwritten after make, so that a test can choose the age of a
        // task.
        auto row = stores::TaskRow::make(id, "Title " + id, "", priority, agent, "boss");
        row.status = std::move(status);
        row.created_at = std::move(created);
        row.updated_at = std::move(updated);
        ASSERT_TRUE(tasks->insert_task(row));
    }
    // payload of every queued row, oldest first.
    std::vector<std::string> payloads() {
        auto db = core::Db::open(home / "message_queue.db").value();
        // Rows queued by one poll share the same created_at, so rowid has to settle their order.
        auto st = db.prepare("SELECT payload FROM message_queue ORDER BY created_at, rowid").value();
        std::vector<std::string> out;
        while (st.step().value()) out.push_back(st.column_text(0));
        return out;
    }
};

// Rank comes before age: an urgent task beats an older high one. "Critical" ranks no higher than
// low and loses to medium even when it is older.
TEST(TaskWakeUps, PriorityRankThenAgeChoosesThePullTask) {
    struct Case {
        std::vector<std::tuple<std::string, std::string, std::string>> todo;  // id, priority, created
        std::string chosen;
    };
    const Case cases[] = {
        {{{"h", "high", "2026-03-01T00:00:00+00:00"}, {"u", "urgent", "2026-03-01T05:00:00+00:00"}}, "u"},
        {{{"l", "low", "2026-03-01T00:00:00+00:00"}, {"C", "Critical", "2026-03-01T05:00:00+00:00"}}, "l"},
        {{{"m", "medium", "2026-03-01T05:00:00+00:00"}, {"C", "Critical", "2026-03-01T00:00:00+00:00"}}, "m"},
    };
    for (const auto& c : cases) {
        Board b;
        for (const auto& [id, prio, created] : c.todo) b.add(id, "todo", prio, created, created);
        ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW));
        const auto rows = b.payloads();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0].starts_with(pull_marker(c.chosen) + " ")) << rows[0];
    }
}

// The marker must stay at the very start, since the rows are recognised by it. The priority is
// printed as stored, with its capital letter.
TEST(TaskWakeUps, TextsCarryTheMarkerAndTheStoredValues) {
    EXPECT_EQ(pull_wake_up_text("t1", "Fix login", "Urgent"),
              "[heartbeat-pull task_id=t1] 任務看板有一筆指派給你的待辦任務尚未開始：\n• Task ID: t1\n• 標題: Fix login\n"
              "• 優先級: Urgent\n\n請使用 MCP 工具 `tasks_claim` 接手這項任務並開始執行；若無法立即處理，使用 `tasks_block` 並說明阻塞原因。");
    EXPECT_EQ(stall_wake_up_text("t2", "Ship"),
              "[heartbeat-stall task_id=t2] 你 claim 的任務已停滯超過 30 分鐘無進度：\n• Task ID: t2\n• 標題: Ship\n\n"
              "請使用 MCP 工具 `activity_post` 回報目前進度，或在受阻時 `tasks_block` 標記並說明原因。");
}

// At 12:00 a task updated at 11:31 is 29 minutes idle and left alone; one updated at 11:29 is 31
// minutes idle and gets a stall message. One poll can queue both kinds, the pull first.
TEST(TaskWakeUps, StallsAfterThirtyMinutesAndPullGoesFirst) {
    Board b;
    b.add("fresh", "in_progress", "high", "2026-03-02T10:00:00+00:00", "2026-03-02T11:31:00+00:00");
    ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW));
    EXPECT_TRUE(b.payloads().empty());
    b.add("stale", "in_progress", "high", "2026-03-02T10:00:00+00:00", "2026-03-02T11:29:00+00:00");
    b.add("todo1", "todo", "medium", "2026-03-02T10:00:00+00:00", "2026-03-02T10:00:00+00:00");
    ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW));
    const auto rows = b.payloads();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with(pull_marker("todo1")));
    EXPECT_TRUE(rows[1].starts_with(stall_marker("stale")));

    auto db = core::Db::open(b.home / "message_queue.db").value();
    // Reads the raw columns, so a change to what a wake-up stores shows up here. The creation time
    // is the NOW that was passed in.
    auto st = db.prepare("SELECT sender, target, status, retry_count, delegation_depth, created_at, origin_agent IS NULL "
                         "FROM message_queue LIMIT 1")
                  .value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_text(0), "heartbeat-scheduler");
    EXPECT_EQ(st.column_text(1), "ann");
    EXPECT_EQ(st.column_text(2), "pending");
    EXPECT_EQ(st.column_int(3), 0);
    EXPECT_EQ(st.column_int(4), 0);
    EXPECT_EQ(st.column_text(5), "2026-03-02T12:00:00+00:00");
    EXPECT_EQ(st.column_int(6), 1);
}

// The limit is per task id and runs from that task's own last wake-up.
TEST(TaskWakeUps, AWakeUpIsQueuedOncePerHourWithTheIdTakenLiterally) {
    Board b;
    b.add("a1xz", "todo", "urgent", "2026-03-02T09:00:00+00:00", "2026-03-02T09:00:00+00:00");
    ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW));
    // The next tasks' ids would match a1xz's row as a LIKE pattern ("%" and "_" as wildcards,
    // letters in either case); each still gets its own wake-up.
    for (const char* id : {"a%_z", "A1XZ"}) {
        // The task of the previous round is closed first; being older, it would otherwise be
        // chosen again. One queued row means that was a1xz, two mean it was a%_z.
        ASSERT_TRUE(b.tasks->update_task(b.payloads().size() == 1 ? "a1xz" : "a%_z", nlohmann::json{{"status", "done"}}));
        b.add(id, "todo", "urgent", "2026-03-02T10:00:00+00:00", "2026-03-02T10:00:00+00:00");
        ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW + std::chrono::minutes(1)));
    }
    EXPECT_EQ(b.payloads().size(), 3u);
    for (auto t : {NOW + std::chrono::minutes(30), NOW + std::chrono::minutes(60)})
        ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", t));
    EXPECT_EQ(b.payloads().size(), 3u);
    // A1XZ was queued at 12:01. The polls at 12:30 and 13:00 are 29 and 59 minutes later and add
    // nothing; 13:02 is 61 minutes later and queues the fourth row.
    ASSERT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW + std::chrono::minutes(62)));
    EXPECT_EQ(b.payloads().size(), 4u);
}

// Looking for an earlier wake-up and inserting the new one must act as one step, or two polls
// could both find nothing and both insert. The polls that come second still report success.
TEST(TaskWakeUps, OverlappingPollsQueueOneRow) {
    Board b;
    b.add("t", "todo", "high", "2026-03-02T10:00:00+00:00", "2026-03-02T10:00:00+00:00");
    std::vector<std::thread> polls;
    for (int i = 0; i < 8; ++i) polls.emplace_back([&] { EXPECT_TRUE(poll_assigned_tasks(b.home.path(), "ann", NOW)); });
    for (auto& t : polls) t.join();
    EXPECT_EQ(b.payloads().size(), 1u);
}

// An absent board is a normal state: the poll succeeds and must not create the files as a side
// effect. A bad id is an error even when the board exists.
TEST(TaskWakeUps, MissingFilesDoNothingAndBadIdsAreRefused) {
    test::TempHome bare;
    EXPECT_TRUE(poll_assigned_tasks(bare.path(), "ann", NOW));
    EXPECT_FALSE(std::filesystem::exists(bare / "tasks.db"));
    EXPECT_FALSE(std::filesystem::exists(bare / "message_queue.db"));
    Board b;
    // The explicit length keeps the zero byte in the string; built from the bare literal it would
    // end after "a". A single dot is refused too, not just "..".
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "a\\b", std::string("a\0b", 3), "a..b", "a.b", ""}) {
        auto r = poll_assigned_tasks(b.home.path(), bad, NOW);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid agent_id");
    }
}

}  // namespace
