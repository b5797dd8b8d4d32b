/*
 * Writes agent directories into a temporary home and supplies the values that tests expect from
 * them. One function renders the config text, another stores it at a chosen directory, and the
 * fixture home is made of such agents plus one incomplete file. The reason for that file's failure
 * is taken from the real parser, so expected messages keep up with its wording; this needs the
 * fixture home to be written first.
 */
#include "cli/commands/agent_fixture.hpp"

#include "core/agent_config/agent_config.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vellomar::test {

// Values are inserted without escaping, so a quote or backslash in a field would change the TOML.
// The arguments must stay in the order of the placeholders; a bool prints as true or false, which
// TOML accepts.
std::string agent_toml(const AgentSpec& s) {
    return fmt::format(
        "[agent]\nname = \"{}\"\ndisplay_name = \"{}\"\nrole = \"{}\"\nstatus = \"{}\"\ntrigger = \"{}\"\n"
        "reports_to = \"\"\nicon = \"🤖\"\n\n"
        "[model]\npreferred = \"{}\"\nfallback = \"claude-haiku-4-5\"\naccount_pool = [\"main\"]\n\n"
        "[container]\ntimeout_ms = 1800000\nmax_concurrent = 1\nreadonly_project = true\nadditional_mounts = []\n\n"
        "[heartbeat]\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\ncron = \"\"\n\n"
        "[budget]\nmonthly_limit_cents = 1234\nwarn_threshold_percent = 75\nhard_stop = false\n\n"
        "[permissions]\ncan_create_agents = true\ncan_send_cross_agent = true\ncan_modify_own_skills = {}\n"
        "can_modify_own_soul = true\ncan_schedule_tasks = true\nallowed_channels = [\"*\"]\n\n"
        "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n",
        s.name, s.display_name, s.role, s.status, s.trigger, s.preferred, s.can_modify_own_skills);
}

void write_agent(const TempHome& home, const std::string& dir, const AgentSpec& spec) {
    home.write("agents/" + dir + "/agent.toml", agent_toml(spec));
}

void write_fixture_home(const TempHome& home) {
    write_agent(home, "alpha", {.name = "alpha", .display_name = "Alpha", .role = "main", .trigger = "@Alpha"});
    home.write("agents/alpha/SOUL.md", "# Alpha\n");
    home.write("agents/alpha/IDENTITY.md", "I am Alpha.\n");
    home.write("agents/alpha/SKILLS/summarise.md", "Summarise.\n");
    home.write("agents/alpha/SKILLS/translate.md", "Translate.\n");
    // The empty model name and the denied skills permission set beta apart from the defaults.
    write_agent(home, "beta",
                {.name = "beta", .display_name = "Beta Lead", .role = "team-leader", .status = "paused",
                 .trigger = "@Beta", .preferred = "", .can_modify_own_skills = false});
    write_agent(home, "gamma-dir", {.name = "gamma", .display_name = "Gamma", .role = "qa", .trigger = "@Gamma"});
    // Valid TOML, but with nearly all keys absent, so it is the config check that rejects it.
    home.write("agents/broken/agent.toml", "[agent]\nname = \"broken\"\n");
    write_agent(home, "_template", {.name = "template", .display_name = "Template"});
}

void expect_onboarding_evolution(const core::EvolutionConfig& e) {
    EXPECT_TRUE(e.skill_auto_activate && e.skill_security_scan && e.gvu_enabled && e.cognitive_memory);
    // Exact comparison is fine here because 12 and 24 have exact binary representations.
    EXPECT_EQ(e.max_silence_hours, 12.0);
    EXPECT_EQ(e.max_gvu_generations, 3u);
    EXPECT_EQ(e.observation_period_hours, 24.0);
    EXPECT_EQ(e.skill_token_budget, 2500u);
    EXPECT_EQ(e.max_active_skills, 5u);
}

std::string broken_reason(const TempHome& home) {
    auto config = core::AgentConfig::parse(read_file(home.path() / "agents/broken/agent.toml"));
    return config ? "" : config.error().to_string();
}

}  // namespace vellomar::test
