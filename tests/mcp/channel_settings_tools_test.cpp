// The channel settings tools over a temporary home's sessions.db, called as agents of a small
// team (main is the main agent).
#include "agent_team.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

struct SettingStep {
    json args;
    std::string want;
    bool error = false;
};

void run_setting_steps(const AgentTeam& team, const std::string& caller, std::string_view tool, const std::vector<SettingStep>& steps) {
    for (const auto& s : steps) {
        auto a = team.call(caller, tool, s.args);
        EXPECT_EQ(a.text, s.want) << s.args.dump();
        EXPECT_EQ(a.error, s.error) << s.args.dump();
    }
}

json setting_args(std::string_view channel, std::string_view scope, std::string_view key) {
    return {{"channel", channel}, {"scope_id", scope}, {"key", key}};
}
json setting_args(std::string_view channel, std::string_view scope, std::string_view key, json value) {
    auto j = setting_args(channel, scope, key);
    j["value"] = std::move(value);
    return j;
}

TEST(ChannelConfigTool, ChecksReadsWritesAndFallsBackToGlobal) {
    AgentTeam team;
    const std::string keys = "mention_only, auto_thread, allowed_channels, agent_override, response_mode, thread_archive_minutes";
    const std::string s64(64, 'a'), s65(65, 'a');
    run_setting_steps(team, "main", "channel_config", {
        {{{"scope_id", "1"}, {"key", "mention_only"}}, "Missing required parameter: channel", true},
        {{{"channel", "discord"}, {"key", "mention_only"}}, "Missing required parameter: scope_id", true},
        {{{"channel", "discord"}, {"scope_id", 5}, {"key", "mention_only"}}, "Missing required parameter: scope_id", true},
        {{{"channel", "discord"}, {"scope_id", "1"}}, "Missing required parameter: key", true},
        {setting_args("Discord", "1", "mention_only"), "Invalid channel type: Discord", true},
        {setting_args("discord", "1", "Mention_only"), "Invalid key: Mention_only. Valid keys: " + keys, true},
        {setting_args("discord", s65, "mention_only"), "Invalid scope_id: scope_id too long (max 64 chars)", true},
        {setting_args("discord", "a b", "mention_only"), "Invalid scope_id: scope_id contains invalid characters", true},
        {setting_args("discord", "台北", "mention_only"), "Invalid scope_id: scope_id contains invalid characters", true},
        {setting_args("discord", "1", "mention_only", "TRUE"), "Invalid value: mention_only must be 'true' or 'false'", true},
        {setting_args("discord", "1", "auto_thread", "yes"), "Invalid value: auto_thread must be 'true' or 'false'", true},
        {setting_args("discord", "1", "response_mode", "rich"), "Invalid value: response_mode must be 'embed', 'plain', or 'auto'", true},
        {setting_args("discord", "1", "allowed_channels", "[1,2]"),
         R"(Invalid value: allowed_channels must be a JSON array of strings, e.g. ["ch1","ch2"])", true},
        {setting_args("discord", "1", "allowed_channels", "ch1,ch2"),
         R"(Invalid value: allowed_channels must be a JSON array of strings, e.g. ["ch1","ch2"])", true},
        {setting_args("discord", "1", "allowed_channels", R"([["a"]])"),
         R"(Invalid value: allowed_channels must be a JSON array of strings, e.g. ["ch1","ch2"])", true},
        {setting_args("discord", "1", "thread_archive_minutes", "30"),
         "Invalid value: thread_archive_minutes must be 60, 1440, 4320, or 10080", true},
        // What the descriptions leave out is still accepted.
        {setting_args("feishu", "-100123", "thread_archive_minutes", "1440"), "Set feishu/-100123/thread_archive_minutes = 1440"},
        {setting_args("slack", s64, "mention_only", "true"), "Set slack/" + s64 + "/mention_only = true"},
        {setting_args("whatsapp", "", "agent_override", "任何"), "Set whatsapp//agent_override = 任何"},
        {setting_args("discord", "1", "allowed_channels", " [ ] "), "Set discord/1/allowed_channels =  [ ] "},
        {setting_args("discord", "1", "allowed_channels", R"(["a", "b"])"), R"(Set discord/1/allowed_channels = ["a", "b"])"},
        {setting_args("discord", "global", "response_mode", "embed"), "Set discord/global/response_mode = embed"},
        // A value that is no text makes the call a read.
        {setting_args("discord", "1", "mention_only", true), "discord/1/mention_only = (not set)"},
        {setting_args("discord", "7", "response_mode"), "discord/7/response_mode = embed"},
        {setting_args("discord", "1", "allowed_channels"), R"(discord/1/allowed_channels = ["a", "b"])"},
        {setting_args("telegram", "7", "response_mode"), "telegram/7/response_mode = (not set)"},
    });
    run_setting_steps(team, "main", "channel_config_list", {
        {{{"scope_id", "1"}}, "Missing required parameter: channel", true},
        {{{"channel", "discord"}}, "Missing required parameter: scope_id", true},
        {{{"channel", "irc"}, {"scope_id", "1"}}, "Invalid channel type: irc", true},
        {{{"channel", "discord"}, {"scope_id", "x.y"}}, "Invalid scope_id: scope_id contains invalid characters", true},
        {{{"channel", "discord"}, {"scope_id", "7"}}, "No settings configured for discord/7. Using defaults."},
        {{{"channel", "discord"}, {"scope_id", "1"}}, "Settings for discord/1:\nallowed_channels = [\"a\", \"b\"]"},
    });
    // The list is sorted by key.
    team.call("main", "channel_config", setting_args("discord", "1", "auto_thread", "false"));
    EXPECT_EQ(team.call("main", "channel_config_list", {{"channel", "discord"}, {"scope_id", "1"}}).text,
              "Settings for discord/1:\nallowed_channels = [\"a\", \"b\"]\nauto_thread = false");
}

