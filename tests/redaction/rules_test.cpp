/*
 * Tests the parts the pipeline is built on, with no vault and no manager. A RuleSpec is compiled
 * into a rule that reports matches as byte ranges with an exclusive end, and the engine settles
 * the ranges of several rules into spans that do not overlap. Overlaps are tested with a rule that
 * returns preset ranges, so those cases depend on no pattern. Restore scopes and the making,
 * parsing and hashing of tokens are checked by themselves.
 */
#include "core/log.hpp"
#include "redaction/config.hpp"
#include "redaction/engine.hpp"
#include "redaction/rules.hpp"
#include "redaction/token.hpp"

#include <gtest/gtest.h>

namespace vellomar::redaction {
namespace {

// Fills in what RegexRule::compile and the engine need. The category is a placeholder, as no test
// here makes a token from these specs.
RuleSpec regex(std::string id, std::string pattern, std::int32_t priority = 50) {
    RuleSpec s;
    s.id = std::move(id);
    s.category = "X";
    s.priority = priority;
    s.kind = RegexKind{std::move(pattern)};
    return s;
}

// Reduces matches to start and end, counted in bytes of the UTF-8 text and not in characters. It
// expects match_text to succeed.
std::vector<std::pair<std::size_t, std::size_t>> spans_of(const Rule& rule, std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto matches = rule.match_text(text);
    for (const auto& m : *matches) out.emplace_back(m.start, m.end);
    return out;
}

TEST(RegexRule, CompilesWithinLimitsAndRefusesWhatTheEngineCannotRunInLinearTime) {
    // The limit is inclusive: a pattern of 4096 bytes compiles, one of 4097 is refused with both
    // numbers in the message.
    EXPECT_TRUE(RegexRule::compile(regex("ok", std::string(4096, 'a'))));
    auto too_long = RegexRule::compile(regex("long", std::string(4097, 'a')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "rule 'long' compilation failed: pattern too long (4097 > 4096)");
    // The first pattern is malformed. The others, a look-ahead, a look-behind and a
    // back-reference, are known from backtracking engines but must be refused here with the same
    // kind of error.
    for (const char* bad : {"(ab", "(?=x)y", "(?<!a)b", "(a)\\1"}) {
        auto r = RegexRule::compile(regex("bad", bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), RedactionError::Kind::RuleCompilation);
        EXPECT_TRUE(r.error().to_string().starts_with("rule 'bad' compilation failed: ")) << r.error().to_string();
    }
    RuleSpec keyword = regex("kw", "");
    // Replacing the kind makes this a spec that RegexRule must turn down by type, before any
    // pattern is looked at.
    keyword.kind = KeywordKind{{"x"}};
    EXPECT_EQ(RegexRule::compile(keyword).error().to_string(), "rule 'kw' compilation failed: expected Regex kind, got Keyword");
}

TEST(RegexRule, MatchesAreUnicodeAwareAndNeverOverlap) {
    auto a = *RegexRule::compile(regex("a", "a"));
    // Neighbouring hits may touch: each one starts at the byte where the one before it ended.
    EXPECT_EQ(spans_of(*a, "aaa"), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ((*a->match_text("aaa"))[1].value, "a");

    // \b and \d are Unicode classes: a CJK letter before the digits is a word character.
    auto nhi = *RegexRule::compile(regex("nhi", R"(\b\d{12}\b)"));
    EXPECT_TRUE(spans_of(*nhi, "話0912345678").empty());
    // There are exactly twelve digits here, so it is the missing word boundary after the CJK
    // character that prevents the match.
    EXPECT_TRUE(spans_of(*nhi, "卡號123456789012").empty());
    // The two CJK characters take three bytes each and the space one, so the digits start at byte
    // 7 and end before byte 19. The space and the full stop are not word characters and give the
    // boundaries.
    EXPECT_EQ(spans_of(*nhi, "卡號 123456789012。"), (std::vector<std::pair<std::size_t, std::size_t>>{{7, 19}}));

    // Empty hits: reported, one character apart, never right after a hit.
    auto star = *RegexRule::compile(regex("star", "x*"));
    // Traced through "axx話": an empty hit at 0, "xx" at 1 to 3, nothing at 3 because a hit has
    // just ended there, then an empty hit at 6. The last character takes bytes 3 to 6, so the step
    // is a whole character and never lands inside one.
    EXPECT_EQ(spans_of(*star, "axx話"),
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 3}, {6, 6}}));
}

TEST(RestoreScope, AllowsByOwnershipAndScopes) {
    const Caller stranger{"a", {}, false};
    const Caller owner{"a", {}, true};
    const Caller billing{"a", {"Billing"}, false};
    const Caller admin{"a", {"RedactionAdmin"}, false};
    const Caller both{"a", {"x", "y"}, false};
    // Holds the caller by reference, which works because the callers above outlive the table.
    struct Case { RestoreScope scope; const Caller& caller; bool allowed; };
    // The table fixes the less obvious answers: RedactionAdmin passes an owner scope without
    // owning anything, scope names are case-sensitive, an all-scopes list needs each of its names,
    // and an empty list admits everyone, since no name is missing.
    for (const auto& [scope, caller, allowed] : {
             Case{RestoreScope::owner(), owner, true},
             {RestoreScope::owner(), stranger, false},
             {RestoreScope::owner(), admin, true},
             {RestoreScope::any_scope("billing"), billing, false},
             {RestoreScope::any_scope("Billing"), billing, true},
             {RestoreScope::all_scopes({}), stranger, true},
             {RestoreScope::all_scopes({"x", "y"}), both, true},
             {RestoreScope::all_scopes({"x", "z"}), both, false},
             {RestoreScope::all_scopes({"x"}), stranger, false},
         }) {
        EXPECT_EQ(scope.allows(caller), allowed) << scope.wire() << " for " << caller.scopes.size() << " scopes";
    }
}

TEST(RestoreScope, WireTextAndVaultJsonRoundTrip) {
    // The wire form is the short text that audit events carry as required_scope; the JSON form
    // below is the one that can be read back.
    EXPECT_EQ(RestoreScope::owner().wire(), "owner");
    EXPECT_EQ(RestoreScope::any_scope("x").wire(), "any:x");
    EXPECT_EQ(RestoreScope::all_scopes({"a", "b"}).wire(), "all:a,b");
    EXPECT_EQ(RestoreScope::any_scope("x").to_json(), R"({"kind":"any_scope","scope":"x"})");
    // The quote inside F"q checks that scope names are escaped in the JSON and come back
    // unchanged.
    for (const auto& scope : {RestoreScope::owner(), RestoreScope::any_scope("F\"q"), RestoreScope::all_scopes({"a", "b"})})
        EXPECT_EQ(*RestoreScope::from_json(scope.to_json()), scope);
    // This is valid JSON with an unknown kind. It has to be an error, because falling back to some
    // scope would decide who may see an original.
    auto bad = RestoreScope::from_json(R"({"kind":"everyone"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RedactionError::Kind::Json);
}

// ---- engine ---------------------------------------------------------------------------------

struct FixedRule final : Rule {
    std::string id_, category_ = "X";
    RestoreScope scope_;
    std::int32_t priority_;
    bool system_;
    std::vector<Match> matches_;
    FixedRule(std::string id, std::int32_t priority, std::vector<std::pair<std::size_t, std::size_t>> at, bool system = false)
        : id_(std::move(id)), priority_(priority), system_(system) {
        // The value is filler of the right length, so an empty range such as {4, 4} also has an
        // empty value.
        for (auto [s, e] : at) matches_.push_back(Match{s, e, std::string(e - s, 'v')});
    }
    const std::string& id() const override { return id_; }
    const std::string& category() const override { return category_; }
    const RestoreScope& restore_scope() const override { return scope_; }
    std::int32_t priority() const override { return priority_; }
    bool cross_session_stable() const override { return false; }
    bool apply_to_system_prompt() const override { return system_; }
    // Ignores the text and returns the ranges given to the constructor, which lets a test place
    // overlaps exactly where it wants them.
    std::expected<std::vector<Match>, RedactionError> match_text(std::string_view) const override { return matches_; }
};

using Spans = std::vector<std::tuple<std::string, std::size_t, std::size_t>>;

// The ranges used below reach byte 20 while the text has four bytes, so this works only as long as
// the engine does not cut the text by them.
Spans apply(std::vector<std::shared_ptr<const Rule>> rules, bool system_prompt = false) {
    Spans out;
    // The engine is a temporary and is gone after this statement. The callers hold their own
    // pointers to the rules, so the rules are still alive when the ids are read.
    auto spans = redaction::RuleEngine(std::move(rules)).apply("text", system_prompt);
    for (const auto& s : *spans) out.emplace_back(s.rule->id(), s.start, s.end);
    return out;
}

TEST(RuleEngine, SettlesOverlapsByPriorityThenStartThenId) {
    using R = std::shared_ptr<const Rule>;
    // Each case lists first the rule that loses or comes later in the result, so the order of the
    // list cannot produce the expected answer.
    struct Case { const char* name; std::vector<R> rules; Spans want; };
    const std::vector<Case> cases = {
        {"higher priority wins though shorter",
         {std::make_shared<FixedRule>("b", 50, std::vector<std::pair<std::size_t, std::size_t>>{{0, 20}}),
          std::make_shared<FixedRule>("a", 90, std::vector<std::pair<std::size_t, std::size_t>>{{5, 9}})},
         {{"a", 5, 9}}},
        {"equal priority: earlier start wins though it contains the other",
         {std::make_shared<FixedRule>("x", 50, std::vector<std::pair<std::size_t, std::size_t>>{{3, 6}}),
          std::make_shared<FixedRule>("y", 50, std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}})},
         {{"y", 0, 10}}},
        {"equal priority and start: smaller id wins",
         {std::make_shared<FixedRule>("phone", 50, std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}}),
          std::make_shared<FixedRule>("email", 50, std::vector<std::pair<std::size_t, std::size_t>>{{0, 10}})},
         {{"email", 0, 10}}},
        {"touching spans both stay, by start",
         {std::make_shared<FixedRule>("b", 10, std::vector<std::pair<std::size_t, std::size_t>>{{5, 9}}),
          std::make_shared<FixedRule>("a", 90, std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}})},
         {{"a", 0, 5}, {"b", 5, 9}}},
        {"an empty match keeps nothing out",
         {std::make_shared<FixedRule>("empty", 99, std::vector<std::pair<std::size_t, std::size_t>>{{4, 4}}),
          std::make_shared<FixedRule>("real", 1, std::vector<std::pair<std::size_t, std::size_t>>{{0, 8}})},
         {{"real", 0, 8}}},
    };
    // In the first case [5, 9) at priority 90 beats [0, 20) at 50, and the loser is dropped whole,
    // not trimmed to the parts left over. Spans [0, 5) and [5, 9) both stay because the end is
    // exclusive. The empty match lies inside [0, 8) with the higher priority, yet must not push it
    // out.
    for (const auto& c : cases) EXPECT_EQ(apply(c.rules), c.want) << c.name;

    // System prompts see only the rules that ask for them.
    auto plain = std::make_shared<FixedRule>("p", 50, std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}});
    EXPECT_TRUE(apply({plain}, true).empty());
    EXPECT_EQ(apply({plain}, false), (Spans{{"p", 0, 2}}));
}

