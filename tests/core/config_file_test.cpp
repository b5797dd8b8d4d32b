#include "core/config_file.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace core = vellomar::core;

// One reader for every (table, key) setting: a file that is missing, unreadable or not TOML is an
// empty table, and a value of another type reads as absent through the typed look-ups.
TEST(ConfigSetting, ReadsTableKeysAndTreatsBrokenFilesAsEmpty) {
    vellomar::test::TempHome home;
    EXPECT_EQ(core::read_config_file(home.path()).entries.size(), 0u) << "no file";
    EXPECT_FALSE(core::config_setting(home.path(), "gateway", "auth_token"));

    home.write("config.toml",
               "top = 1\n[gateway]\nauth_token = \"tok\"\nauto_update = true\n[rotation]\n"
               "health_check_interval_seconds = \"30\"\n[runtime]\nworker_managed = 1\n");
    const auto config = core::read_config_file(home.path());
    EXPECT_EQ(core::config_text(config, "gateway", "auth_token"), std::optional<std::string>("tok"));
    EXPECT_EQ(core::config_bool(config, "gateway", "auto_update"), std::optional<bool>(true));
    EXPECT_FALSE(core::config_integer(config, "rotation", "health_check_interval_seconds")) << "a string is no integer";
    EXPECT_FALSE(core::config_bool(config, "runtime", "worker_managed"));
    EXPECT_EQ(core::config_integer(config, "runtime", "worker_managed"), std::optional<std::int64_t>(1));
    EXPECT_EQ(core::config_setting(config, "top", "x"), nullptr) << "a plain key is no table";
    EXPECT_EQ(core::config_setting(config, "gateway", "missing"), nullptr);
    auto one = core::config_setting(home.path(), "gateway", "auth_token");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "tok");

    home.write("config.toml", "[gateway\nauth_token = \"tok\"\n");
    EXPECT_EQ(core::read_config_file(home.path()).entries.size(), 0u) << "not TOML";
}

TEST(ConfigSetting, PortsAsWritten) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"28912", 28912}, {"+28912", 28912}, {"0", 0},           {"65535", 65535}, {"65536", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt}, {"80x", std::nullopt},
        {" 80", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(core::parse_port(text), want) << text;
}

}  // namespace
