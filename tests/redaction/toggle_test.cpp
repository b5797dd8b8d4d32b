#include "redaction/toggle.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::redaction {
namespace {

struct RecordingSink : redaction::AuditSink {
    std::vector<redaction::ForceOnOverride> events;
    void emit(redaction::AuditEvent event) override { events.push_back(std::get<redaction::ForceOnOverride>(event)); }
};

TEST(ForceOverrideFlag, WritesTheRecordAndAuditsEachChannel) {
    test::TempHome home;
    ForceOverrideFlag flag(home / "redaction/override.flag");
    RecordingSink sink;
    ASSERT_TRUE(flag.activate("ops", {"a", "b"}, "drill", sink));
    auto record = nlohmann::json::parse(home.read("redaction/override.flag"));
    EXPECT_EQ(record["operator"], "ops");
    EXPECT_EQ(record["channels"], nlohmann::json::array({"a", "b"}));
    EXPECT_EQ(record["reason"], "drill");
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].channel, "b");
    EXPECT_EQ(sink.events[1].operator_name, "ops");
    EXPECT_EQ(sink.events[1].severity, "CRITICAL");

    // A second activation replaces the record; no channels means no audit event.
    RecordingSink quiet;
    ASSERT_TRUE(flag.activate("other", {}, "again", quiet));
    auto second = nlohmann::json::parse(home.read("redaction/override.flag"));
    EXPECT_EQ(second["operator"], "other");
    EXPECT_EQ(second["channels"], nlohmann::json::array());
    EXPECT_TRUE(quiet.events.empty());
}

TEST(ForceOverrideFlag, NothingIsAuditedWhenTheFlagCannotBeWritten) {
    test::TempHome home;
    home.write("redaction", "not a directory");
    ForceOverrideFlag flag(home / "redaction/override.flag");
    RecordingSink sink;
    auto r = flag.activate("ops", {"*"}, "x", sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RedactionError::Kind::Io);
    EXPECT_TRUE(r.error().to_string().starts_with("redaction io error: ")) << r.error().to_string();
    EXPECT_TRUE(sink.events.empty());
}

TEST(RedactionError, DisplayTexts) {
    EXPECT_EQ(RedactionError::config("x").to_string(), "redaction config error: x");
    EXPECT_EQ(RedactionError::rule_compilation("email", "bad").to_string(), "rule 'email' compilation failed: bad");
    EXPECT_EQ(RedactionError::missing_key("nova").to_string(), "missing redaction key for agent 'nova'");
    EXPECT_EQ(RedactionError::json("eof").to_string(), "redaction json error: eof");
}

}  // namespace
}  // namespace vellomar::redaction

namespace vellomar::redaction {
namespace {

TEST(ForceOverrideFlag, ReadsEveryAcceptedFormAndRefusesTheRest) {
    test::TempHome home;
    ForceOverrideFlag flag(home / "redaction/override.flag");
    EXPECT_FALSE(*flag.read());
    EXPECT_FALSE(*override_banner(flag));
    const ForceOverrideRecord want{"2025-03-01T00:00:00+00:00", "ops", {"a", "b"}, "drill"};
    for (const char* text : {
             R"({"started_at":"2025-03-01T00:00:00+00:00","operator":"ops","channels":["a","b"],"reason":"drill"})",
             R"(["2025-03-01T00:00:00+00:00","ops",["a","b"],"drill"])",
             R"({"reason":"drill","extra":1,"channels":["a","b"],"operator":"ops","started_at":"2025-03-01T00:00:00+00:00"})",
         }) {
        home.write("redaction/override.flag", text);
        auto r = flag.read();
        ASSERT_TRUE(r) << text << r.error().to_string();
        EXPECT_EQ(**r, want);
    }
    EXPECT_EQ(**override_banner(flag),
              "通道強制保護已被覆寫 — operator: ops · since: 2025-03-01T00:00:00+00:00 · channels: a, b · reason: drill");
    for (const char* bad : {"", "not json", R"({"operator":"ops"})",
                            R"({"started_at":"x","operator":"a","operator":"b","channels":[],"reason":"r"})"}) {
        home.write("redaction/override.flag", bad);
        auto r = flag.read();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), RedactionError::Kind::Json) << bad;
        EXPECT_FALSE(override_banner(flag));
        EXPECT_TRUE(flag.active());
    }
}

TEST(RedactionSwitch, OnlyOffFalseOrZeroInAnyCase) {
    struct Case { std::optional<std::string> value; bool off; };
    for (const auto& [value, off] :
         {Case{"off", true}, {"OFF", true}, {"False", true}, {"0", true}, {" off", false}, {"no", false},
          {"", false}, {std::nullopt, false}, {"off ", false}}) {
        EXPECT_EQ(redaction_switched_off(value), off) << value.value_or("<unset>");
    }
}

TEST(ForceDisableFromCli, RefusesUnlessSwitchedOffThenWritesFlagAndAudit) {
    test::TempHome home;
    EXPECT_EQ(force_disable_from_cli(home.path(), "on", "ops"), ForceDisableOutcome::Refused);
    EXPECT_FALSE(std::filesystem::exists(home / "redaction/override.flag"));
    EXPECT_EQ(force_disable_from_cli(home.path(), "off", "ops"), ForceDisableOutcome::Activated);
    auto record = ForceOverrideFlag(home / "redaction/override.flag").read();
    EXPECT_EQ((*record)->channels, std::vector<std::string>{"*"});
    EXPECT_EQ((*record)->reason, "CLI --force-disable-redaction invoked");
    auto line = nlohmann::json::parse(home.read("redaction/audit.jsonl"));
    EXPECT_EQ(line["event"], "force_on_override");
    EXPECT_EQ(line["severity"], "CRITICAL");
    EXPECT_EQ(line["channel"], "*");
}

}  // namespace
}  // namespace vellomar::redaction
