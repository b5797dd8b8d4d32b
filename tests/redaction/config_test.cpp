#include "fixture.hpp"
#include "redaction/config.hpp"
#include "redaction/engine.hpp"
#include "redaction/profiles.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vellomar::redaction {
namespace {

TEST(RedactionConfig, DefaultsWhereTheTableIsSilent) {
    for (const char* text : {"", "[general]\nlog_level = \"info\"\n", "[redaction]\nenabled = true\nverbose = 1\n"}) {
        auto c = read_config(text);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->vault_ttl_hours, 168);
        EXPECT_EQ(c->purge_after_expire_days, 30u);
        EXPECT_EQ(c->fail_mode, "closed");
        EXPECT_TRUE(c->profiles.empty() && c->rules.empty() && c->tool_egress.empty());
        EXPECT_EQ(c->sources.user_input, SourceMode::Off);
        EXPECT_EQ(c->sources.tool_results, SourceMode::On);
        EXPECT_EQ(c->sources.system_prompt, SourceMode::Selective);
        EXPECT_EQ(c->sources.sub_agent, SourceMode::Inherit);
        EXPECT_EQ(c->sources.cron_context, SourceMode::On);
    }
    EXPECT_FALSE(read_config("")->enabled);
    EXPECT_TRUE(read_config("[redaction]\nenabled = true\n")->enabled);
    auto one = read_config("[redaction.sources]\nuser_input = \"on\"\n");
    EXPECT_EQ(one->sources.user_input, SourceMode::On);
    EXPECT_EQ(one->sources.sub_agent, SourceMode::Inherit);
}

TEST(RedactionConfig, ReadsEgressRulesAndConfiguredRules) {
    auto c = read_config(R"(
[redaction]
enabled = true
profiles = ["general"]
[redaction.tool_egress.fs_read]
restore_args = true
audit_reveal = true
[redaction.tool_egress."web_*"]
restore_args = "passthrough"
[redaction.tool_egress.empty]
[redaction.rules.mine]
id = "other"
type = "regex"
category = "MINE"
pattern = 'm\d+'
restore_scope = { kind = "all_scopes", scopes = ["a", "b"] }
[redaction.rules.kw]
type = "keyword"
category = "KW"
values = ["x"]
)");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->tool_egress.size(), 3u);
    EXPECT_EQ(c->tool_egress[0].second.restore_args, EgressMode::Restore);
    EXPECT_TRUE(c->tool_egress[0].second.audit_reveal);
    EXPECT_EQ(c->tool_egress[1].first, "web_*");
    EXPECT_EQ(c->tool_egress[1].second.restore_args, EgressMode::Passthrough);
    EXPECT_EQ(c->tool_egress[2].second.restore_args, EgressMode::Deny);
    EXPECT_FALSE(c->tool_egress[2].second.audit_reveal);
    ASSERT_EQ(c->rules.size(), 2u);
    const auto& mine = c->rules[0].second;
    EXPECT_EQ(mine.id, "other");  // the manager replaces it by the key
    EXPECT_EQ(mine.priority, 50);
    EXPECT_EQ(mine.restore_scope, redaction::RestoreScope::all_scopes({"a", "b"}));
    EXPECT_FALSE(mine.cross_session_stable || mine.apply_to_system_prompt);
    EXPECT_EQ(std::get<redaction::RegexKind>(mine.kind).pattern, "m\\d+");
    EXPECT_TRUE(std::get<redaction::KeywordKind>(c->rules[1].second.kind).case_sensitive);
    EXPECT_EQ(c->rules[1].second.restore_scope, redaction::RestoreScope::owner());
}

TEST(RedactionConfig, UnreadableTables) {
    struct Case { const char* text; const char* contains; };
    for (const auto& [text, contains] : {
             Case{"[redaction.sources]\nuser_input = \"ON\"\n", "unknown variant `ON`"},
             {"[redaction.sources]\nuser_input = \"yes\"\n", "unknown variant `yes`"},
             {"[redaction]\npurge_after_expire_days = -1\n", "purge_after_expire_days"},
             {"[redaction.tool_egress.t]\nrestore_args = \"Restore\"\n", "unknown restore_args value: Restore"},
             {"[redaction.tool_egress.t]\nrestore_args = 1\n", "invalid type"},
             {"[redaction.tool_egress]\nt = \"restore\"\n", "invalid type"},
             {"[redaction.rules.r]\ntype = \"regex\"\npattern = \"x\"\n", "missing field `category`"},
             {"[redaction.rules.r]\ncategory = \"X\"\npattern = \"x\"\n", "missing field `type`"},
             {"[redaction.rules.r]\ntype = \"glob\"\ncategory = \"X\"\n",
              "unknown variant `glob`, expected one of `regex`, `identity`, `keyword`, `json_path`"},
             {"[redaction.rules.r]\ntype = \"regex\"\ncategory = \"X\"\n", "missing field `pattern`"},
             {"[redaction]\nenabled = \"yes\"\n", "invalid type"},
         }) {
        auto c = read_config(text);
        ASSERT_FALSE(c) << text;
        EXPECT_NE(c.error().find(contains), std::string::npos) << c.error();
    }
}

