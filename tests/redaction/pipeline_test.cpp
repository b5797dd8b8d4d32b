/*
 * Runs text through the whole path: redact replaces matches with tokens and stores the originals
 * in the vault, and restore looks the tokens up and puts back what agent, session, scope and
 * expiry allow. Results are checked in the returned text, in the audit events and in the vault's
 * rows. Some tests change the vault behind the pipeline's back, through a second SQLite
 * connection, to bring about expiry, an unreadable row or a missing table. Others set up a token
 * collision or two processes writing at once.
 */
#include "fixture.hpp"
#include "redaction/engine.hpp"
#include "redaction/vault/store.hpp"
#include "core/sqlite.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vellomar::redaction {
namespace {

using test_support::ManagerFixture;
using test_support::owner;

TEST(RedactionPipeline, RedactsAndRestoresAcrossSessionsAndAgents) {
    ManagerFixture f;
    auto nova_a = f.pipeline("nova", "s1");
    const std::string text = "請聯絡 amy@example.com 或 0912-345-678，再寄給 amy@example.com。";
    auto masked = nova_a.redact(text, RedactSource::tool_result("fs_read"));
    ASSERT_TRUE(masked) << masked.error().to_string();
    // tokens has one entry per match, in text order: address, phone number, address. Three entries
    // therefore stand for two originals.
    ASSERT_EQ(masked->tokens.size(), 3u);
    EXPECT_EQ(masked->tokens[0], masked->tokens[2]);  // same original, same token
    EXPECT_EQ(masked->text.find("amy@example.com"), std::string::npos);
    EXPECT_EQ(masked->text.find("0912"), std::string::npos);
    EXPECT_TRUE(masked->tokens[1].text().starts_with("<REDACT:TW_MOBILE:"));
    // Audit counts matches too, so the repeated address is reported twice.
    EXPECT_EQ(f.sink->of<redaction::Redact>().size(), 3u);

    // The owner in the same session sees the originals again.
    auto shown = nova_a.restore(masked->text, owner("nova"), RestoreTarget::user_channel());
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, text);

    // Another session of the agent, and another agent, see tokens only.
    auto nova_b = f.pipeline("nova", "s2");
    // A token that cannot be found is not an error: restore succeeds and leaves it in the text.
    EXPECT_EQ(*nova_b.restore(masked->text, owner("nova"), RestoreTarget::user_channel()), masked->text);
    auto orion = f.pipeline("orion", "s1");
    EXPECT_EQ(*orion.restore(masked->text, owner("orion"), RestoreTarget::user_channel()), masked->text);
    // Two restores of a text with three tokens each give six misses.
    EXPECT_EQ(f.sink->of<redaction::RestoreMiss>().size(), 6u);

    // Tokens differ per session and per agent for the same original.
    auto again = nova_b.redact("amy@example.com", RedactSource::tool_result("x"));
    // This pipeline's session is called "s1" like the first one's, so the difference from masked
    // has to come from the agent's key and not from the session name.
    auto other = orion.redact("amy@example.com", RedactSource::tool_result("x"));
    EXPECT_NE(again->tokens[0], masked->tokens[0]);
    EXPECT_NE(other->tokens[0], masked->tokens[0]);
    EXPECT_NE(other->tokens[0], again->tokens[0]);
}

}  // namespace
}  // namespace vellomar::redaction

