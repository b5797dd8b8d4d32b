/*
 * Checks how the log filter is chosen, how the home directory is found and how a UTC date is
 * written. `choose_log_filter` is given its inputs directly, the configuration as a callback,
 * while `read_config_log_level` is run against real files in a temporary home. `TempHome` sets up
 * the process environment so that both VELLOMAR_HOME and the user's home lead to its directory.
 * The tests that use it share that environment, so the object has to live through all their
 * lookups.
 */
#include "cli/home.hpp"
#include "cli/startup.hpp"
#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vellomar::cli {
namespace {

TEST(LogFilter, SourceTextNamesWhereTheFilterCameFrom) {
    int config_reads = 0;
    // Builds a configuration reader that counts its calls. The value is captured by copy because
    // the parameter is gone once the reader is returned; the counter is captured by reference so
    // that the test sees it.
    auto config = [&](std::optional<std::string> value) {
        return [&config_reads, value] {
            ++config_reads;
            return value;
        };
    };
    auto from_variable = choose_log_filter("debug,vellomar::gateway=trace", config("error"));
    EXPECT_EQ(from_variable.source, "VELLOMAR_LOG=debug,vellomar::gateway=trace");
    // The more specific directive wins: `vellomar::gateway::server` lies under `vellomar::gateway`
    // and gets trace, while `vellomar::cli` falls to the general debug.
    EXPECT_EQ(from_variable.filter.level_for("vellomar::gateway::server"), log::Level::Trace);
    EXPECT_EQ(from_variable.filter.level_for("vellomar::cli"), log::Level::Debug);
    EXPECT_EQ(config_reads, 0) << "with the variable set the configuration is not read";

    // A value that cannot be parsed gives the warn level, yet the source still quotes it, so a
    // user can see which setting was at fault.
    auto unparsable = choose_log_filter("loud", config(std::nullopt));
    EXPECT_EQ(unparsable.source, "VELLOMAR_LOG=loud");
    EXPECT_EQ(unparsable.filter.level_for("x"), log::Level::Warn);

    auto from_config = choose_log_filter(std::nullopt, config("debug"));
    EXPECT_EQ(from_config.source, "config.toml [general] log_level=debug");
    EXPECT_EQ(from_config.filter.level_for("x"), log::Level::Debug);

    auto bad_config = choose_log_filter(std::nullopt, config("very=loud=yes"));
    EXPECT_EQ(bad_config.source, "config.toml [general] log_level=very=loud=yes");
    EXPECT_EQ(bad_config.filter.level_for("x"), log::Level::Warn);

    auto fallback = choose_log_filter(std::nullopt, config(std::nullopt));
    EXPECT_EQ(fallback.source, "default=warn");
    EXPECT_EQ(fallback.filter.level_for("x"), log::Level::Warn);
}

TEST(ConfigLogLevel, OnlyAStringUnderGeneral) {
    test::TempHome home;
    struct Case { std::string_view config; std::optional<std::string> want; };
    // Besides the good case these are a number, the wrong table, `general` as a plain value, a
    // broken header and an empty file. Each one reads as no level at all.
    for (const auto& [config, want] :
         {Case{"[general]\nlog_level = \"debug\"\n", "debug"}, {"[general]\nlog_level = 3\n", std::nullopt},
          {"[other]\nlog_level = \"debug\"\n", std::nullopt}, {"general = 1\n", std::nullopt},
          {"[general\nlog_level = \"debug\"", std::nullopt}, {"", std::nullopt}}) {
        home.write("config.toml", std::string(config));
        EXPECT_EQ(read_config_log_level(), want) << config;
    }
    std::filesystem::remove(home / "config.toml");
    EXPECT_EQ(read_config_log_level(), std::nullopt);
    std::filesystem::create_directory(home / "config.toml");  // unreadable as a file
    EXPECT_EQ(read_config_log_level(), std::nullopt);
}

TEST(Home, VariableElseUserHome) {
    test::TempHome home;
    EXPECT_EQ(vellomar_home(), home.path());
    ::setenv("VELLOMAR_HOME", "", 1);  // empty: as if unset
    // The fallback adds `.vellomar` to the user's home, whereas a path from the variable is used
    // as it stands.
    EXPECT_EQ(vellomar_home(), home.path() / ".vellomar");
    ::unsetenv("VELLOMAR_HOME");
    EXPECT_EQ(vellomar_home(), home.path() / ".vellomar");
    ::setenv("VELLOMAR_HOME", "/tmp/\xff", 1);
    // The byte 0xFF cannot occur in UTF-8. Such a value is an error that names the variable, not a
    // reason to fall back to the user's home.
    auto refused = find_vellomar_home();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("VELLOMAR_HOME"), std::string::npos) << refused.error();
}

// The day's log file is named by the UTC date, whatever the local zone says.
TEST(LogFileName, UsesTheUtcDate) {
    using namespace std::chrono;
    // 23:30 in UTC+8 on 7 March is 15:30 UTC, the same date.
    EXPECT_EQ(core::utc_date(core::Timestamp(sys_days(2025y / March / 7) + 15h + 30min)), "2025-03-07");
    // 07:30 in UTC+8 on 8 March is 23:30 UTC on the 7th.
    EXPECT_EQ(core::utc_date(core::Timestamp(sys_days(2025y / March / 7) + 23h + 30min)), "2025-03-07");
    // Midnight UTC already belongs to the new day.
    EXPECT_EQ(core::utc_date(core::Timestamp(sys_days(2025y / March / 8))), "2025-03-08");
}

}  // namespace
}  // namespace vellomar::cli