TEST(RedactionConfig, OpenTimeChecks) {
    struct Case { std::string fail_mode; std::int64_t ttl; std::string error; };
    for (const auto& [mode, ttl, error] : {
             Case{"open", 168, "redaction config error: fail_mode must be 'closed' in MVP, got 'open'"},
             {"Closed", 168, "redaction config error: fail_mode must be 'closed' in MVP, got 'Closed'"},
             {"closed", 0, "redaction config error: vault_ttl_hours must be positive, got 0"},
             {"closed", -5, "redaction config error: vault_ttl_hours must be positive, got -5"},
         }) {
        RedactionConfig c;
        c.fail_mode = mode;
        c.vault_ttl_hours = ttl;
        auto ok = c.validate();
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().to_string(), error);
    }
}

// ---- profiles -------------------------------------------------------------------------------

using redaction::gather_specs;

std::vector<std::pair<std::string, std::int32_t>> ids(const std::vector<redaction::RuleSpec>& specs) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const auto& s : specs) out.emplace_back(s.id, s.priority);
    return out;
}

TEST(Profiles, GathersBuiltInsFilesAndConfiguredRules) {
    test::TempHome home;
    const auto dir = home / "redaction/profiles";
    home.write("redaction/profiles/team.toml", R"([meta]
name = "Team"
[rules.a]
type = "regex"
category = "A"
pattern = "a"
[rules.b]
type = "regex"
category = "B"
pattern = "b"
)");
    home.write("redaction/profiles/general.toml", "not read: the built-in wins");
    RedactionConfig c;
    c.profiles = {"team", "general"};
    auto specs = gather_specs(c, dir);
    ASSERT_TRUE(specs) << specs.error().to_string();
    EXPECT_EQ(ids(*specs).size(), 8u);
    EXPECT_EQ((*specs)[0].id, "a");
    EXPECT_EQ((*specs)[1].id, "b");

    // general + developer: the shared key rules appear once per profile.
    c.profiles = {"general", "developer"};
    std::map<std::string, std::vector<std::int32_t>> by_id;
    for (const auto& [id, priority] : ids(*gather_specs(c, dir))) by_id[id].push_back(priority);
    EXPECT_EQ(by_id["openai_key"], (std::vector<std::int32_t>{95, 100}));
    EXPECT_EQ(by_id["github_token"], (std::vector<std::int32_t>{95, 100}));
    EXPECT_EQ(by_id["aws_access_key"], (std::vector<std::int32_t>{95, 100}));

    // A configured rule displaces the profile's rule of its id, whole, and takes the table key.
    c.profiles = {"financial"};
    redaction::RuleSpec mine;
    mine.id = "other";
    mine.category = "IBAN";
    mine.kind = redaction::RegexKind{"x"};
    c.rules = {{"iban", mine}, {"mine", mine}};
    auto merged = *gather_specs(c, dir);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[2].id, "iban");
    EXPECT_EQ(merged[2].restore_scope, redaction::RestoreScope::owner());
    EXPECT_EQ(merged[3].id, "mine");
    EXPECT_EQ(merged[0].restore_scope, redaction::RestoreScope::any_scope("FinanceRead"));
}