TEST(RuleEngine, BuildsRegexRulesOnlyAndStopsAtTheFirstBadOne) {
    // No specs give a working engine with no rules, not an error.
    EXPECT_EQ(redaction::RuleEngine::from_specs({})->rule_count(), 0u);

    log::Capture capture;
    RuleSpec keyword = regex("kw", "");
    keyword.kind = KeywordKind{{"secret"}};
    auto built = redaction::RuleEngine::from_specs({keyword, regex("r", "x")});
    ASSERT_TRUE(built);
    // A kind that is not implemented is skipped with a log line and the remaining specs are still
    // built, so the count can be lower than the number of specs passed in.
    EXPECT_EQ(built->rule_count(), 1u);
    EXPECT_TRUE(capture.contains("rule kind not yet implemented in this build — skipping rule_id=kw kind=Keyword"));

    // A pattern that does not compile is treated more strictly than an unknown kind: the build
    // fails as a whole, although the rule before it is good.
    auto failed = redaction::RuleEngine::from_specs({regex("good", "x"), regex("broken", "(")});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("rule 'broken' compilation failed"));
}

// ---- tokens ---------------------------------------------------------------------------------

TEST(Token, MakeChecksCategoryThenHash) {
    EXPECT_EQ(redaction::Token::make("EMAIL", "1a2b3c4d")->text(), "<REDACT:EMAIL:1a2b3c4d>");
    struct Case { std::string category, hash, error; };
    // Each row has a single fault, so the message shows which check caught it. Both ends of the
    // category length are covered, with 0 and 33, and the hash must be eight lowercase hex digits.
    for (const auto& [category, hash, error] : {
             Case{"email", "1a2b3c4d", "invalid token: category contains invalid characters: email"},
             {std::string(33, 'A'), "1a2b3c4d", "invalid token: category length out of range: 33"},
             {"", "1a2b3c4d", "invalid token: category length out of range: 0"},
             {"EMAIL", "1A2B3C4D", "invalid token: hash must be lowercase hex: 1A2B3C4D"},
             {"EMAIL", "1a2b3c", "invalid token: hash length must be 8, got 6"},
         }) {
        auto t = redaction::Token::make(category, hash);
        ASSERT_FALSE(t) << category;
        EXPECT_EQ(t.error().to_string(), error);
    }
}