namespace vellomar::redaction {
namespace {

using test_support::config_with;
using test_support::ManagerFixture;
using test_support::owner;

// Builds a config with no profiles and a single regex rule, so a test's result can come from that
// rule alone.
redaction::RedactionConfig with_rule(std::string id, std::string category, std::string pattern, bool stable = false,
                                  redaction::RestoreScope scope = {}) {
    auto c = config_with({});
    redaction::RuleSpec spec;
    spec.category = std::move(category);
    spec.cross_session_stable = stable;
    spec.restore_scope = std::move(scope);
    spec.kind = redaction::RegexKind{std::move(pattern)};
    // The id goes in as the key of the entry; spec.id stays unset.
    c.rules = {{std::move(id), std::move(spec)}};
    return c;
}

// Works on a connection of its own beside the manager's. ASSERT_TRUE returns from this helper
// only, so after a failure the calling test is marked as failed but goes on.
void raw_sql(const test::TempHome& home, const std::string& sql) {
    auto db = core::Db::open(home / "redaction/vault.db");
    ASSERT_TRUE(db->exec(sql));
}

// COUNT(*) yields exactly one row even for an empty table, so a single step is enough before
// reading the column.
std::int64_t rows(const test::TempHome& home) {
    auto db = core::Db::open(home / "redaction/vault.db");
    auto st = db->prepare("SELECT COUNT(*) FROM redaction_mappings");
    (void)st->step();
    return st->column_int(0);
}

TEST(RedactionPipeline, PassesTextThroughWhenNothingIsToBeMasked) {
    ManagerFixture f;
    auto p = f.pipeline("nova", "s1");
    const std::string secret = "amy@example.com";
    // The text would match the email rule; it is the source that lets it through.
    for (auto source : {RedactSource::user_channel_input("telegram"), RedactSource::sub_agent_reply("helper")}) {
        auto r = p.redact(secret, source);  // user input is off, sub-agent inherit: both pass
        EXPECT_EQ(r->text, secret);
        EXPECT_TRUE(r->tokens.empty());
    }
    auto plain = p.redact("今天沒有任何個資。", RedactSource::tool_result("t"));
    EXPECT_EQ(plain->text, "今天沒有任何個資。");
    // Covers the three calls above: a text that passes unchanged leaves neither a row in the vault
    // nor an audit event.
    EXPECT_EQ(rows(f.home), 0);
    EXPECT_TRUE(f.sink->events.empty());
    // System prompts see only rules that ask for them; the built-ins do not.
    EXPECT_EQ(p.redact(secret, RedactSource::system_prompt("soul"))->text, secret);
    // Cron context is on by default, with no detail in its audit record.
    auto cron = p.redact(secret, RedactSource::cron_context());
    EXPECT_EQ(cron->tokens.size(), 1u);
    // at(0) is the cron event, since the earlier calls, the system prompt included, emitted
    // nothing.
    EXPECT_FALSE(f.sink->of<redaction::Redact>().at(0).source_detail);
    EXPECT_EQ(f.sink->of<redaction::Redact>().at(0).source_category, "cron_context");
}

TEST(RedactionPipeline, RepeatsOneTokenPerOriginalAndOneRow) {
    ManagerFixture f;
    auto p = f.pipeline("nova");  // no session: the "default" session's salt
    auto r = p.redact("a@b.tw 與 a@b.tw", RedactSource::tool_result("t"));
    ASSERT_EQ(r->tokens.size(), 2u);
    EXPECT_EQ(r->tokens[0], r->tokens[1]);
    // The second match finds the row stored for the first and reuses it, while both matches are
    // audited.
    EXPECT_EQ(rows(f.home), 1);
    EXPECT_EQ(f.sink->of<redaction::Redact>().size(), 2u);
    // The "default" name serves the salt only. The audit record still says that there was no
    // session.
    EXPECT_FALSE(f.sink->of<redaction::Redact>()[0].session_id);
    auto key = f.manager->agent_key("nova");
    const auto salt = redaction::derive_session_salt(*key, "default");
    // Rebuilds the token by hand, which fixes both its format and the derivation from agent key to
    // session salt to hash. A change to any of these would give already stored originals new
    // tokens.
    EXPECT_EQ(r->tokens[0].text(), "<REDACT:EMAIL:" + redaction::session_hash(salt, "a@b.tw") + ">");
}

TEST(RedactionPipeline, AnInvalidCategoryFailsTheWholeRedaction) {
    // The lowercase category gets past config and manager opening. It is refused when the first
    // match, "xx", needs a token, and the caller then gets an error instead of the unmasked text.
    ManagerFixture f(with_rule("low", "email", "x+"));
    auto r = f.pipeline("nova", "s").redact("axxb", RedactSource::tool_result("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid token: category contains invalid characters: email");
}

TEST(RedactionPipeline, ZeroWidthMatchesAreDropped) {
    // On this text q* matches the empty string before "a", before "b", before the CJK character
    // and at the end, and matches "qq" once. Only "qq" may become a token; the others would insert
    // tokens that hide nothing.
    ManagerFixture f(with_rule("empty", "EMPTY", "q*"));
    auto r = f.pipeline("nova", "s").redact("ab話qqc", RedactSource::tool_result("t"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tokens.size(), 1u);
    EXPECT_TRUE(r->text.starts_with("ab話<REDACT:EMPTY:"));
    EXPECT_TRUE(r->text.ends_with(">c"));
}

TEST(RedactionPipeline, StableRulesRestoreInEverySessionOfTheAgent) {
    // The last argument sets cross_session_stable, so the token does not depend on the session and
    // one made in s1 can be restored in s2.
    ManagerFixture f(with_rule("id", "TW_ID", R"([A-Z][12]\d{8})", true));
    auto s1 = f.pipeline("nova", "s1");
    auto s2 = f.pipeline("nova", "s2");
    auto a = s1.redact("A123456789", RedactSource::tool_result("t"));
    auto b = s2.redact("A123456789", RedactSource::tool_result("t"));
    EXPECT_EQ(a->tokens, b->tokens);
    EXPECT_EQ(*s2.restore(a->text, owner("nova"), RestoreTarget::user_channel()), "A123456789");
    // Stable means across the sessions of one agent: for orion the same token stays as it is.
    EXPECT_EQ(*f.pipeline("orion", "s1").restore(a->text, owner("orion"), RestoreTarget::user_channel()), a->text);
}

TEST(RedactionPipeline, RestoreFollowsScopesExpiryAndTargets) {
    ManagerFixture f;
    auto p = f.pipeline("nova", "s1");
    auto r = p.redact("mail amy@example.com", RedactSource::tool_result("t"));
    const auto& tok = r->tokens[0].text();

    // Not the owner, no scopes: the token stays and the refusal names the scope.
    const redaction::Caller stranger{"helper", {}, false};
    EXPECT_EQ(*p.restore(r->text, stranger, RestoreTarget::sub_agent_named("helper")), r->text);
    auto denied = f.sink->of<redaction::RestoreDenied>();
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].required_scope, "owner");
    EXPECT_EQ(denied[0].caller, "agent:helper");
    EXPECT_EQ(denied[0].target, "sub_agent:helper");

    // KeepTokens: as it is, no lookup, no event.
    const auto before = f.sink->events.size();
    EXPECT_EQ(*p.restore(r->text, owner("nova"), RestoreTarget::keep_tokens()), r->text);
    EXPECT_EQ(f.sink->events.size(), before);

    // Expired on 2025-03-01: the dated marker, audited with "#expired".
    raw_sql(f.home, "UPDATE redaction_mappings SET expires_at = 1740830400");  // 2025-03-01T12:00:00Z
    // Expiry is not a failure: the call succeeds, with a marker in place of the original that
    // carries the day of expires_at.
    EXPECT_EQ(*p.restore(r->text, owner("nova"), RestoreTarget::user_channel()), "mail [已過期 PII · 2025-03-01]");
    EXPECT_EQ(f.sink->of<redaction::RestoreOk>().back().target, "user_channel#expired");
    EXPECT_EQ(f.sink->of<redaction::RestoreOk>().back().caller, "owner:nova");

    // Malformed and unterminated candidates are copied as they are; a stray prefix swallows the
    // real token up to its ">".
    raw_sql(f.home, "UPDATE redaction_mappings SET expires_at = strftime('%s','now') + 3600");
    // The three texts fail in different ways: no closing ">", a candidate that starts at the stray
    // prefix and so is no token as a whole, and a closed candidate with a lowercase category.
    for (const std::string& text : {std::string("no end <REDACT:EMAIL:1"), "x <REDACT:oops " + tok,
                                   std::string("<REDACT:email:1a2b3c4d>")})
        EXPECT_EQ(*p.restore(text, owner("nova"), RestoreTarget::user_channel()), text) << text;
    // A broken candidate does not stop the tokens before it from being restored: the first becomes
    // the address, the open prefix at the end stays.
    EXPECT_EQ(*p.restore(tok + " and <REDACT:EMAIL:", owner("nova"), RestoreTarget::audit_log()),
              "amy@example.com and <REDACT:EMAIL:");
}

TEST(RedactionPipeline, AVaultFailureReturnsNoPartlyRestoredText) {
    ManagerFixture f;
    auto p = f.pipeline("nova", "s1");
    auto r = p.redact("a@x.tw b@x.tw c@x.tw", RedactSource::tool_result("t"));
    ASSERT_EQ(r->tokens.size(), 3u);
    // 'garbage' is not JSON, so the middle token's row is found but cannot be read. Its place
    // matters: the first token is restored before the failure, and the third must not be reached.
    raw_sql(f.home, "UPDATE redaction_mappings SET restore_scope = 'garbage' WHERE token = '" + r->tokens[1].text() + "'");
    auto restored = p.restore(r->text, owner("nova"), RestoreTarget::user_channel());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), RedactionError::Kind::Json);
    EXPECT_EQ(f.sink->of<redaction::RestoreOk>().size(), 1u);  // the first only: nothing after the failure
    // A row that cannot be read is an error and must not be reported as a token nobody knows.
    EXPECT_TRUE(f.sink->of<redaction::RestoreMiss>().empty());