TEST(Profiles, UnknownBrokenAndPathLikeNames) {
    test::TempHome home;
    const auto dir = home / "redaction/profiles";
    home.write("redaction/profiles/nometa.toml", "[rules.a]\ntype = \"regex\"\ncategory = \"A\"\npattern = \"a\"\n");
    home.write("redaction/profiles/nocat.toml", "[meta]\nname = \"n\"\n[rules.a]\ntype = \"regex\"\npattern = \"a\"\n");
    home.write("outside.toml", "[meta]\nname = \"outside\"\n");
    RedactionConfig c;
    const auto error_for = [&](std::string name) {
        c.profiles = {std::move(name)};
        auto r = gather_specs(c, dir);
        return r ? std::string("<ok>") : r.error().to_string();
    };
    EXPECT_EQ(error_for("General"), "redaction config error: redaction profile 'General' not found (neither built-in nor at " +
                                        (dir / "General.toml").string() + ")");
    EXPECT_NE(error_for("nometa").find("redaction toml error: missing field `meta`"), std::string::npos);
    EXPECT_NE(error_for("nocat").find("redaction toml error: missing field `category`"), std::string::npos);
    for (const char* name : {"../../outside", "..", "a/b", "a\\b"})
        EXPECT_TRUE(error_for(name).starts_with("redaction config error: redaction profile '")) << name << error_for(name);
}

// ---- built-in profiles on zh-TW and mixed text ----------------------------------------------

std::vector<std::string> categories(const std::string& profile, const std::string& text) {
    RedactionConfig c;
    c.profiles = {profile};
    auto engine = redaction::RuleEngine::from_specs(*gather_specs(c, "/nonexistent"));
    std::vector<std::string> out;
    auto spans = engine->apply(text, false);
    for (const auto& s : *spans) out.push_back(s.rule->category());
    return out;
}

TEST(BuiltinProfiles, ParseWithTheirMetaAndRules) {
    struct Case { const char* key; const char* name; std::size_t rules; };
    for (const auto& [key, name, count] : {Case{"general", "General", 6}, {"taiwan_strict", "Taiwan Strict", 7},
                                            {"taiwan_minimal", "Taiwan Minimal", 2}, {"financial", "Financial", 3},
                                            {"developer", "Developer Secrets", 7}}) {
        auto p = redaction::load_builtin(key);
        ASSERT_TRUE(p && *p) << key;
        EXPECT_EQ((*p)->meta.name, name);
        EXPECT_EQ((*p)->meta.version, "1.0.0");
        EXPECT_EQ((*p)->rules.size(), count) << key;
    }
    EXPECT_FALSE(redaction::load_builtin("General"));
}

TEST(BuiltinProfiles, FindTheirDataInZhTwAndMixedText) {
    using V = std::vector<std::string>;
    struct Case { std::string profile, text; V want; };
    const std::vector<Case> cases = {
        {"general", "請寄信到 amy.lin@example.com.tw，主機 192.168.1.10。", {"EMAIL", "IPV4"}},
        {"general", "金鑰：sk-abcdefghijklmnopqrstuvwx 與 ghp_abcdefghijklmnopqrstuvwxyz0123 及 AKIAABCDEFGHIJKLMNOP",
         {"OPENAI_KEY", "GITHUB_TOKEN", "AWS_ACCESS_KEY"}},
        {"general", "token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop", {"JWT"}},
        {"general", "今天天氣很好，我們 10 點見。", {}},
        {"taiwan_strict", "身分證字號 A123456789，手機 0912-345-678，市話 02-2345-6789。",
         {"TW_ID", "TW_MOBILE", "TW_LANDLINE"}},
        {"taiwan_strict", "健保卡 123456789012 ，統編 12345678。", {"TW_NHI", "TW_BIZ_ID"}},
        {"taiwan_strict", "卡號 4111 1111 1111 1111，信箱 a@b.tw", {"CREDIT_CARD", "EMAIL"}},
        {"taiwan_strict", "電話話0912345678話", {"TW_MOBILE"}},  // NHI's \b does not fire inside CJK text
        {"taiwan_minimal", "ID: B287654321 card 4111-1111-1111-1111, mail a@b.tw", {"TW_ID", "CREDIT_CARD"}},
        {"financial", "匯款至 GB82WEST12345698765432，SWIFT 代碼 DEUTDEFF500。", {"IBAN", "SWIFT_BIC"}},
        {"developer",
         "glpat-abcdefghijklmnopqrstu xoxb-1234567890-abcdefghij sk-ant-api03-abcdefghijklmnopqrst "
         "-----BEGIN OPENSSH PRIVATE KEY-----",
         {"GITLAB_PAT", "SLACK_TOKEN", "ANTHROPIC_KEY", "PEM_PRIVATE_KEY"}},
        {"developer", "-----BEGIN PRIVATE KEY----- 部署用", {"PEM_PRIVATE_KEY"}},
    };
    for (const auto& c : cases) EXPECT_EQ(categories(c.profile, c.text), c.want) << c.profile << ": " << c.text;
}

}  // namespace
}  // namespace vellomar::redaction
