/*
 * Runs the janitor over a temporary wiki folder and a trust database, then checks the report, the
 * files and the audit rows. Tests write pages as files and insert matching rows with SQL; the page
 * path and the agent alpha tie the two together. One run covers three jobs: tagging pages with
 * repeated negative signals, archiving quiet quarantined pages and copying the store's trust into
 * front matter. Time comes from an injected clock, so cooldowns and ages are tested without
 * waiting.
 */
#include "memory/wiki/janitor.hpp"

#include "core/toml.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

using namespace std::chrono_literals;

core::Timestamp janitor_time(std::string_view text) { return core::parse_rfc3339(text).value(); }

// Integers out of range move to the nearest bound: a threshold of 0 becomes 1, a cooldown of
// 100000 hours becomes 8760 and a window of -4 days becomes 1. A value of another type leaves the
// default, so the string "7" still gives 30 archive days. The same holds when trust_feedback
// itself is a number instead of a table.
TEST(JanitorConfigTest, ClampsIntegersAndIgnoresOtherTypes) {
    struct Case {
        const char* toml;
        JanitorConfig want;
    };
    // The wanted numbers follow the member order of JanitorConfig: threshold, window days, archive
    // days, cooldown hours, history days, rows per prune pass.
    const Case cases[] = {
        {"", {3, 30, 30, 24, 90, 50000}},
        {"[wiki.trust_feedback]\ndefault_trust = 0.5\n", {3, 30, 30, 24, 90, 50000}},
        {"[wiki.trust_feedback.janitor]\nauto_correct_threshold = 0\nmax_prune_rows_per_pass = 5\nre_correct_cooldown_hours = 100000\n",
         {1, 30, 30, 8760, 90, 100}},
        {"[wiki.trust_feedback.janitor]\nauto_correct_threshold = 3.0\narchive_age_days = \"7\"\nkeep_history_days = 99999\n"
         "auto_correct_window_days = -4\n",
         {3, 1, 30, 24, 3650, 50000}},
        {"[wiki]\ntrust_feedback = 3\n", {3, 30, 30, 24, 90, 50000}},
    };
    for (const auto& c : cases) {
        auto doc = core::toml::parse(c.toml);
        ASSERT_TRUE(doc) << c.toml;
        const auto got = JanitorConfig::from_toml(*doc);
        EXPECT_EQ(got.auto_correct_threshold, c.want.auto_correct_threshold) << c.toml;
        EXPECT_EQ(got.auto_correct_window_days, c.want.auto_correct_window_days) << c.toml;
        EXPECT_EQ(got.archive_age_days, c.want.archive_age_days) << c.toml;
        EXPECT_EQ(got.re_correct_cooldown_hours, c.want.re_correct_cooldown_hours) << c.toml;
        EXPECT_EQ(got.keep_history_days, c.want.keep_history_days) << c.toml;
        EXPECT_EQ(got.max_prune_rows_per_pass, c.want.max_prune_rows_per_pass) << c.toml;
    }
}

class WikiJanitorTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and later ones use earlier ones: the store
    // needs home and clock, and the janitor needs store and clock. Keep this order when adding
    // members.
    test::TempHome home;
    core::Timestamp now = janitor_time("2026-03-01T12:00:00Z");
    // Captures this and reads now at each call, so a test that advances now moves time for the
    // store and the janitor together.
    std::function<core::Timestamp()> clock = [this] { return now; };
    std::shared_ptr<WikiTrustStore> store = *WikiTrustStore::open_with_config(home / "wiki_trust.db", {}, clock);
    WikiJanitor janitor{store, JanitorConfig{}, clock};
    // Must stay the same folder that page() and read() spell out as a relative prefix, or the
    // janitor would scan a different tree from the one the tests fill.
    std::filesystem::path wiki = home / "agents/alpha/wiki";

    // Puts the fences around the given front matter, so callers pass bare key lines without a
    // trailing line feed. Calling it again for the same path replaces the page, which the race
    // test relies on.
    void page(const std::string& path, const std::string& front, const std::string& body = "Body.\n") {
        home.write("agents/alpha/wiki/" + path, fmt::format("---\n{}\n---\n\n{}", front, body));
    }
    std::string read(const std::string& path) { return home.read("agents/alpha/wiki/" + path); }
    void sql(const std::string& text) {
        // A failed ASSERT_TRUE returns from the lambda alone: the failure is recorded, but the
        // calling test carries on with its next statement.
        store->with([&](core::SqliteStore::Conn& c) { ASSERT_TRUE(c.db().exec(text)) << text; });
    }
    // Reads the first column of the first row, so it suits queries such as COUNT(*) that yield
    // exactly one row.
    std::int64_t count(const std::string& query) {
        return store->with([&](core::SqliteStore::Conn& c) {
            auto st = c.db().prepare(query);
            (void)st->step();
            return st->column_int(0);
        });
    }
    // Adds n identical rows dated four and a half days before the fixture's now, well inside the
    // default 30-day window. With the default threshold of 3, n = 3 is just enough to make a page
    // a candidate.
    void negatives(const std::string& path, int n) {
        for (int i = 0; i < n; ++i)
            sql(fmt::format("INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, signal_kind) "
                            "VALUES('2026-02-25 00:00:00', '{}', 'alpha', 0.5, 0.4, -0.1, 'prediction_error', 'negative')",
                            path));
    }
};

