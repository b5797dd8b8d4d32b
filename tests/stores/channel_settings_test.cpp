// Channel settings: reads, writes and the bool fallback, the allow-list (failing closed on a
// value it cannot read), what another connection writes, and a write that fails.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "stores/channel_settings.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace std::chrono_literals;
using stores::ChannelSettingsManager;
using stores::SettingsOptions;

namespace {

// Gives each test a fresh home directory, a runtime to drive the asynchronous calls and a clock
// that moves only through advance. Cache expiry can thus be tested without waiting.
class ChannelSettings : public ::testing::Test {
protected:
    // Each call builds a separate manager on the same database file, as two processes would have.
    // They share the clock, so one advance ages the caches of all of them.
    std::shared_ptr<ChannelSettingsManager> open_shared() {
        SettingsOptions options;
        // Captures the shared pointer by value, so the clock stays valid for as long as a manager
        // holds the function.
        options.clock = [now = now_] { return *now; };
        auto m = ChannelSettingsManager::from_session_db(db_path(), options);
        EXPECT_TRUE(m) << (m ? "" : m.error());
        return m ? *m : nullptr;
    }
    std::filesystem::path db_path() const { return home.path() / "sessions.db"; }
    // A second connection, as the MCP settings tool or a person with sqlite3 would have.
    void exec_elsewhere(std::string_view sql) {
        auto db = core::Db::open(db_path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    void advance(std::chrono::milliseconds d) { *now_ += d; }

    std::optional<std::string> get(ChannelSettingsManager& m, std::string_view ct, std::string_view scope, std::string_view key) {
        // Blocks until the call is finished, which lets the tests read as a plain sequence of
        // steps.
        return rt.block_on(m.get(ct, scope, key));
    }
    void set(ChannelSettingsManager& m, std::string_view ct, std::string_view scope, std::string_view key,
             std::string_view value) {
        auto done = rt.block_on(m.set(ct, scope, key, value));
        ASSERT_TRUE(done) << done.error();
    }
    bool allowed(ChannelSettingsManager& m, std::string_view scope, std::string_view id) {
        return rt.block_on(m.is_channel_allowed("telegram", scope, id));
    }

    test::TempHome home;
    core::Runtime rt{2};
    // Value-initialised, so time starts at the clock's zero point and not at the current time.
    std::shared_ptr<core::MonoTime> now_ = std::make_shared<core::MonoTime>();
};

TEST_F(ChannelSettings, SetReplacesOneRowAndGetReadsIt) {
    auto m = open_shared();
    // A setting that was never written is absent, which differs from one that holds an empty text.
    EXPECT_EQ(get(*m, "discord", "42", "auto_thread"), std::nullopt);
    set(*m, "discord", "42", "auto_thread", "true");
    EXPECT_EQ(get(*m, "discord", "42", "auto_thread"), "true");
    set(*m, "discord", "42", "auto_thread", "false");
    EXPECT_EQ(get(*m, "discord", "42", "auto_thread"), "false");

    auto db = core::Db::open(db_path());
    auto st = db->prepare("SELECT value, updated_at FROM channel_settings WHERE channel_type = 'discord'");
    ASSERT_TRUE(st);
    // The two fallback values are chosen so that an error fails the test both times: here it would
    // count as "no row", and below as "one row too many".
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_text(0), "false");
    EXPECT_TRUE(core::parse_rfc3339(st->column_text(1))) << st->column_text(1);
    EXPECT_FALSE(st->step().value_or(true)) << "one row per (channel, scope, key)";

    // The gateway keeps running on an in-memory store when sessions.db cannot be opened.
    log::Capture cap;
    // SQLite creates a missing file but not a missing directory, so this open fails. The caller
    // still receives a working manager, and the log line is the sign that settings will not last.
    auto fallback = ChannelSettingsManager::for_gateway(home.path() / "missing-dir" / "sessions.db");
    EXPECT_TRUE(cap.contains("Channel settings init failed ("));
    ASSERT_TRUE(fallback);
    set(**fallback, "telegram", "global", "mention_only", "true");
    EXPECT_EQ(get(**fallback, "telegram", "global", "mention_only"), "true");

    // A fresh in-memory manager has its own database.
    auto a = ChannelSettingsManager::open(":memory:");
    auto b = ChannelSettingsManager::open(":memory:");
    ASSERT_TRUE(a && b);
    set(**a, "line", "global", "mention_only", "true");
    EXPECT_EQ(get(**b, "line", "global", "mention_only"), std::nullopt);
}

TEST_F(ChannelSettings, GetBoolFallsBackToGlobalThenDefault) {
    auto m = open_shared();
    set(*m, "telegram", "global", "mention_only", "true");
    set(*m, "telegram", "-100", "mention_only", "false");
    set(*m, "telegram", "-200", "mention_only", "True");
    struct Case {
        std::string_view scope, key;
        bool def, want;
    };
    // Each row is looked up in the scope, then under "global", then in the default. A value found
    // in the scope ends the search even if it is not a valid flag: for "-200" both the global
    // value and the default say true, yet "True" reads as false.
    for (auto [scope, key, def, want] : {Case{"-300", "mention_only", false, true},  // only global is set
                                         Case{"-100", "mention_only", true, false},  // the scope wins
                                         Case{"-200", "mention_only", true, false},  // "True" is not "true"
                                         Case{"-300", "auto_thread", true, true},    // neither: the default
                                         Case{"-300", "auto_thread", false, false}}) {
        EXPECT_EQ(rt.block_on(m->get_bool("telegram", scope, key, def)), want) << scope << " " << key;
    }
}

TEST_F(ChannelSettings, AllowListAllowsWhenEmptyAndRefusesWhenUnreadable) {
    struct Case {
        std::optional<std::string_view> stored;
        bool allows_456, allows_789;
        bool warns;
    };
    // No row, an empty text and an empty array all mean "no restriction". Anything that is not an
    // array of strings refuses every chat and logs a warning, so a typing error in the list cannot
    // open it to everyone.
    const Case cases[] = {
        {std::nullopt, true, true, false},
        {"", true, true, false},
        {"[]", true, true, false},
        {R"(["123","456"])", true, false, false},
        {"[123]", false, false, true},          // a number is not an id text
        {"not json", false, false, true},
        {R"({"a":"456"})", false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto m = open_shared();
        // All cases write to one database file, so without a name of its own a case would read the
        // list left by the one before.
        const auto ct = fmt::format("svc{}", n++);  // each case its own rows
        if (c.stored) set(*m, ct, "global", "allowed_channels", *c.stored);
        // Set up after the write and before the checks, so it sees just what the two lookups log.
        log::Capture cap;
        EXPECT_EQ(rt.block_on(m->is_channel_allowed(ct, "global", "456")), c.allows_456) << c.stored.value_or("(none)");
        EXPECT_EQ(rt.block_on(m->is_channel_allowed(ct, "global", "789")), c.allows_789) << c.stored.value_or("(none)");
        EXPECT_EQ(cap.contains("refusing every chat"), c.warns) << c.stored.value_or("(none)");
    }

    // A list kept under "global" does not restrict a caller that passes another scope.
    auto m = open_shared();
    set(*m, "telegram", "global", "allowed_channels", R"(["1"])");
    EXPECT_FALSE(allowed(*m, "global", "2"));
    // Unlike get_bool, the allow-list has no fallback to "global". A scope without a list of its
    // own is unrestricted, so a caller has to pass the scope under which the list is kept.
    EXPECT_TRUE(allowed(*m, "guild-9", "2"));
}

TEST_F(ChannelSettings, AnotherConnectionsWriteIsSeenOnceTheCacheIsStale) {
    auto gateway = open_shared();
    auto tool = open_shared();  // the MCP settings tool's own instance
    // This read and the next fill the gateway's cache with "nothing stored". Without them, the
    // first lookup after the tool's write would go to the database and see the new values at once.
    EXPECT_FALSE(rt.block_on(gateway->get_bool("telegram", "-1", "mention_only", false)));
    EXPECT_TRUE(allowed(*gateway, "global", "55"));

    set(*tool, "telegram", "global", "mention_only", "true");
    set(*tool, "telegram", "global", "allowed_channels", R"(["77"])");
    EXPECT_FALSE(rt.block_on(gateway->get_bool("telegram", "-1", "mention_only", false))) << "still cached";
    // Moving the clock by exactly the default lifetime is enough to make an entry stale.
    advance(SettingsOptions{}.ttl);
    EXPECT_TRUE(rt.block_on(gateway->get_bool("telegram", "-1", "mention_only", false)));
    EXPECT_FALSE(allowed(*gateway, "global", "55"));

    // A database that can no longer be read refuses every chat instead of allowing them all.
    exec_elsewhere("DROP TABLE channel_settings");
    advance(SettingsOptions{}.ttl);
    log::Capture cap;
    // Chat 77 was on the list a moment ago, so the refusal comes from the failed read and not from
    // the list.
    EXPECT_FALSE(allowed(*gateway, "global", "77"));
    EXPECT_TRUE(cap.contains("no such table")) << "the warning names the database error";
    // A flag goes the other way: when it cannot be read the caller gets the default, here true.
    EXPECT_TRUE(rt.block_on(gateway->get_bool("telegram", "-1", "mention_only", true))) << "unreadable reads as absent";
}

TEST_F(ChannelSettings, FailedSetKeepsTheCachedValue) {
    auto m = open_shared();
    set(*m, "discord", "7", "agent_override", "alice");
    // The trigger aborts updates and lets inserts through, so it takes effect because the row
    // already exists. The write then fails inside the database while reads keep working.
    exec_elsewhere(
        "CREATE TRIGGER frozen_update BEFORE UPDATE ON channel_settings BEGIN SELECT RAISE(ABORT, 'settings frozen'); END;");
    // Expires the cached entry, so the next read fetches "alice" from the database and caches it
    // afresh.
    advance(SettingsOptions{}.ttl);
    EXPECT_EQ(get(*m, "discord", "7", "agent_override"), "alice");
    auto failed = rt.block_on(m->set("discord", "7", "agent_override", "bob"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("settings frozen"), std::string::npos) << failed.error();
    // The clock has not moved since, so this would show "bob" if the cache were changed before the
    // write had succeeded.
    EXPECT_EQ(get(*m, "discord", "7", "agent_override"), "alice");
}

TEST_F(ChannelSettings, GetAllListsExactlyOneScope) {
    auto m = open_shared();
    set(*m, "discord", "global", "mention_only", "true");
    set(*m, "discord", "9", "auto_thread", "false");
    set(*m, "discord", "9", "response_mode", "brief");
    set(*m, "slack", "9", "auto_thread", "true");
    // A scope without rows gives an empty list and does not borrow from "global".
    EXPECT_TRUE(rt.block_on(m->get_all("discord", "8")).empty());
    auto all = rt.block_on(m->get_all("discord", "9"));
    // Sorted because the test does not rely on the order of the rows. The two entries left out are
    // the global one of the same channel type and the one that slack keeps under the same scope
    // "9".
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"auto_thread", "false"}, {"response_mode", "brief"}}));
}

}  // namespace