TEST(Token, ParseAcceptsOnlyWholeTokens) {
    auto ok = redaction::Token::parse("<REDACT:API_KEY_2:00ff00ff>");
    ASSERT_TRUE(ok);
    // Digits and underscores are allowed in a category; the hyphen in the list below is not.
    EXPECT_EQ(ok->category(), "API_KEY_2");
    EXPECT_EQ(ok->hash(), "00ff00ff");
    // The whole string has to be one token. Among the refused are a missing ">", an empty
    // category, a ninth hash digit, a lowercase prefix, a colon inside the hash and a leading
    // space.
    for (const char* bad : {"<REDACT:EMAIL:1a2b3c4d", "<REDACT::1a2b3c4d>", "<REDACT:EMAIL:1a2b3c4d9>",
                            "<REDACT:E-MAIL:1a2b3c4d>", "<redact:EMAIL:1a2b3c4d>", "<REDACT:EMAIL:1a2b:3c4d>",
                            "<REDACT:>", " <REDACT:EMAIL:1a2b3c4d>"})
        EXPECT_FALSE(redaction::Token::parse(bad)) << bad;
}

TEST(Token, HashesAreKeyedPerSessionAndStableAcrossThem) {
    redaction::AgentKey key{};
    key[0] = 1;
    redaction::AgentKey other = key;
    // Only the byte at index 31 differs between the two keys, so unequal stable hashes below show
    // that the end of the key takes part in the salt.
    other[31] = 9;
    const auto s1 = redaction::derive_session_salt(key, "s1");
    EXPECT_EQ(redaction::session_hash(s1, "amy@example.com"), redaction::session_hash(s1, "amy@example.com"));
    // Eight characters is the length Token::make insists on, so the hash can go into a token as it
    // is.
    EXPECT_EQ(redaction::session_hash(s1, "amy@example.com").size(), 8u);
    EXPECT_NE(redaction::session_hash(s1, "amy@example.com"), redaction::session_hash(s1, "amy@example.con"));
    // Same key and same original, so the session name alone makes the difference.
    EXPECT_NE(redaction::session_hash(s1, "x"), redaction::session_hash(redaction::derive_session_salt(key, "s2"), "x"));
    EXPECT_NE(redaction::session_hash(redaction::derive_stable_salt(key), "x"), redaction::session_hash(redaction::derive_stable_salt(other), "x"));
    // The candidates after the first are distinct and repeatable.
    EXPECT_EQ(redaction::candidate_hash(s1, "x", 0), redaction::session_hash(s1, "x"));
    // The pipeline needs another hash when the first token is already taken by someone else's row,
    // so the next candidate must not be the same one again.
    EXPECT_NE(redaction::candidate_hash(s1, "x", 1), redaction::candidate_hash(s1, "x", 0));
    // Later candidates must be repeatable as well; otherwise an original stored under one of them
    // would not find its own row the next time.
    EXPECT_EQ(redaction::candidate_hash(s1, "x", 2), redaction::candidate_hash(s1, "x", 2));
}

}  // namespace
}  // namespace vellomar::redaction