TEST_F(WikiJanitorTest, TagsAMisleadingPageOnceAndKeepsForeignKeys) {
    page("entities/bad.md", "title: Bad\ntags: [x]\nreviewer: kim\ntrust: 0.5");
    // The author differs from the agent alpha on purpose: the audit count below filters on alpha
    // and would miss a row filed under the page's author.
    page("entities/pretagged.md", "title: Pre\ntags: [corrected]\nauthor: someone-else\ntrust: 0.5");
    negatives("entities/bad.md", 3);
    negatives("entities/pretagged.md", 3);
    const auto pretagged = read("entities/pretagged.md");

    auto first = janitor.run_once(wiki, "alpha");
    // Both pages reach the threshold, but the report lists just the one whose file was changed.
    // The audit count of 2 below shows that the other was handled too.
    EXPECT_EQ(first.corrected, std::vector<std::string>{"entities/bad.md"});
    EXPECT_EQ(first.errors, 0U);
    const auto tagged = read("entities/bad.md");
    EXPECT_NE(tagged.find("tags: [\"x\", \"corrected\"]"), std::string::npos) << tagged;
    EXPECT_NE(tagged.find("reviewer: kim\n"), std::string::npos) << tagged;
    // The note is appended at the very end of the page. Its arguments are the clock's time, the
    // window in days and the number of negatives, matching the text checked next.
    EXPECT_TRUE(tagged.ends_with(WikiJanitor::review_note(now, 30, 3))) << tagged;
    EXPECT_NE(tagged.find("**[2026-03-01 自動標記]** 此頁面在 30 天內伴隨 3 次高"), std::string::npos);
    // A page tagged before is left as it is; its audit is filed under the wiki's owner, which is
    // where the cooldown is looked up.
    EXPECT_EQ(read("entities/pretagged.md"), pretagged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history WHERE signal_kind = 'corrected_tag' AND agent_id = 'alpha' "
                    "AND trigger = 'auto_correct:neg_count=3'"),
              2);

    now += 1h;  // inside the cooldown: no candidates
    EXPECT_TRUE(janitor.run_once(wiki, "alpha").corrected.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history WHERE signal_kind = 'corrected_tag'"), 2);

    // Now 25 hours after the first run, past the 24-hour cooldown, while the negatives are still
    // inside the window. Each page gets one more audit row, 2 + 2 = 4, and the unchanged text
    // proves that no second note was added.
    now += 24h;  // candidates again, but already tagged: only the audit moves
    EXPECT_TRUE(janitor.run_once(wiki, "alpha").corrected.empty());
    EXPECT_EQ(read("entities/bad.md"), tagged);
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history WHERE signal_kind = 'corrected_tag'"), 4);
}

// A page another writer changes between the janitor's read and its rewrite keeps that writer's
// text; the janitor leaves it (and its audit) for the next run.
TEST_F(WikiJanitorTest, APageChangedMeanwhileIsNotOverwritten) {
    page("entities/busy.md", "title: Busy\ntrust: 0.5");
    negatives("entities/busy.md", 3);
    int calls = 0;
    // A separate janitor on the same store, whose clock doubles as a hook for editing the page in
    // mid-run. The test depends on how often run_once reads the clock before writing; a change
    // there means adjusting the call number below.
    const WikiJanitor racing(store, JanitorConfig{}, [&] {
        // The second reading of the clock comes after the page was read, before it is written.
        if (++calls == 2) page("entities/busy.md", "title: Busy\ntrust: 0.5", "Edited by someone else.\n");
        return now;
    });
    const auto report = racing.run_once(wiki, "alpha");
    EXPECT_TRUE(report.corrected.empty());
    EXPECT_EQ(read("entities/busy.md"), "---\ntitle: Busy\ntrust: 0.5\n---\n\nEdited by someone else.\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_trust_history WHERE signal_kind = 'corrected_tag'"), 0);
    // Since the abandoned attempt left no audit row, no cooldown applies, and the ordinary janitor
    // tags the page at once without moving the clock.
    EXPECT_EQ(janitor.run_once(wiki, "alpha").corrected, std::vector<std::string>{"entities/busy.md"});
}

