#include "memory/wiki/trust_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

using namespace std::chrono_literals;

core::Timestamp maint_time(std::string_view text) { return core::parse_rfc3339(text).value(); }

// A store whose clock stands at `now`, and raw SQL on its connection for seeding rows with
// explicit times.
class TrustMaintenanceTest : public ::testing::Test {
protected:
    test::TempHome home;
    core::Timestamp now = maint_time("2026-03-01T12:00:00Z");
    std::shared_ptr<WikiTrustStore> store = open();

    std::shared_ptr<WikiTrustStore> open(TrustStoreConfig config = {}) {
        auto s = WikiTrustStore::open_with_config(home / "wiki_trust.db", config, [this] { return now; });
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        return s ? *s : nullptr;
    }
    void sql(const std::string& text) {
        store->with([&](core::SqliteStore::Conn& c) { ASSERT_TRUE(c.db().exec(text)) << text; });
    }
    std::int64_t count(const std::string& query) {
        return store->with([&](core::SqliteStore::Conn& c) {
            auto st = c.db().prepare(query);
            EXPECT_TRUE(st) << query;
            (void)st->step();
            return st->column_int(0);
        });
    }
    std::string text(const std::string& query) {
        return store->with([&](core::SqliteStore::Conn& c) {
            auto st = c.db().prepare(query);
            EXPECT_TRUE(st) << query;
            auto row = st->step();
            return row && *row ? st->column_text(0) : std::string("<none>");
        });
    }
    void history(const std::string& page, const std::string& kind, const std::string& ts, int n = 1, const std::string& agent = "alpha") {
        for (int i = 0; i < n; ++i)
            sql(fmt::format("INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, signal_kind) "
                            "VALUES('{}', '{}', '{}', 0.5, 0.4, -0.1, 't', '{}')",
                            ts, page, agent, kind));
    }
};

TEST_F(TrustMaintenanceTest, PruneRetentionBatchesOldestFirstWithinBudget) {
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
        "INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, signal_kind) "
        "SELECT datetime('2025-01-01 00:00:00', '+' || i || ' seconds'), 'p.md', 'alpha', 0.5, 0.5, 0, 't', 'negative' FROM n");
    history("p.md", "negative", "2026-02-28 00:00:00", 10);
    sql("INSERT INTO wiki_trust_rate(page_path, agent_id, day, signal_count) VALUES('p.md', 'alpha', '2026-02-22', 1), ('q.md', 'alpha', '2026-02-21', 1)");
    sql("INSERT INTO wiki_trust_state(page_path, agent_id, last_signal_at) VALUES('fresh.md', 'alpha', '2026-02-28 00:00:00'), ('stale.md', 'alpha', '2026-02-01 00:00:00')");
    sql("INSERT INTO wiki_trust_conv_cap(cap_budget_id, page_path, agent_id, accumulated) VALUES('c', 'fresh.md', 'alpha', 0.1), "
        "('c', 'stale.md', 'alpha', 0.1), ('c', 'nostate.md', 'alpha', 0.1)");

    for (std::int64_t none : {0, -5}) {
        auto zero = store->prune_retention(90, none);
        ASSERT_TRUE(zero);
        EXPECT_EQ(zero->history + zero->rate + zero->conv_cap, 0U);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history"), 2510);

    auto first = store->prune_retention(90, 1500);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->history, 1500U);
    // The oldest went first: what is left of the backlog starts at its 1501st row.
    EXPECT_EQ(text("SELECT MIN(ts) FROM wiki_trust_history"), "2025-01-01 00:25:00");
    EXPECT_EQ(first->rate, 1U);  // the day exactly seven days back stays
    EXPECT_EQ(text("SELECT day FROM wiki_trust_rate"), "2026-02-22");
    EXPECT_EQ(first->conv_cap, 2U);  // no state row, and a last signal over a week old
    EXPECT_EQ(text("SELECT page_path FROM wiki_trust_conv_cap"), "fresh.md");

    auto rest = store->prune_retention(90, 50000);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->history, 1000U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history"), 10);
}

TEST_F(TrustMaintenanceTest, ArchiveCandidatesAreQuietUnlockedQuarantinedPages) {
    struct Row {
        const char* page;
        int dni, locked;
        const char* last_signal;  // empty: NULL
        const char* updated;
        const char* agent;
        bool candidate;
    };
    const Row rows[] = {
        {"old.md", 1, 0, "2026-01-29 12:00:00", "2026-02-28 00:00:00", "alpha", true},
        {"exactly.md", 1, 0, "2026-01-30 12:00:00", "2026-02-28 00:00:00", "alpha", true},
        {"locked.md", 1, 1, "2025-01-01 00:00:00", "2025-01-01 00:00:00", "alpha", false},
        {"trusted.md", 0, 0, "2025-01-01 00:00:00", "2025-01-01 00:00:00", "alpha", false},
        {"recent.md", 1, 0, "2026-02-27 00:00:00", "2026-02-27 00:00:00", "alpha", false},
        {"never.md", 1, 0, "", "2026-01-01 00:00:00", "alpha", true},
        {"other.md", 1, 0, "2025-01-01 00:00:00", "2025-01-01 00:00:00", "beta", false},
    };
    std::vector<std::string> want;
    for (const auto& r : rows) {
        sql(fmt::format("INSERT INTO wiki_trust_state(page_path, agent_id, do_not_inject, locked, last_signal_at, updated_at) "
                        "VALUES('{}', '{}', {}, {}, {}, '{}')",
                        r.page, r.agent, r.dni, r.locked, *r.last_signal ? fmt::format("'{}'", r.last_signal) : "NULL", r.updated));
        if (r.candidate) want.emplace_back(r.page);
    }
    auto got = store->list_archive_candidates("alpha", 30);
    ASSERT_TRUE(got);
    std::sort(got->begin(), got->end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*got, want);
}

