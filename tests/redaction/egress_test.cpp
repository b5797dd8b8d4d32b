#include "fixture.hpp"
#include "redaction/egress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::redaction {
namespace {

using test_support::ManagerFixture;
using Kind = EgressDecision::Kind;

redaction::ToolEgressRule rule(redaction::EgressMode mode, bool audit_reveal = false) { return {mode, audit_reveal}; }

struct EgressFixture : ManagerFixture {
    std::string amy, bob;  // tokens of nova's session s1
    explicit EgressFixture(std::vector<std::pair<std::string, redaction::ToolEgressRule>> egress)
        : ManagerFixture(make_config(std::move(egress))) {
        auto p = pipeline("nova", "s1");
        auto r = p.redact("amy@example.com bob@example.com", redaction::RedactSource::tool_result("t"));
        amy = r->tokens[0].text();
        bob = r->tokens[1].text();
        sink->events.clear();
    }
    static redaction::RedactionConfig make_config(std::vector<std::pair<std::string, redaction::ToolEgressRule>> egress) {
        auto c = test_support::config_with({"general"});
        c.tool_egress = std::move(egress);
        return c;
    }
    EgressDecision decide(std::string_view tool, nlohmann::json& args, std::optional<std::string_view> session = "s1") {
        return *manager->decide_tool_call(tool, args, "nova", session);
    }
};

TEST(EgressGate, ArgumentsWithoutTokensPassWhateverTheRule) {
    EgressFixture f({{"denied", rule(redaction::EgressMode::Deny)}});
    for (const char* tool : {"denied", "unlisted"}) {
        nlohmann::json args = {{"path", "/tmp/x"}, {"note", "<REDACT:email:1a2b3c4d>"}, {f.amy, 1}};
        const auto before = args;
        auto d = f.decide(tool, args);
        EXPECT_EQ(d.kind, Kind::Passthrough) << tool;
        EXPECT_EQ(args, before);
    }
    EXPECT_TRUE(f.sink->events.empty());
    EXPECT_TRUE(collect_tokens(nlohmann::json{{"k", {"a " + f.amy, 3, {{"n", f.amy + f.bob}}}}}).size() == 3);
}

TEST(EgressGate, FindsTheRuleByExactKeyThenLongestPrefix) {
    EgressEvaluator e({{"fs_*", rule(redaction::EgressMode::Deny)},
                       {"fs_read*", rule(redaction::EgressMode::Passthrough)},
                       {"fs_read_file", rule(redaction::EgressMode::Restore)},
                       {"*", rule(redaction::EgressMode::Restore, true)}});
    EXPECT_EQ(e.rule_for("fs_read_file")->restore_args, redaction::EgressMode::Restore);
    EXPECT_EQ(e.rule_for("fs_read_dir")->restore_args, redaction::EgressMode::Passthrough);
    EXPECT_EQ(e.rule_for("fs_write")->restore_args, redaction::EgressMode::Deny);
    EXPECT_TRUE(e.rule_for("web_fetch")->audit_reveal);
    EXPECT_EQ(EgressEvaluator({}).rule_for("x"), nullptr);
}

TEST(EgressGate, DenialsNameTheToolAndCountTheTokens) {
    EgressFixture f({{"denied", rule(redaction::EgressMode::Deny)}, {"restorer", rule(redaction::EgressMode::Restore)}});
    struct Case { std::string tool; std::optional<std::string_view> session; std::string extra; std::string reason, audit_reason; };
    for (const auto& c : {
             Case{"unlisted", "s1", "", "tool 'unlisted' is not on the egress whitelist", "tool not in egress whitelist"},
             {"denied", "s1", "", "tool 'denied' egress is 'deny'", "tool egress rule is 'deny'"},
             {"restorer", "s2", "", "tool 'restorer' refused: args contain hallucinated or expired tokens",
              "args contain hallucinated or expired tokens"},
             {"restorer", "s1", " <REDACT:EMAIL:0badf00d>",
              "tool 'restorer' refused: args contain hallucinated or expired tokens",
              "args contain hallucinated or expired tokens"},
         }) {
        f.sink->events.clear();
        nlohmann::json args = {{"to", f.amy + c.extra}, {"cc", {f.bob}}};
        const auto before = args;
        auto d = f.decide(c.tool, args, c.session);
        EXPECT_EQ(d.kind, Kind::Deny) << c.tool;
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.tokens_seen, c.extra.empty() ? 2u : 3u);
        EXPECT_EQ(args, before);
        auto events = f.sink->of<redaction::EgressDeny>();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].reason, c.audit_reason);
        EXPECT_EQ(events[0].tool, c.tool);
        EXPECT_EQ(events[0].tokens_seen, d.tokens_seen);
    }
}

TEST(EgressGate, RestoresOriginalsRegardlessOfScopeAndAuditsWhenAsked) {
    EgressFixture f({{"quiet", rule(redaction::EgressMode::Restore)},
                     {"loud", rule(redaction::EgressMode::Restore, true)},
                     {"pass", rule(redaction::EgressMode::Passthrough, true)}});
    nlohmann::json args = {{"to", f.amy}, {"body", "cc " + f.bob + " and " + f.amy}};
    auto d = f.decide("quiet", args);
    EXPECT_EQ(d.kind, Kind::Restore);
    EXPECT_EQ(d.restored, 3u);
    EXPECT_EQ(args["body"], "cc bob@example.com and amy@example.com");
    EXPECT_TRUE(f.sink->events.empty());

    nlohmann::json again = {{"to", f.amy}, {"list", {f.amy, f.bob}}};
    EXPECT_EQ(f.decide("loud", again).restored, 3u);
    auto allowed = f.sink->of<redaction::EgressAllow>();
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].tokens_restored, 3u);

    nlohmann::json passing = {{"to", f.amy}};
    EXPECT_EQ(f.decide("pass", passing).kind, Kind::Passthrough);
    EXPECT_EQ(passing["to"], f.amy);
    EXPECT_EQ(f.sink->events.size(), 1u);
}

}  // namespace
}  // namespace vellomar::redaction