TEST(ChannelConfigTool, OnlyTheMainAgentChangesWhoABotServes) {
    AgentTeam team;
    team.call("main", "channel_config", setting_args("telegram", "-42", "allowed_channels", R"(["-42"])"));
    const auto denied = [](std::string_view agent, std::string_view key) {
        return fmt::format("Error: permission denied: agent '{}' may not change {} (only the main agent may)", agent, key);
    };
    run_setting_steps(team, "ops", "channel_config", {
        {setting_args("telegram", "-42", "allowed_channels", "[]"), denied("ops", "allowed_channels"), true},
        {setting_args("telegram", "-42", "agent_override", "ops"), denied("ops", "agent_override"), true},
        {setting_args("telegram", "-42", "mention_only", "true"), "Set telegram/-42/mention_only = true"},
        {setting_args("telegram", "-42", "allowed_channels"), R"(telegram/-42/allowed_channels = ["-42"])"},
    });
    // An agent whose agent.toml cannot be read, or that has none, is refused too.
    team.home.write("agents/ghost/agent.toml", "[agent\nrole = \"main\"\n");
    for (const std::string agent : {"ghost", "nobody"}) {
        auto a = team.call(agent, "channel_config", setting_args("telegram", "-42", "agent_override", agent));
        EXPECT_EQ(a.text, denied(agent, "agent_override"));
        EXPECT_TRUE(a.error);
    }
    EXPECT_EQ(team.call("ops", "channel_config_list", {{"channel", "telegram"}, {"scope_id", "-42"}}).text,
              "Settings for telegram/-42:\nallowed_channels = [\"-42\"]\nmention_only = true");
    EXPECT_EQ(team.call("main", "channel_config", setting_args("telegram", "-42", "agent_override", "ops")).text,
              "Set telegram/-42/agent_override = ops");
}

TEST(ChannelConfigTool, ASettingsStoreThatCannotOpenIsAnError) {
    AgentTeam team;
    std::filesystem::create_directories(team.home / "sessions.db");
    auto a = team.call("main", "channel_config", setting_args("line", "global", "mention_only"));
    EXPECT_TRUE(a.text.starts_with("Failed to open settings DB: ")) << a.text;
    EXPECT_TRUE(a.error);
}

}  // namespace
}  // namespace vellomar::mcp::test
