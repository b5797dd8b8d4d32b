/*
 * Exercises the cron task store against real database files: upgrading an older table, keeping
 * tasks and their run results, and importing a JSON Lines file. Tasks go in through insert or
 * migrate_from_jsonl, and record_run then updates the task's counters and its last output
 * together. Lookups separate a failed call from a missing row, which is why many results are
 * unwrapped twice.
 */
#include "stores/cron_store.hpp"

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "support/table_columns.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>

using namespace vellomar;
using namespace vellomar::stores;
using ::testing::ElementsAre;

namespace {

// Reduces rows to their ids in the order given, so that a list's order can be compared directly.
std::vector<std::string> ids(const std::vector<CronTaskRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

}  // namespace

// Starts from a table without the notify and timezone columns, holding one row. After the open
// that row must still be readable, with the added fields empty.
TEST(CronStore, AnOlderFileGainsTheAddedColumnsOnce) {
    test::TempHome home;
    {
        auto db = core::Db::open(home / "cron_tasks.db").value();
        ASSERT_TRUE(db.exec("CREATE TABLE cron_tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, agent_id TEXT NOT NULL "
                            "DEFAULT 'default', cron TEXT NOT NULL, task TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
                            "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_run_at TEXT, last_status TEXT, "
                            "last_error TEXT, run_count INTEGER NOT NULL DEFAULT 0, failure_count INTEGER NOT NULL DEFAULT 0);"
                            "INSERT INTO cron_tasks (id, name, cron, task, created_at, updated_at) VALUES "
                            "('t', 'n', '* * * * *', 'p', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')"));
    }
    // Capturing starts after the old file is built, so only the two openings are judged. The
    // second must notice that the columns exist; an attempt to add them again that logs an error
    // fails the loop below.
    log::Capture logs;
    for (int opening = 0; opening < 2; ++opening) {
        auto store = CronStore::open(home.path()).value();
        auto row = store->get("t").value();
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->notify_channel);
        EXPECT_FALSE(row->cron_timezone);
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    // A new file is made with the columns the older one was given.
    test::TempHome fresh;
    (void)CronStore::open(fresh.path()).value();
    // Compares the upgraded table with a new one column by column, order included, so a column
    // added to one path and forgotten in the other is caught.
    const auto upgraded = test::table_columns(home / "cron_tasks.db", "cron_tasks");
    EXPECT_EQ(upgraded, test::table_columns(fresh / "cron_tasks.db", "cron_tasks"));
    EXPECT_EQ(upgraded.back(), "cron_timezone TEXT 0 ");
}

// Takes three tasks through listing, enabling, running and removal. The later checks build on the
// earlier ones, above all the run counts, so the order of the steps matters.
TEST(CronStore, TasksAreListedOldestFirstAndRunsAreCounted) {
    test::TempHome home;
    auto store = CronStore::open(home.path()).value();
    auto fresh = CronTaskRow::make("a", "morning", "default", "0 9 * * *", "say hi");
    EXPECT_EQ(fresh.created_at, fresh.updated_at);
    EXPECT_TRUE(fresh.enabled);
    // Fixed times make "a" newer than "b" although "a" is inserted first; the listing can then
    // only pass by sorting on created_at.
    fresh.created_at = fresh.updated_at = "2025-02-01T00:00:00+00:00";
    auto older = CronTaskRow::make("b", "night", "default", "0 21 * * *", "say bye");
    older.created_at = older.updated_at = "2025-01-01T00:00:00+00:00";
    auto paused = CronTaskRow::make("c", "noon", "default", "0 12 * * *", "lunch");
    paused.enabled = false;
    for (const auto& r : {fresh, older, paused}) ASSERT_TRUE(store->insert(r));

    // Reuses the id "a" with another name. The insert must fail and leave the stored row as it
    // was, not replace it.
    auto duplicate = CronTaskRow::make("a", "other", "x", "* * * * *", "other");
    auto refused = store->insert(duplicate);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("insert cron task: UNIQUE constraint failed")) << refused.error();
    EXPECT_EQ(store->get("a").value()->name, "morning");

    EXPECT_THAT(ids(store->list_enabled().value()), ElementsAre("b", "a"));
    EXPECT_EQ(store->list_all().value().size(), 3u);
    // The returned bool tells whether a row matched. An unknown id is a successful call that
    // yields false.
    EXPECT_TRUE(store->set_enabled_by_name("noon", true).value());
    EXPECT_FALSE(store->set_enabled("missing", true).value());

