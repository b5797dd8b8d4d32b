#include "redaction/toggle.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::redaction::toggle {
namespace {

struct RecordingSink : audit::AuditSink {
    std::vector<audit::ForceOnOverride> events;
    void emit(audit::AuditEvent event) override { events.push_back(std::get<audit::ForceOnOverride>(event)); }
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
}  // namespace vellomar::redaction::toggle
