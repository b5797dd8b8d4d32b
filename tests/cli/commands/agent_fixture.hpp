// Agent directories for command tests: a well-formed agent.toml with chosen values, and a home
// with several agents, one whose directory name differs from its name, one broken file and a
// directory the registry skips.
#pragma once

#include "core/agent_config/evolution_config.hpp"
#include "support/temp_home.hpp"

#include <string>

namespace vellomar::test {

struct AgentSpec {
    std::string name;
    std::string display_name;
    std::string role = "specialist";
    std::string status = "active";
    std::string trigger = "@agent";
    std::string preferred = "claude-sonnet-4-6";
    bool can_modify_own_skills = true;
};

std::string agent_toml(const AgentSpec& spec);
void write_agent(const TempHome& home, const std::string& dir, const AgentSpec& spec);

// agents/: alpha (main, SOUL.md, IDENTITY.md, two skills), beta (team-leader, paused, no
// skills permission), gamma-dir (named "gamma"), broken (agent.toml that does not parse),
// _template (skipped by name).
void write_fixture_home(const TempHome& home);

// The self-improvement settings onboarding writes, which the wizard's agents share.
void expect_onboarding_evolution(const core::EvolutionConfig& e);

// Why the fixture's "broken" agent does not load (empty for a home without it).
std::string broken_reason(const TempHome& home);

}  // namespace vellomar::test
