#include "security/killswitch.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::security;

namespace {

KillswitchConfig load_text(const test::TempHome& home, const std::string& text) {
    home.write("KILLSWITCH.toml", text);
    return KillswitchConfig::load(home / "KILLSWITCH.toml");
}

void expect_defaults(const KillswitchConfig& c) {
    EXPECT_EQ(c.triggers.max_replies_per_minute, 10u);
    EXPECT_EQ(c.triggers.cost_limit_usd, 50.0);
    EXPECT_EQ(c.circuit_breaker.frequency_window_secs, 10u);
    EXPECT_EQ(c.circuit_breaker.frequency_max_replies, 5u);
    EXPECT_EQ(c.circuit_breaker.cooldown_secs, 60u);
    EXPECT_EQ(c.failsafe.l2_auto_recover_secs, 600u);
    EXPECT_EQ(c.failsafe.default_halted_reply, "服務已暫停。如需恢復請聯繫管理員。");
    EXPECT_EQ(c.safety_words.stop, (std::vector<std::string>{"!STOP", "!停止", "!緊急停止"}));
    EXPECT_EQ(c.safety_words.status, (std::vector<std::string>{"!STATUS", "!狀態"}));
    EXPECT_EQ(c.defensive_prompt.languages, (std::vector<std::string>{"en", "zh-TW"}));
    EXPECT_EQ(c.audit.path, "~/.vellomar/killswitch_audit.jsonl");
}

}  // namespace

TEST(Killswitch, MissingOrEmptyFileGivesDefaultsQuietly) {
    test::TempHome home;
    log::Capture cap;
    expect_defaults(KillswitchConfig::load(home / "KILLSWITCH.toml"));
    expect_defaults(load_text(home, ""));
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(KillswitchConfig{}.validate());
}

TEST(Killswitch, PresentKeysOverrideAndUnknownOnesAreIgnored) {
    test::TempHome home;
    log::Capture cap;
    auto c = load_text(home, R"(
[circuit_breaker]
cooldown_secs = 5
similarity_threshold = 1

[failsafe]
l3_auto_recover_secs = 30
surprise = true

[safety_words]
resume = ["!GO"]

[extra]
anything = 1
)");
    EXPECT_EQ(c.circuit_breaker.cooldown_secs, 5u);
    EXPECT_EQ(c.circuit_breaker.similarity_threshold, 1.0);
    EXPECT_EQ(c.circuit_breaker.half_open_allow_count, 2u);
    EXPECT_EQ(c.failsafe.l3_auto_recover_secs, 30u);
    EXPECT_EQ(c.failsafe.l1_auto_recover_secs, 300u);
    EXPECT_EQ(c.safety_words.resume, std::vector<std::string>{"!GO"});
    EXPECT_EQ(c.safety_words.stop.size(), 3u);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(Killswitch, ValidationWarnsButKeepsTheValues) {
    test::TempHome home;
    struct Case {
        std::string toml, warning;
    };
    for (const auto& [toml, warning] : {
             Case{"[circuit_breaker]\nsimilarity_threshold = 1.5", "similarity_threshold must be 0.0–1.0"},
             Case{"[safety_words]\nstop = []", "safety_words.stop should have at least one entry"},
             Case{"[triggers]\nerror_rate_threshold = 2.0\n[circuit_breaker]\ntoken_explosion_multiplier = 0.5",
                  "error_rate_threshold must be 0.0–1.0; token_explosion_multiplier must be >= 1.0"},
             Case{"[triggers]\nerror_rate_threshold = -0.1\n[circuit_breaker]\nsimilarity_threshold = -1.0\n"
                  "token_explosion_multiplier = 0.0\n[safety_words]\nstop = []",
                  "error_rate_threshold must be 0.0–1.0; similarity_threshold must be 0.0–1.0; "
                  "token_explosion_multiplier must be >= 1.0; safety_words.stop should have at least one entry"},
         }) {
        log::Capture cap;
        auto c = load_text(home, toml);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << toml;
        EXPECT_TRUE(lines[0].ends_with("KILLSWITCH.toml validation warning: " + warning)) << lines[0];
    }
    auto c = load_text(home, "[circuit_breaker]\nsimilarity_threshold = 1.5\n[triggers]\nerror_rate_threshold = 1.0");
    EXPECT_EQ(c.circuit_breaker.similarity_threshold, 1.5);
    EXPECT_EQ(c.triggers.error_rate_threshold, 1.0);
}

TEST(Killswitch, AnyBadValueDiscardsTheWholeFile) {
    test::TempHome home;
    for (std::string_view bad : {
             "[safety_words]\nstop = ['!HALT']\n[circuit_breaker]\nfrequency_max_replies = 'five'",
             "[safety_words]\nstop = ['!HALT']\n[failsafe]\nl1_auto_recover_secs = -1",
             "[safety_words]\nstop = ['!HALT']\n[triggers]\nmax_replies_per_minute = 4294967296",
             "[safety_words]\nstop = ['!HALT', 3]",
             "[safety_words]\nstop = '!HALT'",
             "safety_words = 'x'",
             "[defensive_prompt]\nenabled = 'yes'",
             "[safety_words]\nstop = ['!HALT']\nstop = ['!HALT']",
             "[safety_words\nstop = ['!HALT']",
         }) {
        log::Capture cap;
        auto c = load_text(home, std::string(bad));
        expect_defaults(c);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_NE(lines[0].find("Failed to parse KILLSWITCH.toml: "), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(", using defaults")) << lines[0];
    }
}

TEST(Killswitch, ParseNamesTheKeyAndWhereItIs) {
    auto bad = KillswitchConfig::parse("[circuit_breaker]\ncooldown_secs = 5\nfrequency_max_replies = 'five'");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid type: string \"five\", expected u32 for key `circuit_breaker.frequency_max_replies` "
              "at line 3 column 25");
}
