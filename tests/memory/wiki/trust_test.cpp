/*
 * Checks the trust bookkeeping for wiki pages: how an error value becomes a signal, how the store
 * applies or drops that signal, and how citations are collected per conversation until they are
 * drained. The store tests open a database in a temporary home and drive time through the
 * fixture's `now`, which the injected clock reads, so changing that field moves the store's day.
 * Upserts within a test build on one another, because daily counts, conversation budgets and
 * quarantine flags stay in the store between calls. The tracker tests age their citations through
 * a clock of the same kind.
 */
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"

#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::memory::wiki {
namespace {

using Kind = UpsertResult::Kind;
using namespace std::chrono_literals;

core::Timestamp trust_time(std::string_view text) { return core::parse_rfc3339(text).value(); }

class TrustStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    core::Timestamp now = trust_time("2026-03-01T12:00:00Z");
    std::shared_ptr<WikiTrustStore> open(TrustStoreConfig config = {}) {
        // The clock lambda holds `this`, so a store opened here must not be used after the fixture
        // is gone. ASSERT macros cannot be used in a function that returns a value, hence EXPECT:
        // a failed open records its error text and yields a null pointer.
        auto s = WikiTrustStore::open_with_config(home / "wiki_trust.db", config, [this] { return now; });
        EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
        return s ? *s : nullptr;
    }
    // Call this only for a page that has been written: get_many leaves out pages it has no row
    // for, and at() needs the key to be there.
    float trust_of(WikiTrustStore& s, const std::string& page) {
        const std::string paths[] = {page};
        return s.get_many("alpha", paths)->at(page).trust;
    }
};

TEST(TrustSignalTest, FromCompositeError) {
    struct Case {
        double e;
        TrustSignal want;
    };
    // Below 0.2 the reward falls in a line from 0.02 but not under 0.005: 0.1 gives 0.01, while
    // 0.1999 would give 0.00001 and is lifted. From 0.55 the penalty climbs from 0.02 to 0.1 at
    // 1.0, so the midpoint 0.775 gives 0.06. Errors outside 0 to 1 count as the nearer end, and
    // NaN is neutral.
    const Case cases[] = {
        {0.0, TrustSignal::positive(0.02F)},   {0.1, TrustSignal::positive(0.01F)},  {0.1999, TrustSignal::positive(0.005F)},
        {0.2, TrustSignal::neutral()},         {0.5499, TrustSignal::neutral()},     {0.55, TrustSignal::negative(0.02F)},
        {1.0, TrustSignal::negative(0.1F)},    {2.0, TrustSignal::negative(0.1F)},   {-1.0, TrustSignal::positive(0.02F)},
        {std::nan(""), TrustSignal::neutral()}, {0.775, TrustSignal::negative(0.06F)},
    };
    for (const auto& c : cases) {
        const auto got = TrustSignal::from_composite_error(c.e);
        EXPECT_EQ(got.kind, c.want.kind) << c.e;
        EXPECT_NEAR(got.delta, c.want.delta, 1e-6) << c.e;
    }
}

