#include "core/agent_id.hpp"
#include "core/html.hpp"
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace vellomar::core;

TEST(AgentId, LenientRule) {
    EXPECT_FALSE(is_valid_agent_id(""));
    EXPECT_TRUE(is_valid_agent_id(std::string(64, 'a')));
    EXPECT_FALSE(is_valid_agent_id(std::string(65, 'a')));
    for (auto ok : {"Sales_Bot9", "-edge-", "a"}) EXPECT_TRUE(is_valid_agent_id(ok)) << ok;
    for (auto bad : {"a.b", "a b", "a/b", "日本", "..", "é"}) EXPECT_FALSE(is_valid_agent_id(bad)) << bad;
}

TEST(AgentId, StrictRuleAndTypedNames) {
    struct Case {
        std::string id;
        bool strict, name;
    };
    for (const auto& c : std::vector<Case>{{"a", true, true},
                                           {"-", true, false},
                                           {"a--b", true, true},
                                           {"123", true, true},
                                           {"-edge", true, false},
                                           {"edge-", true, false},
                                           {std::string(64, 'z'), true, true},
                                           {std::string(65, 'z'), false, false},
                                           {"", false, false},
                                           {"Coder", false, false},
                                           {"a_b", false, false},
                                           {"a b", false, false},
                                           {"_trash", false, false},
                                           {"../x", false, false}}) {
        EXPECT_EQ(is_strict_agent_id(c.id), c.strict) << c.id;
        EXPECT_EQ(is_agent_name(c.id), c.name) << c.id;
    }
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
