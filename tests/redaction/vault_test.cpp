#include "core/sqlite.hpp"
#include "redaction/vault/key.hpp"
#include "redaction/vault/store.hpp"
#include "security/crypto_engine.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace vellomar::redaction::vault {
namespace {

struct VaultFixture {
    test::TempHome home;
    std::filesystem::path db = home / "redaction/vault.db";
    std::filesystem::path keys = home / "redaction/keys";
    std::shared_ptr<VaultStore> vault = *VaultStore::open(db, keys);
    redaction::RestoreScope owner = redaction::RestoreScope::owner();

    NewMapping mapping(std::string_view token, std::string_view original, std::string_view agent = "nova",
                       std::optional<std::string_view> session = "s1", bool cross = false, std::int64_t ttl = 1) {
        return NewMapping{token, original, agent, session, "EMAIL", "email", owner, cross, ttl};
    }
    InsertOutcome insert(const NewMapping& m) {
        auto r = vault->insert_mapping(m);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
    std::optional<VaultEntry> lookup(std::string_view token, std::string_view agent = "nova",
                                     std::optional<std::string_view> session = "s1") {
        auto r = vault->lookup_mapping(token, agent, session);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    }
    void sql(const std::string& text) {
        auto raw = core::Db::open(db);
        ASSERT_TRUE(raw->exec(text));
    }
};

constexpr std::string_view T1 = "<REDACT:EMAIL:00000001>";
constexpr std::string_view T2 = "<REDACT:EMAIL:00000002>";

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(VaultStore, OpensOnceAndKeepsItsMeta) {
    VaultFixture f;
    EXPECT_TRUE(std::filesystem::is_directory(f.keys));
    EXPECT_EQ(mode_of(f.keys), 0700u);
    EXPECT_EQ(*f.vault->current_version(), 1);
    f.sql("UPDATE vault_meta SET value = '1' || value WHERE key = 'created_at'");
    auto again = VaultStore::open(f.db, f.keys);
    ASSERT_TRUE(again);
    auto raw = core::Db::open(f.db);
    auto st = raw->prepare("SELECT value FROM vault_meta WHERE key = 'created_at'");
    ASSERT_TRUE(*st->step());
    EXPECT_TRUE(st->column_text(0).starts_with("1"));  // the first open's value stays

    f.sql("UPDATE vault_meta SET value = 'one' WHERE key = 'schema_version'");
    auto odd = VaultStore::open(f.db, f.keys);
    ASSERT_TRUE(odd);
    EXPECT_EQ(*(*odd)->current_version(), 0);
}

TEST(VaultStore, LookupSeesOnlyTheOwnersVisibleLiveRows) {
    VaultFixture f;
    ASSERT_EQ(f.insert(f.mapping(T1, "amy@example.com")), InsertOutcome::Stored);
    ASSERT_EQ(f.insert(f.mapping(T2, "bob@example.com", "nova", std::nullopt, true)), InsertOutcome::Stored);

    auto e = f.lookup(T1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->original, "amy@example.com");
    EXPECT_FALSE(e->expired);
    EXPECT_EQ(e->session_id, "s1");
    EXPECT_EQ(e->restore_scope, redaction::RestoreScope::owner());

    EXPECT_FALSE(f.lookup(T1, "orion"));                 // another agent
    EXPECT_FALSE(f.lookup(T1, "nova", "s2"));            // another session
    EXPECT_FALSE(f.lookup(T1, "nova", std::nullopt));    // no session for a session row
    EXPECT_FALSE(f.lookup("<REDACT:EMAIL:0000dead>"));   // unknown
    EXPECT_TRUE(f.lookup(T2, "nova", "anything"));       // cross-session: any session of its agent
    EXPECT_TRUE(f.lookup(T2, "nova", std::nullopt));
    EXPECT_FALSE(f.lookup(T2, "orion", "s1"));

    // Unmarked rows past expiry, and marked rows whatever their expiry says, give no original.
    f.insert(f.mapping("<REDACT:EMAIL:00000003>", "gone@example.com", "nova", "s1", false, 0));
    auto expired = f.lookup("<REDACT:EMAIL:00000003>");
    ASSERT_TRUE(expired);
    EXPECT_TRUE(expired->expired);
    EXPECT_FALSE(expired->original);
    f.sql("UPDATE redaction_mappings SET expired_marker = 1, expires_at = expires_at + 999999 WHERE token = '" +
          std::string(T1) + "'");
    EXPECT_TRUE(f.lookup(T1)->expired);
}

TEST(VaultStore, ReinsertRevealAndGarbageCollection) {
    VaultFixture f;
    f.insert(f.mapping(T1, "amy@example.com"));
    ASSERT_TRUE(f.vault->record_reveal(T1));
    ASSERT_TRUE(f.vault->record_reveal("<REDACT:EMAIL:0000dead>"));  // unknown: nothing to count
    EXPECT_EQ(f.lookup(T1)->reveal_count, 1);
    EXPECT_TRUE(f.lookup(T1)->last_reveal_at);
    f.insert(f.mapping(T1, "amy@example.com"));
    EXPECT_EQ(f.lookup(T1)->reveal_count, 0);
    EXPECT_EQ(f.vault->stats()->total, 1);

    // Marked 29 days ago stays, 30 days ago goes; unmarked past expiry is never purged.
    f.insert(f.mapping(T2, "b@x.tw"));
    f.insert(f.mapping("<REDACT:EMAIL:00000003>", "c@x.tw"));
    f.sql("UPDATE redaction_mappings SET expires_at = strftime('%s','now') - 29*86400 WHERE token = '" + std::string(T1) + "'");
    f.sql("UPDATE redaction_mappings SET expires_at = strftime('%s','now') - 30*86400 WHERE token = '" + std::string(T2) + "'");
    EXPECT_EQ(*f.vault->mark_expired(), 2u);
    f.sql("UPDATE redaction_mappings SET expires_at = 0 WHERE token = '<REDACT:EMAIL:00000003>'");
    EXPECT_EQ(*f.vault->purge_expired(30), 1u);
    EXPECT_TRUE(f.lookup(T1));
    EXPECT_FALSE(f.lookup(T2));
    auto stats = f.vault->stats();
    EXPECT_EQ(stats->total, 2);
    EXPECT_EQ(stats->expired, 2);
    EXPECT_EQ(stats->active, 0);
    EXPECT_EQ(stats->by_category, (std::vector<std::pair<std::string, std::int64_t>>{{"EMAIL", 2}}));
    EXPECT_EQ(*f.vault->purge_expired(0), 1u);  // marked and past: gone; unmarked stays

    VaultFixture empty;
    auto none = empty.vault->stats();
    EXPECT_EQ(none->total + none->active + none->expired, 0);
    EXPECT_TRUE(none->by_category.empty());
}

TEST(VaultStore, ALiveRowOfAnotherOwnerOrOriginalIsNeverReplaced) {
    VaultFixture f;
    f.insert(f.mapping(T1, "amy@example.com"));
    struct Case { const char* name; NewMapping m; };
    for (const auto& c : {
             Case{"another agent", f.mapping(T1, "amy@example.com", "orion")},
             {"another session", f.mapping(T1, "amy@example.com", "nova", "s2")},
             {"no session", f.mapping(T1, "amy@example.com", "nova", std::nullopt)},
             {"cross-session", f.mapping(T1, "amy@example.com", "nova", std::nullopt, true)},
             {"another original", f.mapping(T1, "eve@example.com")},
         }) {
        EXPECT_EQ(f.insert(c.m), InsertOutcome::Collision) << c.name;
    }
    EXPECT_EQ(f.lookup(T1)->original, "amy@example.com");

    // An expired row no longer holds anything that could be shown: it may be reused.
    f.sql("UPDATE redaction_mappings SET expires_at = 0");
    EXPECT_EQ(f.insert(f.mapping(T1, "eve@example.com", "orion")), InsertOutcome::Stored);
    EXPECT_EQ(f.lookup(T1, "orion")->original, "eve@example.com");
}

TEST(VaultStore, SealedOriginalsOpenOnlyWithTheirAgentsKey) {
    VaultFixture f;
    f.insert(f.mapping(T1, "amy@example.com"));
    f.insert(f.mapping(T2, "bob@example.com", "orion"));
    // A blob too short to be sealed, and one sealed with another agent's key.
    f.sql("UPDATE redaction_mappings SET original_enc = x'0102' WHERE token = '" + std::string(T1) + "'");
    f.sql("UPDATE redaction_mappings SET agent_id = 'nova' WHERE token = '" + std::string(T2) + "'");
    for (auto token : {T1, T2}) {
        auto r = f.vault->lookup_mapping(token, "nova", "s1");
        ASSERT_FALSE(r) << token;
        EXPECT_EQ(r.error().kind(), RedactionError::Kind::Crypto);
        EXPECT_TRUE(r.error().to_string().starts_with("redaction crypto error: decrypt failed: ")) << r.error().to_string();
    }
}

TEST(VaultKey, CreatedOwnerOnlyOnceAndNeverOverwritten) {
    test::TempHome home;
    const auto keys = home / "redaction/keys";
    auto first = vault::load_or_generate("nova", keys);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::filesystem::file_size(keys / "nova.key"), 32u);
    EXPECT_EQ(mode_of(keys / "nova.key"), 0600u);
    EXPECT_EQ(mode_of(keys), 0700u);
    EXPECT_EQ(*vault::load_or_generate("nova", keys), *first);

    for (std::size_t len : {31u, 33u}) {
        home.write("redaction/keys/bad.key", std::string(len, 'k'));
        auto r = vault::load_or_generate("bad", keys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("redaction crypto error: key file {} has invalid length {}",
                                                     (keys / "bad.key").string(), len));
        EXPECT_EQ(std::filesystem::file_size(keys / "bad.key"), len);  // left as it was
    }

    const std::string max_id(128, 'a');
    EXPECT_TRUE(vault::load_or_generate(max_id, keys));
    for (const std::string& id : {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                                 std::string("a b"), std::string("é")}) {
        auto r = vault::load_or_generate(id, keys);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().to_string(), "redaction crypto error: agent_id contains unsafe characters: " + id);
    }
}

TEST(VaultKey, RacingCreatorsEndWithOneKey) {
    test::TempHome home;
    const auto keys = home / "redaction/keys";
    std::vector<redaction::AgentKey> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            auto k = vault::load_or_generate("racer", keys);
            if (k) got[i] = *k;
        });
    for (auto& t : threads) t.join();
    for (const auto& k : got) EXPECT_EQ(k, got[0]);
    EXPECT_NE(got[0], redaction::AgentKey{});
}

}  // namespace
}  // namespace vellomar::redaction::vault