    // Redaction fails closed too: no text when the vault cannot store.
    raw_sql(f.home, "DROP TABLE redaction_mappings");
    auto masked = p.redact("d@x.tw", RedactSource::tool_result("t"));
    ASSERT_FALSE(masked);
    EXPECT_EQ(masked.error().kind(), RedactionError::Kind::Sqlite);
}

TEST(RedactionPipeline, ACollidingTokenNeverTakesAnotherOwnersRow) {
    ManagerFixture f;
    // Orion holds the token nova's pipeline would pick first for this address.
    auto nova_key = f.manager->agent_key("nova");
    // Computes the token the way the pipeline does for its first attempt, with nova's key and
    // session "s1", so that the row planted below takes exactly that token.
    const auto first = "<REDACT:EMAIL:" + redaction::session_hash(redaction::derive_session_salt(*nova_key, "s1"), "amy@example.com") + ">";
    const auto scope = redaction::RestoreScope::owner();
    ASSERT_EQ(*f.manager->vault()->insert_mapping(
                  vault::NewMapping{first, "orion-secret@example.com", "orion", "o1", "EMAIL", "email", scope, false, 1}),
              vault::InsertOutcome::Stored);

    auto nova = f.pipeline("nova", "s1");
    auto r = nova.redact("amy@example.com", RedactSource::tool_result("t"));
    ASSERT_TRUE(r);
    // The first candidate is held by another agent's row, so nova must get a different hash.
    // Reusing the token would tie nova's text to orion's secret.
    EXPECT_NE(r->tokens[0].text(), first);
    EXPECT_EQ(*nova.restore(r->text, owner("nova"), RestoreTarget::user_channel()), "amy@example.com");
    // Deterministic: the same original finds its own row again.
    EXPECT_EQ(nova.redact("amy@example.com", RedactSource::tool_result("t"))->tokens[0], r->tokens[0]);
    // Orion's row has to survive nova's insert unchanged, still restoring to its own original.
    EXPECT_EQ(*f.pipeline("orion", "o1").restore(first, owner("orion"), RestoreTarget::user_channel()),
              "orion-secret@example.com");
}

