/*
 * Opens managers on a temporary home and checks what is left on disk and what is reported when
 * opening fails. Failures are provoked with real files and settings: a short key, a directory in
 * place of the database, a pattern that cannot compile, a bad config.toml. The last test goes one
 * level up, to start, which turns a parsed config into an enabled flag, a manager or an error, and
 * a log line.
 */
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "fixture.hpp"
#include "redaction/engine.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vellomar::redaction {
namespace {

// Other tests open "redaction/vault.db" below the home by hand, so a change to this layout breaks
// them as well.
TEST(ManagerPaths, UnderHome) {
    auto p = ManagerPaths::under_home("/h");
    EXPECT_EQ(p.keys_dir, "/h/redaction/keys");
    EXPECT_EQ(p.vault_db, "/h/redaction/vault.db");
    EXPECT_EQ(p.override_flag, "/h/redaction/override.flag");
    EXPECT_EQ(p.audit_log, std::filesystem::path("/h/redaction/audit.jsonl"));
    EXPECT_EQ(p.profiles_dir(), "/h/redaction/profiles");
}

TEST(RedactionManager, OpensWithNoRulesAndKeepsOneKeyPerAgent) {
    test::TempHome home;
    auto config = test_support::config_with({});
    config.vault_ttl_hours = 1;
    auto m = build_manager_from_home(home.path(), config);
    ASSERT_TRUE(m) << m.error().to_string();
    // Having no rules is a valid state: the manager opens, creates its vault and hands out
    // pipelines.
    EXPECT_EQ((*m)->rule_count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(home / "redaction/vault.db"));

    auto p = (*m)->pipeline("nova");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->session_id());
    struct stat st {};
    ASSERT_EQ(::stat((home / "redaction/keys/nova.key").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the file's owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is copied from the first manager and compared with what a second one on the same
    // home returns. If a reopened manager made a new key, the same text would get different tokens
    // after a restart.
    const auto key = *(*m)->agent_key("nova");
    auto reopened = build_manager_from_home(home.path(), config);
    EXPECT_EQ(*(*reopened)->agent_key("nova"), key);

    home.write("redaction/keys/short.key", std::string(31, 'x'));
    // Asked twice, because a rejected key must not be remembered as usable or replaced by a fresh
    // one: the second call has to fail like the first.
    for (int i = 0; i < 2; ++i) {
        auto bad = (*m)->pipeline("short", "s");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), RedactionError::Kind::Crypto);
    }
}

TEST(RedactionManager, OpenFailsWithoutAManagerWhenTheVaultCannotBeOpened) {
    test::TempHome home;
    std::filesystem::create_directories(home / "redaction/vault.db");  // a directory where the file goes
    auto m = build_manager_from_home(home.path(), test_support::config_with({"general"}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), RedactionError::Kind::Sqlite);

    // One rule that does not compile refuses the whole manager. The spec's own id is left unset
    // here, so the 'look' in the message comes from the key in config.rules.
    auto bad_rule = test_support::config_with({});
    redaction::RuleSpec spec;
    spec.category = "X";
    spec.kind = redaction::RegexKind{"(?<=a)b"};
    bad_rule.rules = {{"look", spec}};
    auto refused = build_manager_from_home(home.path(), bad_rule);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("rule 'look' compilation failed: ")) << refused.error().to_string();
}

// The blocks share one home and differ in the config.toml they leave there. Each has its own
// Capture, so a line logged for one outcome cannot satisfy the check of another.
TEST(StartFromConfig, LogsEachOutcome) {
    test::TempHome home;
    log::set_filter(*log::Filter::parse("debug"));
    {
        log::Capture capture;
        auto s = start(home.path(), core::read_config_file(home.path()));  // no config.toml
        EXPECT_FALSE(s.enabled);
        EXPECT_TRUE(capture.contains("Redaction pipeline not enabled in config.toml"));
    }
    {
        home.write("config.toml", "[redaction]\nenabled = true\nfail_mode = \"open\"\n");
        log::Capture capture;
        auto s = start(home.path(), core::read_config_file(home.path()));
        // enabled says what the config asked for, manager whether it came up. Enabled without a
        // manager is the failed start, so code that needs redaction has to look at manager.
        EXPECT_TRUE(s.enabled);
        EXPECT_FALSE(s.manager);
        EXPECT_TRUE(capture.contains("RFC-23 redaction pipeline FAILED to initialise — gateway continues WITHOUT "
                                     "redaction. Check config.toml [redaction] and ~/.vellomar/redaction/. "
                                     "error=redaction config error: fail_mode must be 'closed' in MVP, got 'open'"));
    }
    {
        // Settings that ask for redaction but cannot be read count as a failed start, never as off.
        home.write("config.toml", "[redaction]\nenabled = true\nvault_ttl_hours = \"a week\"\n");
        // The string stands where a number of hours belongs, so the failure arises while the
        // settings are read. It has to reach both s.error and the log.
        log::Capture capture;
        auto s = start(home.path(), core::read_config_file(home.path()));
        EXPECT_TRUE(s.enabled);
        EXPECT_FALSE(s.manager);
        ASSERT_TRUE(s.error);
        EXPECT_TRUE(s.error->to_string().starts_with("redaction config error: ")) << s.error->to_string();
        EXPECT_TRUE(capture.contains("gateway continues WITHOUT redaction"));
    }
    {
        home.write("config.toml", "[redaction]\nenabled = true\nvault_ttl_hours = 24\nprofiles = [\"taiwan_minimal\"]\n");
        log::Capture capture;
        auto s = start(home.path(), core::read_config_file(home.path()));
        ASSERT_TRUE(s.manager);
        // rules=2 is what the taiwan_minimal profile contributes, as the config adds no rules of
        // its own. A rule added to that profile changes this line.
        EXPECT_TRUE(capture.contains("RFC-23 redaction pipeline enabled rules=2 ttl_h=24"));
    }
    log::set_filter(*log::Filter::parse("warn"));
}

}  // namespace
}  // namespace vellomar::redaction
