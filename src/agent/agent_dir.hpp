// Where an agent named from outside (a command line, a dashboard request) has its directory:
// <home>/agents/<id>, checked so that neither the id nor a symbolic link placed under agents/
// leads outside it. Every `vellomar agent ...` command and the dashboard's removal resolve ids here.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

struct AgentDir {
    enum class State { Absent, Agent, Broken };
    std::filesystem::path path;  // <home>/agents/<id>, as joined (not resolved)
    State state = State::Absent;
    std::string problem;  // what makes it Broken, e.g. "agent.toml is missing"
};

// Resolves an id a person typed. An id that fails the strict rule is never joined and is "not
// found"; a directory, or an agent.toml, that leads outside <home>/agents is refused. A missing
// agents/ directory leaves every id Absent.
core::Result<AgentDir> resolve_agent_dir(const std::filesystem::path& home, std::string_view id);

// The agent.toml of an existing agent, for commands that change one: an Absent agent is not
// found and a Broken one is reported as broken.
core::Result<std::filesystem::path> existing_agent_toml(const std::filesystem::path& home, std::string_view id);

// "Agent '{id}' not found".
core::Error agent_not_found(std::string_view id);
// "Agent directory {dir} is broken: {problem}".
core::Error broken_agent_dir(const std::filesystem::path& dir, std::string_view problem);

// What a scan shows: the loaded agents whose directory stays inside agents/, and the directories
// to report as broken (the registry's, and loaded agents whose directory leads outside).
struct AgentSurvey {
    std::vector<const LoadedAgent*> agents;
    std::vector<BrokenAgentDir> broken;
};
AgentSurvey survey_agents(const AgentRegistry& registry);

// The surveyed agent whose [agent] name is exactly `name`; the directory's own name plays no
// part, so two spellings of one agent cannot show two agents. A directory of that name that
// could not be loaded is reported as broken rather than "not found".
core::Result<const LoadedAgent*> find_surveyed_agent(const AgentSurvey& survey, std::string_view name);

// One line per broken directory: "Warning: agent directory {dir} is broken: {reason}\n".
std::string broken_warnings(const std::vector<BrokenAgentDir>& broken);

}  // namespace vellomar::agent