TEST_F(TrustMaintenanceTest, AggregateCountsRecentNegativesOutsideTheCooldown) {
    history("bad.md", "negative", "2026-02-20 00:00:00", 3);
    history("mixed.md", "negative", "2026-02-20 00:00:00", 2);
    history("mixed.md", "positive", "2026-02-20 00:00:00", 3);
    history("mixed.md", "corrected_tag", "2026-02-20 00:00:00", 3);
    history("ancient.md", "negative", "2026-01-01 00:00:00", 5);
    history("worst.md", "negative", "2026-02-25 00:00:00", 4);
    history("bad.md", "negative", "2026-02-20 00:00:00", 3, "beta");
    using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(*store->query_history_aggregate("alpha", 30, 3, 24), (Pairs{{"worst.md", 4}, {"bad.md", 3}}));

    sql("INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, locked) VALUES('worst.md', 'alpha', 0.3, 1, 1)");
    ASSERT_TRUE(store->record_correction_audit("worst.md", "alpha", 4));
    ASSERT_TRUE(store->record_correction_audit("bad.md", "alpha", 3));
    EXPECT_TRUE(store->query_history_aggregate("alpha", 30, 3, 24)->empty());
    now += 25h;
    EXPECT_EQ(store->query_history_aggregate("alpha", 30, 3, 24)->size(), 2U);

    // An existing row keeps its trust and flags; a new one takes the default trust.
    EXPECT_EQ(text("SELECT trust || '/' || do_not_inject || '/' || locked || '/' || last_correction_at FROM wiki_trust_state WHERE page_path = 'worst.md'"),
              "0.3/1/1/2026-03-01 12:00:00");
    EXPECT_EQ(text("SELECT trust FROM wiki_trust_state WHERE page_path = 'bad.md'"), "0.5");
    EXPECT_EQ(text("SELECT trigger || '/' || old_trust || '/' || new_trust FROM wiki_trust_history WHERE signal_kind = 'corrected_tag' "
                   "AND page_path = 'worst.md'"),
              "auto_correct:neg_count=4/0.0/0.0");
}

TEST_F(TrustMaintenanceTest, BootstrapSeedsOnceFromFrontMatter) {
    for (const char* agent : {"alpha", "beta"})
        for (const char* page : {"a.md", "entities/b.md", "concepts/c.md"})
            home.write(fmt::format("agents/{}/wiki/{}", agent, page), "---\ntitle: T\ntrust: 0.25\ndo_not_inject: yes\n---\nbody\n");
    home.write("agents/nowiki/notes.txt", "x");
    auto first = store->bootstrap_from_wiki(home / "agents");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->inserted, 6U);
    EXPECT_EQ(first->skipped, 0U);
    EXPECT_EQ(text("SELECT trust || '/' || do_not_inject FROM wiki_trust_state WHERE agent_id = 'beta' AND page_path = 'entities/b.md'"), "0.25/1");
    auto again = store->bootstrap_from_wiki(home / "agents");
    EXPECT_EQ(again->inserted, 0U);
    EXPECT_EQ(again->skipped, 6U);
    auto missing = store->bootstrap_from_wiki(home / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().find("read agents_dir") != std::string::npos);
}

FederatedTrustUpdate fed(std::string page, float trust, std::string_view at, bool dni = false, std::string agent = "alpha") {
    return {std::move(page), std::move(agent), trust, dni, maint_time(at), std::nullopt};
}