    // A failed run followed by a good one: run_count goes to 2, failure_count stays at 1, and the
    // success clears last_error. Only the newest output is kept.
    ASSERT_TRUE(store->record_run("a", false, std::string("boom"), "boom"));
    ASSERT_TRUE(store->record_run("a", true, std::nullopt, "all watered"));
    auto run = store->get("a").value().value();
    EXPECT_EQ(run.last_status, "success");
    EXPECT_FALSE(run.last_error);
    EXPECT_EQ(run.run_count, 2);
    EXPECT_EQ(run.failure_count, 1);
    auto output = store->last_output("a").value().value();
    EXPECT_EQ(output.output, "all watered");
    EXPECT_EQ(output.finished_at, run.last_run_at) << "the row and its output are one write";
    ASSERT_TRUE(store->record_run("a", false, std::string("again"), "again"));
    run = store->get("a").value().value();
    EXPECT_EQ(run.last_status, "failure");
    EXPECT_EQ(run.last_error, "again");
    EXPECT_EQ(run.failure_count, 2);
    EXPECT_EQ(store->last_output("a").value()->output, "again");

    EXPECT_TRUE(store->remove("a").value());
    EXPECT_FALSE(store->remove("a").value());
    // A run that ends after its task was removed leaves no output behind.
    ASSERT_TRUE(store->record_run("a", true, std::nullopt, "late answer"));
    EXPECT_FALSE(store->last_output("a").value());
}

// Imports six lines, one of them blank, of which two become rows: the first, which has no id or
// name, and "full". The rest show what is skipped: broken JSON, an unusable schedule and an id
// already in the store.
TEST(CronStore, AnOlderJsonLinesFileIsMigratedOnceAndArchived) {
    test::TempHome home;
    auto store = CronStore::open(home.path()).value();
    ASSERT_TRUE(store->insert(CronTaskRow::make("kept", "mine", "default", "* * * * *", "original")));
    // The older keys stand in for the current ones: schedule for cron, description or action for
    // task. The third line is broken by the escape \q, which JSON doesn't allow. In the fourth,
    // cron is a number; it counts as empty and the valid schedule beside it isn't used instead.
    // The first line ends in a carriage return, which must not spoil the parse.
    home.write("cron_tasks.jsonl",
               "{\"schedule\": \"0 8 * * *\", \"description\": \"water the plants\"}\r\n"
               "\n"
               "{\"task\": \"tok-5ecret\\q\"}\n"
               "{\"id\": \"n\", \"cron\": 5, \"schedule\": \"0 8 * * *\", \"task\": \"x\"}\n"
               "{\"id\": \"kept\", \"cron\": \"0 1 * * *\", \"task\": \"replacement\"}\n"
               "{\"id\": \"full\", \"name\": \"report\", \"agent_id\": \"ops\", \"cron\": \"0 7 * * 1\", \"action\": \"weekly\", "
               "\"enabled\": false, \"created_at\": \"2024-01-01 00:00\", \"notify_channel\": \"telegram\", "
               "\"notify_chat_id\": \"\", \"cron_timezone\": \"Asia/Taipei\"}\n");
    log::Capture logs;
    EXPECT_EQ(store->migrate_from_jsonl(home.path()).value(), 2u);
    EXPECT_TRUE(logs.contains("skip invalid jsonl line: "));
    EXPECT_FALSE(logs.contains("5ecret"));  // the reader's message never quotes the line
    EXPECT_TRUE(logs.contains("skip row with empty cron/task"));
    // Moving the file away is what makes the import happen once; a later call finds nothing to
    // read and returns 0.
    EXPECT_FALSE(std::filesystem::exists(home / "cron_tasks.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(home / "cron_tasks.jsonl.migrated"));

    EXPECT_EQ(store->get("kept").value()->task, "original");
    EXPECT_FALSE(store->get("n").value());
    auto full = store->get("full").value().value();
    EXPECT_EQ(full.agent_id, "ops");
    EXPECT_FALSE(full.enabled);
    EXPECT_EQ(full.created_at, "2024-01-01 00:00");
    // The line has no updated_at, so it takes created_at, whose text is kept as written and not
    // normalised.
    EXPECT_EQ(full.updated_at, "2024-01-01 00:00");
    EXPECT_EQ(full.notify_channel, "telegram");
    // An empty chat id in the file is stored as absent, not as an empty string.
    EXPECT_FALSE(full.notify_chat_id);
    EXPECT_EQ(full.cron_timezone, "Asia/Taipei");
    auto plain = store->get_by_name("unnamed").value().value();
    EXPECT_EQ(plain.agent_id, "default");
    EXPECT_EQ(plain.cron, "0 8 * * *");
    EXPECT_EQ(plain.task, "water the plants");
    // Without an id in the line one is generated, 36 characters long; the missing name became
    // "unnamed".
    EXPECT_EQ(plain.id.size(), 36u);

    EXPECT_EQ(store->migrate_from_jsonl(home.path()).value(), 0u);
    // A file with nothing but blank lines yields no rows, yet it is still moved out of the way.
    home.write("cron_tasks.jsonl", "\n\n");
    EXPECT_EQ(store->migrate_from_jsonl(home.path()).value(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home / "cron_tasks.jsonl"));
}
