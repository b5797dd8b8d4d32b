#include "agent/agent_resolver.hpp"

#include "agent/fixtures.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

using test::agent_toml;

core::Message message(std::string chat_key, std::string text) {
    core::Message m;
    m.channel = chat_key.substr(0, chat_key.find(':'));
    m.chat_id = std::move(chat_key);
    m.content = std::move(text);
    return m;
}

// One agent per rule, so a case shows which rule won.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        home.write("agents/boss/agent.toml", agent_toml({.name = "boss", .role = "main"}));
        home.write("agents/alice/agent.toml", agent_toml({.name = "alice", .trigger = "Alice", .status = "paused"}));
        home.write("agents/dev/agent.toml", agent_toml({.name = "dev", .trigger = "ΣΟΦΊΑ"}));
        home.write("agents/bound/agent.toml",
                   agent_toml({.name = "bound",
                               .extra = "[channels.discord]\nbindings = [{ kind = \"channel\", id = \"123\", description = \"\" },"
                                        " { kind = \"thread\", id = \"456\", description = \"\" }]\n"}));
        home.write("agents/desk/agent.toml", agent_toml({.name = "desk", .trigger = "@Desk"}));
        home.write("agents/desktwo/agent.toml", agent_toml({.name = "desktwo", .trigger = "@Desktwo"}));
        home.write("agents/tg/agent.toml", agent_toml({.name = "tg", .allowed_channels = {"telegram"}}));
        ASSERT_TRUE(registry.scan());
    }

    std::string resolve(std::string chat_key, std::string text) {
        const auto* agent = AgentResolver(registry).resolve(message(std::move(chat_key), std::move(text)));
        return agent ? agent->name() : "<none>";
    }

    test::TempHome home;
    AgentRegistry registry{home / "agents"};
};

TEST_F(Resolver, AppliesTheRulesInPriorityOrder) {
    struct Case {
        std::string_view chat_key;
        std::string_view text;
        std::string_view want;
    };
    for (auto [key, text, want] : {
             Case{"discord:123", "hey ALICE, help", "alice"},        // trigger beats binding and main
             {"telegram:9", "ask σοφία", "dev"},                     // full Unicode lower-casing
             {"discord:123", "hello", "bound"},                      // channel binding
             {"discord:thread:456", "hello", "bound"},               // thread binding
             {"discord:thread:123", "hello", "boss"},                // 123 is bound as a channel, not a thread
             {"discord:456", "hello", "boss"},                       // 456 is bound as a thread, not a channel
             {"discord:123:extra", "hello", "bound"},                // third part ignored
             {"telegram:123", "hello", "bound"},                     // the first part is not looked at
             {"telegram:77", "hello", "tg"},                         // allowed channel
             {"line:77", "hello", "boss"},                           // main agent
             {"nocolon", "hello", "boss"},                           // no binding rule without a colon
             {"discord:thread:456", "malice aforethought", "bound"}, // a trigger inside a word names nobody
             {"discord:thread:456", "hi alice_bot", "bound"},        // '_' carries the word on
             {"line:77", "@Desktwo what now", "desktwo"},            // the whole trigger, not @Desk in it
             {"line:77", "@desk, what now", "desk"},
             {"line:77", "ask @desk and then @DESKTWO", "desktwo"},  // the longest trigger named wins
             {"line:77", "請@Desk幫忙", "desk"},                      // Han text runs on without spaces
             {"line:77", "@Desks are nice", "boss"},                 // neither names a whole trigger
             {"line:77", "(@desk)", "desk"},
         }) {
        EXPECT_EQ(resolve(std::string(key), std::string(text)), want) << key << " / " << text;
    }
}

TEST(AgentResolver, NoMatchAndNoMainAgentIsNone) {
    test::TempHome home;
    home.write("agents/w/agent.toml", agent_toml({.name = "w", .role = "worker"}));
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    EXPECT_EQ(AgentResolver(registry).resolve(message("line:1", "hi")), nullptr);
    AgentRegistry empty(home / "missing");
    EXPECT_EQ(AgentResolver(empty).resolve(message("line:1", "hi")), nullptr);
}

}  // namespace
}  // namespace vellomar::agent
