#include "core/agent_id.hpp"
#include "core/html.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace vellomar::core;

TEST(AgentId, LenientRule) {
    EXPECT_FALSE(is_valid_agent_id(""));
    EXPECT_TRUE(is_valid_agent_id(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_agent_id(std::string(65, 'a')));
    for (auto ok : {"Sales_Bot9", "-edge-", "a"}) EXPECT_TRUE(is_valid_agent_id(ok)) << ok;
    for (auto bad : {"a.b", "a b", "a/b", "日本", "..", "é"}) EXPECT_FALSE(is_valid_agent_id(bad)) << bad;
}

TEST(Uuid, Version4Text) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Html, EscapesEveryCharacterThatEndsTextOrAnAttribute) {
    EXPECT_EQ(html_escape(R"(<a href='x' title="y">Tom & Jerry</a>)"),
              "&lt;a href=&#x27;x&#x27; title=&quot;y&quot;&gt;Tom &amp; Jerry&lt;/a&gt;");
    EXPECT_EQ(html_escape("plain 日本"), "plain 日本");
}
