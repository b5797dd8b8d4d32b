#include "fixture.hpp"
#include "redaction/engine.hpp"
#include "redaction/vault/store.hpp"

#include <gtest/gtest.h>

namespace vellomar::redaction::pipeline {
namespace {

using test_support::ManagerFixture;
using test_support::owner;

TEST(RedactionPipeline, RedactsAndRestoresAcrossSessionsAndAgents) {
    ManagerFixture f;
    auto nova_a = f.pipeline("nova", "s1");
    const std::string text = "請聯絡 amy@example.com 或 0912-345-678，再寄給 amy@example.com。";
    auto masked = nova_a.redact(text, RedactSource::tool_result("fs_read"));
    ASSERT_TRUE(masked) << masked.error().to_string();
    ASSERT_EQ(masked->tokens.size(), 3u);
    EXPECT_EQ(masked->tokens[0], masked->tokens[2]);  // same original, same token
    EXPECT_EQ(masked->text.find("amy@example.com"), std::string::npos);
    EXPECT_EQ(masked->text.find("0912"), std::string::npos);
    EXPECT_TRUE(masked->tokens[1].text().starts_with("<REDACT:TW_MOBILE:"));
    EXPECT_EQ(f.sink->of<audit::Redact>().size(), 3u);

    // The owner in the same session sees the originals again.
    auto shown = nova_a.restore(masked->text, owner("nova"), RestoreTarget::user_channel());
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, text);

    // Another session of the agent, and another agent, see tokens only.
    auto nova_b = f.pipeline("nova", "s2");
    EXPECT_EQ(*nova_b.restore(masked->text, owner("nova"), RestoreTarget::user_channel()), masked->text);
    auto orion = f.pipeline("orion", "s1");
    EXPECT_EQ(*orion.restore(masked->text, owner("orion"), RestoreTarget::user_channel()), masked->text);
    EXPECT_EQ(f.sink->of<audit::RestoreMiss>().size(), 6u);

    // Tokens differ per session and per agent for the same original.
    auto again = nova_b.redact("amy@example.com", RedactSource::tool_result("x"));
    auto other = orion.redact("amy@example.com", RedactSource::tool_result("x"));
    EXPECT_NE(again->tokens[0], masked->tokens[0]);
    EXPECT_NE(other->tokens[0], masked->tokens[0]);
    EXPECT_NE(other->tokens[0], again->tokens[0]);
}

}  // namespace
}  // namespace vellomar::redaction::pipeline
