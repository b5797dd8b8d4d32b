/*
 * Checks how config.toml under a home directory is read, how single settings are looked up with a
 * type, and how port numbers are parsed. The tests rewrite the same file between steps and read it
 * again each time. One reader turns every failure into an empty table, while the other returns an
 * error with a kind and a detail text, so both are run against missing and malformed files.
 */
#include "core/config_file.hpp"
#include "support/temp_home.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace core = vellomar::core;

// One reader for every (table, key) setting: a file that is missing, unreadable or not TOML is an
// empty table, and a value of another type reads as absent through the typed look-ups.
TEST(ConfigSetting, ReadsTableKeysAndTreatsBrokenFilesAsEmpty) {
    vellomar::test::TempHome home;
    EXPECT_EQ(core::read_config_file(home.path()).entries.size(), 0u) << "no file";
    EXPECT_FALSE(core::config_setting(home.path(), "gateway", "auth_token"));

    // Two values are given the wrong type on purpose: the interval is a quoted "30", and
    // worker_managed is the integer 1. Neither is converted, so the integer look-up of the first
    // and the boolean look-up of the second are both empty.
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
    // This overload takes the home directory and reads the file itself, so no loaded config is
    // needed. The assertion guards the dereference below.
    auto one = core::config_setting(home.path(), "gateway", "auth_token");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "tok");

    // The table header lacks its closing bracket, which spoils the whole file: the well-formed
    // auth_token line after it is not kept either.
    home.write("config.toml", "[gateway\nauth_token = \"tok\"\n");
    EXPECT_EQ(core::read_config_file(home.path()).entries.size(), 0u) << "not TOML";
}

// The reader that says why there is no table: the texts of the doctor and the tools build on it.
TEST(ConfigSetting, LoadSaysWhyThereIsNoTable) {
    vellomar::test::TempHome home;
    using Kind = core::ConfigFileError::Kind;
    auto missing = core::load_config_file(home.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Missing);
    EXPECT_EQ(missing.error().detail, "No such file or directory");

    home.write("config.toml", "[gateway\n");
    auto invalid = core::load_config_file(home.path());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Kind::Invalid);
    EXPECT_NE(invalid.error().detail.find(" at line "), std::string::npos) << invalid.error().detail;

    // The file has to go first, as a directory cannot be created over it. A directory named
    // config.toml exists but cannot be read as a file, which separates Unreadable from Missing.
    std::filesystem::remove(home.path() / "config.toml");
    std::filesystem::create_directory(home.path() / "config.toml");
    auto unreadable = core::load_config_file(home.path());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, Kind::Unreadable);
    EXPECT_EQ(unreadable.error().detail, "Is a directory");

    std::filesystem::remove(home.path() / "config.toml");
    home.write("config.toml", "[gateway]\nport = 1\n");
    auto valid = core::load_config_file(home.path());
    ASSERT_TRUE(valid);
    EXPECT_EQ(core::config_integer(*valid, "gateway", "port"), std::optional<std::int64_t>(1));
}

TEST(ConfigSetting, PortsAsWritten) {
    // The limits are those of a 16-bit number: 65535 passes and 65536 does not, while 0 is
    // accepted. One leading plus sign is allowed, but spaces are not trimmed and trailing
    // characters are not ignored.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"28912", 28912}, {"+28912", 28912}, {"0", 0},           {"65535", 65535}, {"65536", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt}, {"80x", std::nullopt},
        {" 80", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(core::parse_port(text), want) << text;
}

}  // namespace
