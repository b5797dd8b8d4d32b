// The Odoo connections of one MCP server process: at most one live connector per (agent,
// profile), the global [odoo] settings with the per-agent overrides, and the two rules every
// Odoo tool call passes (whose credentials an agent uses, and whether it may act on a model).
// McpContext owns the one pool of its process; nothing of it is stored.
#pragma once

#include "odoo/agent_config.hpp"
#include "odoo/config.hpp"
#include "odoo/connector.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vellomar::mcp {

using odoo::AgentOdooConfig;
using odoo::PoolKey;
using odoo::OdooConfig;
using odoo::OdooConnector;

// Opens a sealed credential: the plain text, or why it cannot be had.
using CredentialOpener = std::function<std::expected<std::string, std::string>(std::string_view sealed)>;
// Connects and signs in with merged settings and the plain secret; blocking.
using OdooConnect =
    std::function<std::expected<OdooConnector::Shared, std::string>(const OdooConfig& settings, std::string secret)>;

struct ResolvedCredentials {
    OdooConfig settings;
    std::string secret;
};

// The global settings with the override's username and sealed credentials where it sets them;
// the API key is preferred over the password, and the chosen one is opened.
std::expected<ResolvedCredentials, std::string> merge_credentials(const OdooConfig& global,
                                                                  const std::optional<AgentOdooConfig>& override_config,
                                                                  const CredentialOpener& opener);

// No override allows everything; otherwise the model list, then the action list.
std::expected<void, std::string> check_action_permission(const std::optional<AgentOdooConfig>& override_config,
                                                         std::string_view action, std::string_view model);

class OdooConnectorPool {
public:
    explicit OdooConnectorPool(OdooConnect connect, OdooConfig global = {});

    void set_global(OdooConfig global);
    void register_agent(const std::string& agent_id, AgentOdooConfig override_config);
    PoolKey pool_key(std::string_view agent_id) const;
    std::optional<AgentOdooConfig> for_agent(std::string_view agent_id) const;

    // The connector in the agent's slot, or a new one made with the merged credentials; the
    // slot stays locked while it connects, so concurrent callers of one key share one sign-in.
    // An opener that refuses makes this a pure look-up that never connects.
    std::expected<OdooConnector::Shared, std::string> get_or_connect(std::string_view agent_id,
                                                                     const CredentialOpener& opener);
    bool is_connected(std::string_view agent_id) const;
    // Removes the agent's slot, waiting for a connect in progress on it. Callers that hold the
    // connector keep using it until they let go.
    void disconnect(std::string_view agent_id);

private:
    struct Slot {
        std::mutex mutex;
        OdooConnector::Shared connector;
    };

    // Lock order: the map before a slot; the resolver only briefly, inside a slot.
    OdooConnect connect_;
    mutable std::shared_mutex map_mutex_;
    std::map<PoolKey, std::shared_ptr<Slot>> slots_;
    mutable std::shared_mutex resolver_mutex_;
    odoo::OdooConfigResolver resolver_;
};

}  // namespace vellomar::mcp