TEST_F(WikiJanitorTest, ArchivesQuietQuarantinedPagesButNotLockedOnes) {
    page("entities/quiet.md", "title: Quiet\ntrust: 0.05\ndo_not_inject: true");
    page("entities/kept.md", "title: Kept\ntrust: 0.05\ndo_not_inject: true");
    // The last signal is 31.5 days before now, just beyond the default archive age of 30 days. The
    // rows differ in one respect each: kept.md is locked, and gone.md has a row but no file, so
    // neither may appear in the archived list.
    sql("INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, locked, last_signal_at, updated_at) VALUES "
        "('entities/quiet.md', 'alpha', 0.05, 1, 0, '2026-01-29 00:00:00', '2026-01-29 00:00:00'), "
        "('entities/kept.md', 'alpha', 0.05, 1, 1, '2026-01-29 00:00:00', '2026-01-29 00:00:00'), "
        "('entities/gone.md', 'alpha', 0.05, 1, 0, '2026-01-29 00:00:00', '2026-01-29 00:00:00')");
    auto report = janitor.run_once(wiki, "alpha");
    EXPECT_EQ(report.archived, std::vector<std::string>{"entities/quiet.md"});
    // The page keeps its relative path below _archive, and the next check shows that it was moved
    // rather than copied.
    EXPECT_TRUE(std::filesystem::exists(wiki / "_archive/entities/quiet.md"));
    EXPECT_FALSE(std::filesystem::exists(wiki / "entities/quiet.md"));
    EXPECT_TRUE(std::filesystem::exists(wiki / "entities/kept.md"));
}

TEST_F(WikiJanitorTest, SnapshotSyncRewritesOnlyWhatDisagrees) {
    struct Case {
        const char* page;
        const char* front;   // the page's trust and flag
        double store_trust;  // the store's
        int store_dni;
        bool rewritten;
        const char* want;  // front-matter lines after the pass
    };
    // A gap of 0.003 (0.5 against 0.497) is left alone, while 0.01 causes a rewrite. In the third
    // case trust agrees and the flag alone differs, which is enough. Rewritten trust has three
    // decimals, so 0.3 becomes 0.300, whereas the untouched page keeps its 0.5.
    const Case cases[] = {
        {"close.md", "trust: 0.5", 0.497, 0, false, "trust: 0.5\n"},
        {"apart.md", "trust: 0.5", 0.49, 0, true, "trust: 0.490\n"},
        {"flag.md", "trust: 0.3", 0.3, 1, true, "trust: 0.300\ndo_not_inject: true\n"},
    };
    for (const auto& c : cases) {
        page(c.page, fmt::format("title: {}\n{}", c.page, c.front));
        sql(fmt::format("INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject) VALUES('{}', 'alpha', {}, {})", c.page,
                        c.store_trust, c.store_dni));
    }
    // A row whose page does not exist counts neither as a snapshot nor as an error, hence 2 and 0
    // below.
    sql("INSERT INTO wiki_trust_state(page_path, agent_id, trust) VALUES('missing.md', 'alpha', 0.1)");
    auto report = janitor.run_once(wiki, "alpha");
    EXPECT_EQ(report.snapshots, 2U);
    EXPECT_EQ(report.errors, 0U);
    for (const auto& c : cases) EXPECT_NE(read(c.page).find(c.want), std::string::npos) << c.page << "\n" << read(c.page);
}

TEST_F(WikiJanitorTest, AFailingStoreFailsEachPassOnItsOwn) {
    page("entities/a.md", "title: A");
    // Without these tables each of the three passes fails. The error count of 3 shows that one
    // failing pass does not stop the next, and retention, which is called separately, reports its
    // own failure.
    sql("DROP TABLE wiki_trust_history; DROP TABLE wiki_trust_state;");
    auto report = janitor.run_once(wiki, "alpha");
    EXPECT_TRUE(report.corrected.empty());
    EXPECT_TRUE(report.archived.empty());
    EXPECT_EQ(report.snapshots, 0U);
    EXPECT_EQ(report.errors, 3U);
    EXPECT_FALSE(janitor.run_global_retention());
}

}  // namespace
}  // namespace vellomar::memory::wiki
