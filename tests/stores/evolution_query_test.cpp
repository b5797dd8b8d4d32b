/*
 * Exercises the audit event index: JSONL files under the events directory are synced into the
 * SQLite file audit_index.db, then queried by filter and page. Each test writes raw lines through
 * the fixture, opens an index over the same temporary home, calls sync_from_files and only then
 * queries, since a query sees just the rows already synced. Sync progress lives in the database,
 * so separate index objects on one home share it. Some tests also open the database directly, to
 * read that progress or to damage stored rows.
 */
#include "stores/evolution_query.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace vellomar;
using namespace vellomar::stores::evolution;
using vellomar::test::TempHome;

namespace {

namespace fs = std::filesystem;

// Returns the record without a newline, so a test can leave a line unterminated and finish it
// later. The ordered JSON type keeps the keys in the order listed here.
std::string line(std::string_view ts, std::string_view agent, std::string_view type = "skill_activate",
                 std::string_view outcome = "success", std::string_view skill = "s1") {
    return nlohmann::ordered_json{{"timestamp", ts},         {"event_type", type}, {"agent_id", agent},
                                  {"skill_id", skill},       {"generation", nullptr}, {"outcome", outcome},
                                  {"trigger_signal", nullptr}, {"metadata", {{"k", 1}}}}
        .dump();
}

struct Fixture {
    TempHome home;
    fs::path events = home.path() / "evolution" / "events";
    // The directory is created on first use, which lets a test sync before it exists. The stream
    // is a temporary, so the text is flushed and the file closed when the statement ends, before a
    // following sync reads it.
    void append(const std::string& file, const std::string& text) const {
        fs::create_directories(events);
        std::ofstream(events / file, std::ios::app) << text;
    }
    AuditEventIndex open() const {
        auto index = AuditEventIndex::open(home.path(), events);
        EXPECT_TRUE(index) << index.error();
        return std::move(*index);
    }
    std::int64_t count(AuditEventIndex& index) const { return index.query({}).value().total; }
};

// Reads the stored progress over its own connection. The result -1 means the file has no progress
// row at all, which differs from a row with zero lines.
std::int64_t lines_indexed(const fs::path& home, const std::string& file) {
    auto db = core::Db::open(home / "audit_index.db").value();
    auto st = db.prepare("SELECT lines_indexed FROM indexed_files WHERE filename = ?1").value();
    st.bind(1, file);
    return st.step().value() ? st.column_int(0) : -1;
}

}  // namespace

TEST(AuditIndex, SyncIsIncrementalAcrossAppendsAndContinuationFiles) {
    Fixture f;
    auto index = f.open();
    EXPECT_EQ(index.sync_from_files().value(), 0u);  // no events directory yet
    EXPECT_EQ(lines_indexed(f.home.path(), "2026-03-01.jsonl"), -1);

    f.append("2026-03-01.jsonl", line("2026-03-01T01:00:00+00:00", "a") + "\n" + line("2026-03-01T02:00:00+00:00", "a") +
                                     "\n" + line("2026-03-01T03:00:00+00:00", "b") + "\n");
    EXPECT_EQ(index.sync_from_files().value(), 3u);
    EXPECT_EQ(index.sync_from_files().value(), 0u);
    EXPECT_EQ(lines_indexed(f.home.path(), "2026-03-01.jsonl"), 3);

    // A line still being written waits; blank, broken and unknown-kind lines are consumed.
    f.append("2026-03-01.jsonl", "\n" + std::string("{not json}\n") + line("2026-03-01T04:00:00+00:00", "a", "llm_fallback_triggered") +
                                     "\n" + line("2026-03-01T05:00:00+00:00", "a"));
    // Nothing is inserted, yet progress moves from 3 to 6: the blank, broken and unknown-kind
    // lines count as read. The valid 05:00 line has no newline yet, so it stays outside the count.
    EXPECT_EQ(index.sync_from_files().value(), 0u);
    EXPECT_EQ(lines_indexed(f.home.path(), "2026-03-01.jsonl"), 6);
    // Completes the seventh line, and with CRLF, so the carriage return must not spoil the record.
    f.append("2026-03-01.jsonl", "\r\n");
    f.append("2026-03-01-1.jsonl", line("2026-03-01T06:00:00+00:00", "a") + "\n");
    f.append(".hidden.jsonl", line("2026-03-01T07:00:00+00:00", "a") + "\n");
    f.append("2026-03-01.json", line("2026-03-01T07:00:00+00:00", "a") + "\n");
    // The two new rows are the completed 05:00 line and the one in the -1 continuation file. The
    // dot file and the .json file are passed over, which leaves 3 + 2 = 5 rows.
    EXPECT_EQ(index.sync_from_files().value(), 2u);
    EXPECT_EQ(lines_indexed(f.home.path(), "2026-03-01.jsonl"), 7);
    EXPECT_EQ(f.count(index), 5);

    // A new instance on the same file (another request, another process) starts where it got to.
    auto other = f.open();
    EXPECT_EQ(other.sync_from_files().value(), 0u);
    f.append("2026-03-01-1.jsonl", line("2026-03-01T08:00:00+00:00", "c") + "\n");
    EXPECT_EQ(other.sync_from_files().value(), 1u);
    // The other instance has already stored the 08:00 line and its progress, so this older
    // instance finds nothing new but still counts the sixth row.
    EXPECT_EQ(index.sync_from_files().value(), 0u);
    EXPECT_EQ(f.count(index), 6);
}