TEST_F(TrustMaintenanceTest, ImportMergesByTheRules) {
    TrustStoreConfig config;
    config.default_trust = 0.7;
    store.reset();
    store = open(config);
    sql("INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, locked, updated_at) VALUES "
        "('avg.md', 'alpha', 0.2, 0, 0, '2026-02-01 00:00:00'), ('clamp.md', 'alpha', 0.5, 0, 0, '2026-02-01 00:00:00'), "
        "('locked.md', 'alpha', 0.2, 0, 1, '2026-02-01 00:00:00'), ('newer.md', 'alpha', 0.2, 0, 0, '2026-02-10 00:00:00'), "
        "('equal.md', 'alpha', 0.2, 0, 0, '2026-02-05 00:00:00'), ('keepdni.md', 'alpha', 0.5, 1, 0, '2026-02-01 00:00:00'), "
        "('getdni.md', 'alpha', 0.5, 0, 0, '2026-02-01 00:00:00'), ('same.md', 'alpha', 0.4, 0, 0, '2026-02-01 00:00:00')");
    const std::string long_path = std::string(510, 'x') + ".md";
    const std::vector<FederatedTrustUpdate> batch = {
        fed("avg.md", 0.8F, "2026-02-05T00:00:00Z"),
        fed("clamp.md", 1.7F, "2026-02-05T00:00:00Z"),
        fed("fresh.md", -0.3F, "2026-02-05T00:00:00Z"),
        fed("locked.md", 0.9F, "2026-02-05T00:00:00Z"),
        fed("newer.md", 0.9F, "2026-02-05T00:00:00Z"),
        fed("equal.md", 0.6F, "2026-02-05T01:00:00+01:00"),
        fed("keepdni.md", 0.5F, "2026-02-05T00:00:00Z", false),
        fed("getdni.md", 0.5F, "2026-02-05T00:00:00Z", true),
        fed("same.md", 0.4F, "2026-02-05T00:00:00Z"),
        fed("same.md", 0.9F, "2026-02-06T00:00:00Z"),  // older than the merge just made
        fed("../up.md", 0.5F, "2026-02-05T00:00:00Z"),
        fed("/abs.md", 0.5F, "2026-02-05T00:00:00Z"),
        fed("\\win.md", 0.5F, "2026-02-05T00:00:00Z"),
        fed("a%2Fb.md", 0.5F, "2026-02-05T00:00:00Z"),
        fed("notes.txt", 0.5F, "2026-02-05T00:00:00Z"),
        fed("", 0.5F, "2026-02-05T00:00:00Z"),
        fed(long_path + "x", 0.5F, "2026-02-05T00:00:00Z"),
        fed("ok.md", 0.5F, "2026-02-05T00:00:00Z", false, "bad agent"),
    };
    auto applied = store->import_federated(batch);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(*applied, 7U);
    struct Want {
        const char* page;
        const char* row;  // trust/do_not_inject
    };
    for (const auto& w : std::initializer_list<Want>{{"avg.md", "0.5/0"}, {"clamp.md", "0.75/0"}, {"fresh.md", "0.0/0"}, {"locked.md", "0.2/0"},
                                                    {"newer.md", "0.2/0"}, {"equal.md", "0.4/0"}, {"keepdni.md", "0.5/1"}, {"getdni.md", "0.5/1"},
                                                    {"same.md", "0.4/0"}})
        EXPECT_EQ(text(fmt::format("SELECT round(trust, 4) || '/' || do_not_inject FROM wiki_trust_state WHERE page_path = '{}'", w.page)), w.row)
            << w.page;
    EXPECT_EQ(text("SELECT round(old_trust, 4) || '/' || new_trust FROM wiki_trust_history WHERE page_path = 'fresh.md'"), "0.7/0.0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history WHERE page_path = 'same.md' AND applied_delta = 0 AND signal_kind = 'federated'"), 1);
    EXPECT_EQ(text("SELECT updated_at FROM wiki_trust_state WHERE page_path = 'avg.md'"), "2026-03-01 12:00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_state WHERE page_path NOT LIKE '%.md' OR agent_id <> 'alpha'"), 0);
    EXPECT_EQ(*store->import_federated({}), 0U);
}

TEST_F(TrustMaintenanceTest, ExportTakesUnlockedRowsChangedAfterTheCheckpoint) {
    sql("INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, locked, updated_at, last_signal_at) VALUES "
        "('late.md', 'alpha', 0.25, 1, 0, '2026-02-20 00:00:00', '2026-02-19 00:00:00'), "
        "('early.md', 'beta', 0.5, 0, 0, '2026-02-10 00:00:00', NULL), "
        "('locked.md', 'alpha', 0.5, 0, 1, '2026-02-20 00:00:00', NULL), "
        "('before.md', 'alpha', 0.5, 0, 0, '2026-02-01 00:00:00', NULL), "
        "('at.md', 'alpha', 0.5, 0, 0, '2026-02-05 00:00:00', NULL), "
        "('garbled.md', 'alpha', 0.5, 0, 0, '2026-02-3x', 'nonsense')");
    auto out = store->export_federated(maint_time("2026-02-05T00:00:00.900Z"));
    ASSERT_TRUE(out);
    std::vector<std::string> pages;
    for (const auto& u : *out) pages.push_back(u.page_path);
    // Text order puts the unparsable time last; it goes out stamped with the export time.
    EXPECT_EQ(pages, (std::vector<std::string>{"early.md", "late.md", "garbled.md"}));
    EXPECT_EQ((*out)[1].agent_id, "alpha");
    EXPECT_TRUE((*out)[1].do_not_inject);
    EXPECT_FLOAT_EQ((*out)[1].trust, 0.25F);
    EXPECT_EQ((*out)[1].last_signal_at, maint_time("2026-02-19T00:00:00Z"));
    EXPECT_EQ((*out)[2].updated_at, now);
    EXPECT_FALSE((*out)[2].last_signal_at);
}

}  // namespace
}  // namespace vellomar::memory::wiki
