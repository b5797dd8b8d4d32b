// The agent commands find agents' directories through agent/agent_dir.hpp.
#pragma once

#include "agent/agent_dir.hpp"

namespace vellomar::cli::commands {

using agent::agent_not_found;
using agent::AgentDir;
using agent::AgentSurvey;
using agent::broken_agent_dir;
using agent::broken_warnings;
using agent::existing_agent_toml;
using agent::find_surveyed_agent;
using agent::resolve_agent_dir;
using agent::survey_agents;

}  // namespace vellomar::cli::commands
