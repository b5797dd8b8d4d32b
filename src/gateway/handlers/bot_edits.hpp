// What the dashboard's channel and agent edits share: the agent snapshots, the credential seal's
// refusal, and the bots started again or stopped through the gateway's channel control (without
// one, the files change and no bot moves).
#pragma once

#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/channel_edits_deps.hpp"
#include "gateway/server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::handlers {

inline constexpr std::string_view SEAL_FAILED = "Failed to seal the credential with the key file; nothing was written";

AgentSnapshots& snapshots(server::AppState& app);

// The agent from the current snapshot, else from a fresh one; `snap` keeps it alive.
boost::asio::awaitable<const agent::LoadedAgent*> find_agent(server::AppState& app, std::string_view id,
                                                             std::shared_ptr<const agent::AgentRegistry>& snap);

// Every bot of the platform started again with these agents; the keys started.
boost::asio::awaitable<std::vector<std::string>> restart_platform(server::AppState& app, std::string platform,
                                                                  std::shared_ptr<const agent::AgentRegistry> agents);

// The bot under the key stopped; its channel-status entry goes either way.
boost::asio::awaitable<void> stop_key(server::AppState& app, std::string key);

}  // namespace vellomar::gateway::handlers