TEST_F(TrustStoreTest, SignalRuleLimitsAndHysteresis) {
    auto s = open();
    // An unseen page starts from the default trust of 0.5, so this lands on 0.4. Without a
    // conversation id no conversation budget is charged, but the signal does count towards the
    // daily limit.
    auto r = s->upsert_signal("a.md", "alpha", TrustSignal::negative(0.1F));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Kind::Applied);
    EXPECT_FLOAT_EQ(r->update->new_trust, 0.4F);
    EXPECT_EQ(r->update->error_signal_count, 1U);
    auto h = s->history("alpha", "a.md", 10);
    ASSERT_EQ(h->size(), 1U);
    EXPECT_FLOAT_EQ((*h)[0].old_trust, 0.5F);
    EXPECT_FLOAT_EQ((*h)[0].applied_delta, -0.1F);
    EXPECT_EQ((*h)[0].trigger, "prediction_error");
    // A neutral signal uses none of the daily ten: after the one negative above, nine positives
    // below still apply.
    EXPECT_EQ(s->upsert_signal("a.md", "alpha", TrustSignal::neutral())->kind, Kind::SkippedNeutral);

    // Daily limit: ten applied, the eleventh dropped, a new UTC day starts again.
    for (int i = 1; i < 10; ++i) EXPECT_EQ(s->upsert_signal("a.md", "alpha", TrustSignal::positive(0.001F))->kind, Kind::Applied);
    EXPECT_EQ(s->upsert_signal("a.md", "alpha", TrustSignal::positive(0.001F))->kind, Kind::DroppedDailyLimit);
    now = trust_time("2026-03-02T00:00:01Z");
    EXPECT_EQ(s->upsert_signal("a.md", "alpha", TrustSignal::positive(0.001F))->kind, Kind::Applied);

    // Budget: clipped to what is left, then dropped; boost below 0.3 follows the clip.
    ASSERT_TRUE(s->manual_set("b.md", "alpha", 0.25F, false, std::nullopt, std::nullopt));
    // The budget is 0.1 for each pair of conversation and page. Here 0.02 passes the clip whole,
    // is then boosted by half to 0.03 because trust stands at 0.25, and the boosted 0.03 is what
    // gets charged.
    auto b1 = s->upsert_signal("b.md", "alpha", TrustSignal::positive(0.02F), "sess");
    EXPECT_NEAR(b1->update->applied_delta, 0.03F, 1e-6);
    EXPECT_NEAR(b1->update->new_trust, 0.28F, 1e-6);
    // Amounts are charged by absolute value, so the earlier rise does not offset this fall: 0.1 -
    // 0.03 leaves 0.07 of the 0.5 asked for.
    auto b2 = s->upsert_signal("b.md", "alpha", TrustSignal::negative(0.5F), "sess");
    EXPECT_NEAR(b2->update->applied_delta, -0.07F, 1e-6);
    // b.md has just used up its share of "sess", yet f.md still has the full 0.1 in the same
    // conversation.
    auto f1 = s->upsert_signal("f.md", "alpha", TrustSignal::positive(0.25F), "sess");
    EXPECT_FLOAT_EQ(f1->update->applied_delta, 0.1F);
    EXPECT_EQ(s->upsert_signal("f.md", "alpha", TrustSignal::negative(0.01F), "sess")->kind, Kind::DroppedConvCap);
    // A different conversation brings a fresh budget, and a signal without a conversation has no
    // budget to run out of.
    EXPECT_EQ(s->upsert_signal("f.md", "alpha", TrustSignal::negative(0.01F), "other")->kind, Kind::Applied);
    EXPECT_EQ(s->upsert_signal("f.md", "alpha", TrustSignal::negative(0.01F))->kind, Kind::Applied);

    // Lock: skipped under the daily limit, the limit checked first.
    ASSERT_TRUE(s->manual_set("c.md", "alpha", 0.6F, true, std::nullopt, "checked"));
    EXPECT_EQ(s->upsert_signal("c.md", "alpha", TrustSignal::negative(0.1F), "sess2")->kind, Kind::SkippedLocked);
    EXPECT_EQ(trust_of(*s, "c.md"), 0.6F);

    // Hysteresis: below 0.1 quarantines, back at 0.2 releases.
    ASSERT_TRUE(s->manual_set("d.md", "alpha", 0.12F, false, std::nullopt, std::nullopt));
    // 0.12 - 0.05 = 0.07, which is under the lower threshold.
    EXPECT_TRUE(s->upsert_signal("d.md", "alpha", TrustSignal::negative(0.05F))->update->became_archived);
    auto up = s->upsert_signal("d.md", "alpha", TrustSignal::positive(0.05F));  // boosted to 0.075 -> 0.145
    EXPECT_FALSE(up->update->became_recovered);
    // At 0.145 the page is above the mark that quarantined it but short of the one that releases
    // it, so the flag has to hold. The gap keeps a page near one threshold from flipping with each
    // small signal.
    const std::string d[] = {"d.md"};
    EXPECT_TRUE(s->get_many("alpha", d)->at("d.md").do_not_inject);
    // 0.145 plus the boosted 0.075 is 0.22, past the release mark.
    EXPECT_TRUE(s->upsert_signal("d.md", "alpha", TrustSignal::positive(0.05F))->update->became_recovered);

    // Clamp keeps the computed delta in history.
    ASSERT_TRUE(s->manual_set("e.md", "alpha", 0.99F, false, std::nullopt, std::nullopt));
    // 0.99 + 0.02 is held at 1.0, but the update reports the full 0.02 and not the 0.01 by which
    // trust really moved.
    auto e = s->upsert_signal("e.md", "alpha", TrustSignal::positive(0.02F));
    EXPECT_EQ(e->update->new_trust, 1.0F);
    EXPECT_FLOAT_EQ(e->update->applied_delta, 0.02F);
}

