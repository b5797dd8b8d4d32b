// Picks the agent that answers an inbound chat message when the channel named none: the longest
// trigger the text names as a whole word, then a Discord channel or thread binding, then an allowed channel, then the
// main agent. The channel reply pipeline builds one over the registry it holds locked.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/types.hpp"

namespace vellomar::agent {

class AgentResolver {
public:
    // Borrows the registry; the caller keeps it (and its lock) alive while the resolver and the
    // returned pointer are in use.
    explicit AgentResolver(const AgentRegistry& registry) : registry_(registry) {}

    // The agent for the message, or nullptr when no rule matches and there is no main agent.
    // Agents are tried in the registry's order; status is not consulted.
    const LoadedAgent* resolve(const core::Message& message) const;

private:
    const AgentRegistry& registry_;
};

}  // namespace vellomar::agent