TEST(RedactionPipeline, TwoProcessesRedactIntoOneVault) {
    ManagerFixture f;
    constexpr int PER_PROCESS = 40;
    // The child opens its own manager below, because an SQLite connection must not be carried
    // across a fork. From the inherited fixture it uses only the home path.
    const pid_t child = ::fork();
    if (child == 0) {
        int failures = 0;
        auto opened = redaction::RedactionManager::open(config_with({"general"}), redaction::ManagerPaths::under_home(f.home.path()));
        // _exit runs no destructors and no exit handlers, so the child leaves the inherited
        // fixture and test state alone. The code 100 cannot be mistaken for a count of failures,
        // which is at most 40.
        if (!opened) ::_exit(100);
        auto p = (*opened)->pipeline("orion", "c");
        for (int i = 0; i < PER_PROCESS; ++i)
            if (!p || !p->redact(fmt::format("child{}@x.tw", i), RedactSource::tool_result("t"))) ++failures;
        ::_exit(failures);
    }
    // Parent and child use different agents and different addresses, so no row can be shared
    // between them.
    auto p = f.pipeline("nova", "p");
    int failures = 0;
    for (int i = 0; i < PER_PROCESS; ++i)
        if (!p.redact(fmt::format("parent{}@x.tw", i), RedactSource::tool_result("t"))) ++failures;
    int status = 0;
    // Waiting comes before the row count below, as the child may still be writing until it has
    // exited. Its exit status is the number of its redactions that failed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, 0);
    // 40 rows from each process make 80; a lower number would mean a write was lost although
    // redact reported success.
    EXPECT_EQ(rows(f.home), 2 * PER_PROCESS);
}

}  // namespace
}  // namespace vellomar::redaction

namespace vellomar::redaction {
namespace {

TEST(RedactionPipeline, MasksEveryStringOfAToolResultOrNone) {
    test_support::ManagerFixture f;
    auto p = f.pipeline("nova", "s1");
    // The braces build an object whose first value is an array of a string, a number and a nested
    // object. This puts addresses in a key, in an array element and in a deeper value.
    nlohmann::json result = {{"amy@example.com", {"to amy@example.com", 7, {{"cc", "b@x.tw"}}}}, {"note", "無個資"}};
    auto n = p.redact_strings(result, RedactSource::tool_result("mail_list"));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_TRUE(result.contains("amy@example.com"));  // keys are not text the model reads as data
    EXPECT_EQ(result["note"], "無個資");
    EXPECT_EQ(result.dump().find("b@x.tw"), std::string::npos);
    EXPECT_EQ(result["amy@example.com"][0].get<std::string>().find("amy@"), std::string::npos);

    // A failure anywhere leaves the whole value as it was.
    auto broken = f.pipeline("nova", "s1");
    auto db = core::Db::open(f.home / "redaction/vault.db");
    ASSERT_TRUE(db->exec("DROP TABLE redaction_mappings"));
    nlohmann::json again = {{"a", "plain"}, {"b", "c@x.tw"}};
    const auto before = again;
    EXPECT_FALSE(broken.redact_strings(again, RedactSource::tool_result("t")));
    // Comparing with the copy shows that the caller's value is left untouched on error, so it
    // never holds a mix of masked and unmasked strings.
    EXPECT_EQ(again, before);
}

}  // namespace
}  // namespace vellomar::redaction
