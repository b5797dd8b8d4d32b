// The one registry the gateway's tasks look agents up in (cron runs, reminders, the dispatcher and
// its bus pass), kept level with the dashboard's snapshots, which a stamp check of agents/
// rescans: an agent made or removed since the start counts at the next look-up, as it does in
// the chat turns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::gateway::handlers {
class AgentSnapshots;
}
namespace vellomar::gateway::runner {
struct SharedAgentRegistry;
}

namespace vellomar::gateway::assembly {

class LiveAgents {
public:
    // Starts as `start`; `snapshots` none: it stays so.
    LiveAgents(std::shared_ptr<handlers::AgentSnapshots> snapshots, const agent::AgentRegistry& start);

    const std::shared_ptr<runner::SharedAgentRegistry>& registry() const { return registry_; }
    // Brings the registry level with the agents on disk; a few stats when nothing changed.
    boost::asio::awaitable<void> refresh();

private:
    std::shared_ptr<handlers::AgentSnapshots> snapshots_;
    std::shared_ptr<runner::SharedAgentRegistry> registry_;
    std::mutex mu_;
    std::shared_ptr<const agent::AgentRegistry> seen_;  // the snapshot the registry was last made from
};

}  // namespace vellomar::gateway::assembly