TEST(AuditIndex, ConcurrentSyncsNeverIndexALineTwice) {
    Fixture f;
    std::string batch;
    // The microsecond part is the loop number, so lines within a batch differ: i = 61 gives second
    // 01 and fraction .000061. Both files get the same batch, so dropping equal lines across files
    // would leave 2000 rows instead of 4000.
    for (int i = 0; i < 2000; ++i) batch += line(fmt::format("2026-03-01T00:00:{:02}.{:06}+00:00", i % 60, i), "a") + "\n";
    f.append("2026-03-01.jsonl", batch);
    f.append("2026-03-02.jsonl", batch);
    auto index = f.open();  // the database exists before the racing syncs start
    std::vector<std::thread> syncs;
    std::atomic<std::uint64_t> inserted{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread opens its own index, hiding the outer one. A failed ASSERT leaves only this
        // lambda, and the missing lines then show in the sum checked after the joins.
        syncs.emplace_back([&] {
            auto index = AuditEventIndex::open(f.home.path(), f.events);
            ASSERT_TRUE(index);
            auto n = index->sync_from_files();
            ASSERT_TRUE(n) << n.error();
            inserted += *n;
        });
    }
    for (auto& t : syncs) t.join();
    EXPECT_EQ(inserted.load(), 4000u);
    EXPECT_EQ(f.count(index), 4000);
}

TEST(AuditIndex, FilteredPagedQueries) {
    Fixture f;
    std::string text;
    // The remainders make the filters overlap in a predictable way: multiples of 3 belong to agent
    // b, odd numbers are gvu_generation with skill s2, and multiples of 5 are failures.
    for (int i = 0; i < 30; ++i) {
        text += line(fmt::format("2026-03-01T00:00:{:02}+00:00", i), i % 3 == 0 ? "b" : "a",
                     i % 2 ? "gvu_generation" : "skill_activate", i % 5 ? "success" : "failure",
                     i % 2 ? "s2" : "s1") +
                "\n";
    }
    f.append("2026-03-01.jsonl", text);
    auto index = f.open();
    ASSERT_TRUE(index.sync_from_files());

    // The start is inclusive and the end exclusive: second 5 is counted, while second 20, also
    // agent a, is not. The matches are 5, 7, 8, 10, 11, 13, 14, 16, 17 and 19; skipping two and
    // taking four gives 8, 10, 11 and 13. The total ignores paging.
    auto page = index.query({.agent_id = "a", .since = "2026-03-01T00:00:05+00:00", .until = "2026-03-01T00:00:20+00:00",
                             .limit = 4, .offset = 2});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, 10);  // seconds 5..19 not divisible by 3
    ASSERT_EQ(page->events.size(), 4u);
    EXPECT_EQ(page->events[0].timestamp, "2026-03-01T00:00:08+00:00");
    EXPECT_EQ(page->events[3].timestamp, "2026-03-01T00:00:13+00:00");
    EXPECT_EQ(page->limit, 4);
    EXPECT_EQ(page->offset, 2);

    auto kinds = index.query({.event_type = "gvu_generation", .outcome = "failure", .skill_id = "s2"}).value();
    EXPECT_EQ(kinds.total, 3);  // 5, 15, 25
    EXPECT_EQ(kinds.events.size(), 3u);
    EXPECT_EQ(kinds.limit, 100);
    // The quotes are compared as part of the agent name, so no row matches.
    EXPECT_EQ(index.query({.agent_id = "nobody' OR '1'='1"}).value().total, 0);

    // Rows the index cannot turn back into events still count.
    {
        auto db = core::Db::open(f.home.path() / "audit_index.db").value();
        ASSERT_TRUE(db.exec("UPDATE audit_index SET metadata = 'not json' WHERE timestamp = '2026-03-01T00:00:00+00:00';"
                            "UPDATE audit_index SET outcome = 'odd' WHERE timestamp = '2026-03-01T00:00:01+00:00';"));
    }
    // Seconds 0 and 1 match, so the total is 2. Second 0 comes back with its broken metadata
    // replaced by an empty object; second 1 has an outcome that maps to no known value and is left
    // out of the events.
    auto all = index.query({.until = "2026-03-01T00:00:02+00:00"}).value();
    EXPECT_EQ(all.total, 2);
    ASSERT_EQ(all.events.size(), 1u);
    EXPECT_EQ(all.events[0].metadata_json, "{}");
}

TEST(AuditIndex, FilterClauseAndPageBounds) {
    // Parameters must follow the order of the question marks, as they are matched by position.
    // Unset fields add no condition, and an empty filter gives no WHERE at all.
    auto clause = build_filter_clause({.agent_id = "a", .until = "2026-03-02T00:00:00+00:00"}).value();
    EXPECT_EQ(clause.where, "WHERE agent_id = ? AND timestamp < ?");
    EXPECT_EQ(clause.params, (std::vector<std::string>{"a", "2026-03-02T00:00:00+00:00"}));
    EXPECT_EQ(build_filter_clause({}).value().where, "");

    struct Case {
        std::optional<std::int64_t> in;
        std::int64_t limit, offset;
    };
    // Limits default to 100 and are held within 1 to 1000; offsets default to 0 and are held
    // within 0 to 1,000,000. So 5000 is cut to 1000 as a limit but kept as an offset.
    for (auto [in, limit, offset] : {Case{std::nullopt, 100, 0}, {0, 1, 0}, {-5, 1, 0}, {5000, 1000, 5000},
                                     {-1, 1, 0}, {2'000'000, 1000, 1'000'000}}) {
        EXPECT_EQ(effective_limit(in), limit);
        EXPECT_EQ(effective_offset(in), offset);
    }
}