TEST_F(TrustStoreTest, ManualOverrideReadsAndMeta) {
    // The daily limit governs signals only: at 0, the manual changes below still go through.
    auto s = open(TrustStoreConfig{.daily_signal_limit = 0});
    // Trust is clamped from 1.5 to 1.0, and the page is archived all the same, because the
    // explicit flag decides here and not the trust value.
    auto u = s->manual_set("p.md", "alpha", 1.5F, true, true, std::string(700, 'x'));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->new_trust, 1.0F);
    EXPECT_TRUE(u->became_archived);
    auto h = s->history("alpha", "p.md", 1);
    EXPECT_EQ((*h)[0].trigger.size(), 600U);
    EXPECT_EQ((*h)[0].signal_kind, "manual_override");
    // 250 characters of three bytes make 750 bytes. With the seven bytes of "manual:" in front, a
    // cut at byte 600 would fall inside a character (593 = 197 * 3 + 2), so the cut has to respect
    // character boundaries.
    std::string zh;
    for (int i = 0; i < 250; ++i) zh += "字";
    ASSERT_TRUE(s->manual_set("p.md", "alpha", 0.3F, false, false, zh));
    EXPECT_TRUE(core::is_valid_utf8(s->history("alpha", "p.md", 1)->front().trigger));
    ASSERT_TRUE(s->manual_set("q.md", "alpha", 0.3F, false, std::nullopt, ""));
    EXPECT_EQ(s->history("alpha", "q.md", 5)->front().trigger, "manual:");
    ASSERT_TRUE(s->manual_set("r.md", "alpha", 0.1F, false, std::nullopt, std::nullopt));
    // The bound is inclusive: p.md and q.md sit exactly at 0.3 and are listed with r.md, the
    // lowest trust first.
    auto low = s->list_low_trust("alpha", 10, 0.3F);
    ASSERT_EQ(low->size(), 3U);
    EXPECT_EQ((*low)[0].page_path, "r.md");
    EXPECT_TRUE((*low)[0].last_verified.has_value());

    // A long request with a repeated page: only the ten pages given a row below come back, and the
    // second m0.md adds nothing.
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) many.push_back(fmt::format("m{}.md", i));
    for (int i = 0; i < 1000; i += 100) ASSERT_TRUE(s->manual_set(many[static_cast<std::size_t>(i)], "alpha", 0.5F, false, std::nullopt, std::nullopt));
    many.push_back("m0.md");
    EXPECT_EQ(s->get_many("alpha", many)->size(), 10U);
    EXPECT_TRUE(s->get_many("alpha", {})->empty());

    // An absent key is a successful read that holds nullopt, so callers can tell it from a failed
    // one.
    EXPECT_EQ(s->meta_get("last_janitor_run_at").value(), std::nullopt);
    ASSERT_TRUE(s->meta_set("k", "1"));
    ASSERT_TRUE(s->meta_set("k", "2"));
    EXPECT_EQ(s->meta_get("k").value(), "2");
    // Opening a new database already leaves this mark, although there was no older table to
    // convert.
    EXPECT_EQ(s->meta_get("conv_cap_abs_migration_done").value(), "1");
}

