#include "security/agent_channel_token.hpp"

#include "core/log.hpp"
#include "security/config_crypto.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::security;

namespace {

void write_agent(const test::TempHome& home, const std::string& id, const std::string& body) {
    home.write("agents/" + id + "/agent.toml", "[agent]\nname = \"" + id + "\"\n" + body);
}

}  // namespace

TEST(AgentChannelToken, OwnTokenPrefersTheSealedOne) {
    test::TempHome home;
    const auto sealed = encrypt_value("sealed-token", home.path()).value();
    write_agent(home, "a", "[channels.telegram]\nbot_token_enc = '" + sealed + "'\nbot_token = 'plain'\n");
    write_agent(home, "b", "[channels.telegram]\nbot_token_enc = 'not sealed'\nbot_token = 'plain'\n");
    write_agent(home, "c", "[channels.discord]\nbot_token = 'discord'\n[channels.telegram]\nbot_token = ''\n");
    home.write("agents/broken/agent.toml", "[agent\nname=");

    EXPECT_EQ(read_agent_channel_token(home.path(), "a", "telegram"), "sealed-token");
    EXPECT_EQ(read_agent_channel_token(home.path(), "b", "telegram"), "plain");
    EXPECT_EQ(read_agent_channel_token(home.path(), "c", "discord"), "discord");
    EXPECT_FALSE(read_agent_channel_token(home.path(), "c", "telegram"));
    EXPECT_FALSE(read_agent_channel_token(home.path(), "c", "line"));
    EXPECT_FALSE(read_agent_channel_token(home.path(), "broken", "telegram"));
    EXPECT_FALSE(read_agent_channel_token(home.path(), "missing", "telegram"));
}

TEST(AgentChannelToken, WalksUpReportsToUntilATokenIsFound) {
    test::TempHome home;
    write_agent(home, "boss", "[channels.telegram]\nbot_token = 'boss-token'\n");
    write_agent(home, "lead", "reports_to = \"boss\"\n");
    write_agent(home, "dev", "reports_to = \"lead\"\n[channels.discord]\nbot_token = 'dev-discord'\n");
    // An agent with its own token is answered without looking at its superior.
    write_agent(home, "self", "reports_to = \"../../escape\"\n[channels.telegram]\nbot_token = 'own'\n");
    write_agent(home, "orphan", "reports_to = \"\"\n");

    log::Capture cap;
    EXPECT_EQ(resolve_agent_channel_token_via_reports_to(home.path(), "dev", "telegram"), "boss-token");
    EXPECT_EQ(resolve_agent_channel_token_via_reports_to(home.path(), "dev", "discord"), "dev-discord");
    EXPECT_EQ(resolve_agent_channel_token_via_reports_to(home.path(), "self", "telegram"), "own");
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "orphan", "telegram"));
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "nobody", "telegram"));
    EXPECT_TRUE(cap.lines().empty());
}

TEST(AgentChannelToken, CyclesAndLongChainsEndWithAWarning) {
    test::TempHome home;
    write_agent(home, "a", "reports_to = \"b\"\n");
    write_agent(home, "b", "reports_to = \"a\"\n");
    for (int i = 1; i <= 9; ++i) {
        const auto next = "reports_to = \"n" + std::to_string(i + 1) + "\"\n";
        write_agent(home, "n" + std::to_string(i), i == 9 ? std::string("[channels.telegram]\nbot_token = 'ninth'\n") : next);
    }

    log::Capture cap;
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "a", "telegram"));
    EXPECT_TRUE(cap.contains("reports_to cycle detected while resolving channel token agent=a looped_at=a"));
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "n1", "telegram"));
    EXPECT_TRUE(cap.contains("reports_to chain exceeded max hops while resolving channel token agent=n1 hops=8"));
    // Eight agents are tried: the second agent's chain reaches the token.
    EXPECT_EQ(resolve_agent_channel_token_via_reports_to(home.path(), "n2", "telegram"), "ninth");
}

TEST(AgentChannelToken, InvalidAgentIdsNeverBecomePaths) {
    test::TempHome home;
    // Reachable only through "agents/../outside": a walk that joined the id unchecked would find it.
    home.write("outside/agent.toml", "[channels.telegram]\nbot_token = 'leaked'\n");
    write_agent(home, "a", "reports_to = \"../outside\"\n");
    write_agent(home, "b", "reports_to = \"/etc\"\n");

    log::Capture cap;
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "a", "telegram"));
    EXPECT_TRUE(cap.contains("Invalid agent id while resolving channel token agent=\"a\" invalid=\"../outside\""));
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "b", "telegram"));
    EXPECT_FALSE(read_agent_channel_token(home.path(), "../outside", "telegram"));
    EXPECT_FALSE(resolve_agent_channel_token_via_reports_to(home.path(), "../outside", "telegram"));
    EXPECT_EQ(cap.lines().size(), 4u);
}