TEST_F(TrustStoreTest, OneProcessHoldsTheStore) {
    auto s = open();
    const pid_t pid = ::fork();
    // The child reports through its exit status, since a failed expectation in its copy of the
    // test state would not reach the parent. _exit skips destructors and exit handlers, so the
    // child does not tear down the temporary home that the parent still uses.
    if (pid == 0) {
        auto other = WikiTrustStore::open_with_config(home / "wiki_trust.db", {});
        const bool refused = !other && other.error().detail().starts_with("wiki_trust.db is held by another process (lock file " +
                                                                          (home / "wiki_trust.db.lock").string());
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(TrustStoreTest, OlderBudgetTableIsMigrated) {
    {
        auto db = core::Db::open(home / "wiki_trust.db");
        // Builds the table in its earlier form, with a signed total of -0.05. The inner scope
        // closes this handle before the store opens the same file.
        ASSERT_TRUE(db->exec("CREATE TABLE wiki_trust_conv_cap (conversation_id TEXT NOT NULL, page_path TEXT NOT NULL, agent_id TEXT NOT NULL, "
                             "accumulated REAL NOT NULL DEFAULT 0.0, PRIMARY KEY (conversation_id, page_path, agent_id));"
                             "INSERT INTO wiki_trust_conv_cap VALUES ('s', 'a.md', 'alpha', -0.05);"));
    }
    auto s = open();
    // Conversion turns -0.05 into 0.05 already spent, so 0.05 of the 0.1 is left and the signal is
    // clipped to it. A total that kept its sign would let more through.
    EXPECT_EQ(s->upsert_signal("a.md", "alpha", TrustSignal::positive(0.1F), "s")->update->applied_delta, 0.05F);
    s.reset();
    EXPECT_TRUE(open());  // a second open changes nothing and succeeds
}

TEST(TrustStoreConfigTest, ReadsAndClamps) {
    auto parse = [](std::string_view text) { return TrustStoreConfig::from_toml(core::toml::parse(text).value()); };
    // A recovery threshold below the archive threshold is raised to it, or a page could be
    // released at a trust that quarantines it. The integer 1 is not taken for default_trust, which
    // stays at 0.5; the two counts are lifted to their minimums, 0 and 16.
    auto c = parse("[wiki.trust_feedback]\narchive_threshold = 0.3\nrecovery_threshold = 0.2\ndefault_trust = 1\ndaily_signal_limit = -5\n"
                   "max_active_conversations = 3\n");
    EXPECT_EQ(c.recovery_threshold, 0.3);
    EXPECT_EQ(c.default_trust, 0.5);
    EXPECT_EQ(c.daily_signal_limit, 0);
    EXPECT_EQ(c.max_active_conversations, 16);
    // A `wiki` key that is not a table is no error: the defaults apply.
    EXPECT_EQ(parse("wiki = 1").per_conversation_cap, 0.1);
    // Text without a zone is read as UTC; an offset is converted, so 03:04 at +08:00 falls on the
    // previous day.
    EXPECT_EQ(parse_sqlite_dt("2025-01-02 03:04:05"), trust_time("2025-01-02T03:04:05Z"));
    EXPECT_EQ(parse_sqlite_dt("2025-01-02T03:04:05+08:00"), trust_time("2025-01-01T19:04:05Z"));
    EXPECT_EQ(parse_sqlite_dt("yesterday"), std::nullopt);
}

class CitationTrackerTest : public ::testing::Test {
protected:
    core::Timestamp now = trust_time("2026-03-01T12:00:00Z");
    std::shared_ptr<CitationTracker> tracker =
        CitationTracker::with_ttl(3600s, {.clock = [this] { return now; }, .capacity = 16});
    // The aggregate takes the page before the conversation, the reverse of this helper's
    // parameters.
    WikiCitation cite(std::string conv, std::string page) { return {std::move(page), "alpha", std::move(conv), std::nullopt, now, 0.5F, {}}; }
};

TEST_F(CitationTrackerTest, BoundsPerConversationAndCapacity) {
    // A conversation keeps its first 32 citations, p0 to p31, and drops later ones; draining also
    // forgets the conversation.
    std::vector<WikiCitation> many;
    for (int i = 0; i < 40; ++i) many.push_back(cite("c", fmt::format("p{}.md", i)));
    tracker->record_many(many);
    auto drained = tracker->drain("c");
    ASSERT_EQ(drained.size(), 32U);
    EXPECT_EQ(drained.back().page_path, "p31.md");
    EXPECT_TRUE(tracker->drain("c").empty());

    // Fills all 16 places one second apart, so that k0 is clearly the oldest.
    for (int i = 0; i < 16; ++i) {
        now += 1s;
        tracker->record_many({cite(fmt::format("k{}", i), "a.md")});
    }
    now += 1s;
    tracker->record_many({cite("k3", "b.md")});  // held already: never evicts
    // Neither the eight citations dropped above nor the drained conversation counts as an
    // eviction.
    EXPECT_EQ(tracker->eviction_count(), 0U);
    tracker->record_many({cite("new", "a.md")});
    EXPECT_EQ(tracker->eviction_count(), 1U);
    EXPECT_EQ(tracker->conv_count(), 16U);
    EXPECT_TRUE(tracker->drain("k0").empty());  // the oldest first citation went
    EXPECT_EQ(tracker->drain("k3").size(), 2U);
}

TEST_F(CitationTrackerTest, GarbageCollectionByAge) {
    tracker->record_many({cite("silent", "a.md")});
    tracker->record_many({cite("busy", "a.md")});
    // One second past the ttl. "silent" has nothing newer and goes; "busy" is just as old by its
    // first citation, but its new one keeps it.
    now += 3601s;
    tracker->record_many({cite("busy", "b.md"), cite("fresh", "a.md")});
    tracker->gc();
    EXPECT_EQ(tracker->conv_count(), 2U);  // silent for longer than the ttl
    // "busy" is now 7201 seconds from its first citation and goes in spite of a brand-new one.
    // "fresh" is exactly 3600 seconds old and stays, since the age must exceed the ttl; one more
    // second removes it.
    now += 3600s;
    tracker->record_many({cite("busy", "c.md")});
    tracker->gc();  // busy's first citation is now older than twice the ttl
    EXPECT_EQ(tracker->conv_count(), 1U);
    EXPECT_EQ(tracker->eviction_count(), 2U);
    now += 1s;
    tracker->gc();
    EXPECT_EQ(tracker->conv_count(), 0U);
    EXPECT_EQ(tracker->eviction_count(), 3U);
}

TEST(CitationGlobals, CapacityIsSetOnceAndGuardDrains) {
    // The first call wins and is raised from 5 to the minimum of 16; the second has no effect. The
    // setting is shared by the whole process, so it outlasts this test.
    set_max_active_conversations(5);
    set_max_active_conversations(5000);
    EXPECT_EQ(max_active_conversations(), 16U);
    auto g = CitationTracker::for_turns();
    g->record_many({{"a.md", "alpha", "armed", std::nullopt, g->now(), 0.5F, {}}, {"a.md", "alpha", "kept", std::nullopt, g->now(), 0.5F, {}}});
    { DrainOnDrop armed("armed", g); }
    {
        // A disarmed guard leaves the citations in place for a later drain, while the armed one
        // above discards them when its scope ends.
        DrainOnDrop done("kept", g);
        done.disarm();
    }
    EXPECT_TRUE(g->drain("armed").empty());
    EXPECT_EQ(g->drain("kept").size(), 1U);
}

}  // namespace
}  // namespace vellomar::memory::wiki
