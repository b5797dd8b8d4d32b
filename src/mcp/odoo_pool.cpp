/*
 * Hands out one shared Odoo connector per pool key, connecting on first use. get_or_connect finds
 * or creates the key's slot, merges the global settings with the agent's override, opens the
 * sealed credential and stores the connector for later callers. Three kinds of lock divide the
 * work: one for the resolver's settings, one for the slot map and one inside each slot.
 * check_action_permission stands apart from the pool and judges a model and action by the override
 * alone.
 */
#include "mcp/odoo_pool.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::mcp {

namespace {
constexpr std::string_view POOL_TARGET = "vellomar_mcp::odoo_pool";
}

// The override replaces single fields, so those it leaves unset keep their global values. A field
// that is set but empty still replaces: an empty api_key_enc in the override blanks the global one
// and lets the password be used.
std::expected<ResolvedCredentials, std::string> merge_credentials(const OdooConfig& global,
                                                                  const std::optional<AgentOdooConfig>& override_config,
                                                                  const CredentialOpener& opener) {
    ResolvedCredentials out{global, {}};
    if (override_config) {
        if (override_config->username) out.settings.username = *override_config->username;
        if (override_config->api_key_enc) out.settings.api_key_enc = *override_config->api_key_enc;
        if (override_config->password_enc) out.settings.password_enc = *override_config->password_enc;
    }
    // Chosen after the merge, with the API key ahead of the password. Only the chosen credential
    // is opened; an error from the opener is passed on unchanged.
    const std::string& sealed =
        !out.settings.api_key_enc.empty() ? out.settings.api_key_enc : out.settings.password_enc;
    if (sealed.empty()) return std::unexpected("no Odoo credential configured (api_key_enc / password_enc both empty)");
    auto opened = opener(sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    out.secret = std::move(*opened);
    return out;
}

std::expected<void, std::string> check_action_permission(const std::optional<AgentOdooConfig>& override_config,
                                                         std::string_view action, std::string_view model) {
    // An empty list allows every ordinary model, never these: only a list that names one does.
    if (OdooConnector::needs_naming(model) &&
        (!override_config || std::ranges::find(override_config->allowed_models, model) == override_config->allowed_models.end()))
        return std::unexpected(fmt::format("model '{}' can install or run code or holds credentials; it is reached only when "
                                           "this agent's allowed_models names it",
                                           model));
    // Without an override an agent may use every ordinary model with any action, as the models
    // that need naming were refused above.
    if (!override_config) return {};
    if (!override_config->permits_model(model))
        return std::unexpected(fmt::format("model '{}' is not in this agent's allowed_models list", model));
    if (!override_config->permits(action, model))
        return std::unexpected(
            fmt::format("action '{}' on model '{}' is not in this agent's allowed_actions list", action, model));
    return {};
}

OdooConnectorPool::OdooConnectorPool(OdooConnect connect, OdooConfig global)
    : connect_(std::move(connect)), resolver_(std::move(global)) {}

// Only the resolver changes. A connector already in a slot keeps the settings it was made with,
// since get_or_connect returns it without reading them again.
void OdooConnectorPool::set_global(OdooConfig global) {
    std::unique_lock lock(resolver_mutex_);
    resolver_.set_global(std::move(global));
}

void OdooConnectorPool::register_agent(const std::string& agent_id, AgentOdooConfig override_config) {
    // Logged before the registration because the move below gives the override away.
    log::emit(log::Level::Info, POOL_TARGET, "Odoo per-agent override registered",
              {{"agent_id", agent_id}, {"profile", override_config.profile.value_or("default")}});
    std::unique_lock lock(resolver_mutex_);
    resolver_.register_agent(agent_id, std::move(override_config));
}

PoolKey OdooConnectorPool::pool_key(std::string_view agent_id) const {
    std::shared_lock lock(resolver_mutex_);
    return resolver_.pool_key_for(agent_id);
}

std::optional<AgentOdooConfig> OdooConnectorPool::for_agent(std::string_view agent_id) const {
    std::shared_lock lock(resolver_mutex_);
    return resolver_.for_agent(agent_id);
}

std::expected<OdooConnector::Shared, std::string> OdooConnectorPool::get_or_connect(std::string_view agent_id,
                                                                                    const CredentialOpener& opener) {
    const PoolKey key = pool_key(agent_id);
    std::shared_ptr<Slot> slot;
    {
        std::shared_lock lock(map_mutex_);
        if (auto it = slots_.find(key); it != slots_.end()) slot = it->second;
    }
    if (!slot) {
        // Another thread may have added the slot between the two locks, so the lookup is repeated
        // under the exclusive one and an existing slot is kept.
        std::unique_lock lock(map_mutex_);
        auto& entry = slots_[key];
        if (!entry) entry = std::make_shared<Slot>();
        slot = entry;
    }

    // The map lock is released by now, so a slow connect holds up only callers of the same key.
    // Those wait here and then find the connector the first one stored.
    std::lock_guard slot_lock(slot->mutex);
    if (slot->connector) return slot->connector;
    OdooConfig global;
    std::optional<AgentOdooConfig> override_config;
    {
        // Both values are copied under one lock, so they belong to the same state of the resolver,
        // and the lock is not held during the connect.
        std::shared_lock lock(resolver_mutex_);
        global = resolver_.global();
        override_config = resolver_.for_agent(agent_id);
    }
    auto credentials = merge_credentials(global, override_config, opener);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    auto connector = connect_(credentials->settings, std::move(credentials->secret));
    // A failure leaves the slot empty, so the next call tries again.
    if (!connector) return std::unexpected(std::move(connector.error()));
    slot->connector = *connector;
    log::emit(log::Level::Info, POOL_TARGET, "Odoo connector established", {{"agent_id", key.first}, {"profile", key.second}});
    return slot->connector;
}

bool OdooConnectorPool::is_connected(std::string_view agent_id) const {
    const PoolKey key = pool_key(agent_id);
    std::shared_ptr<Slot> slot;
    {
        std::shared_lock lock(map_mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end()) return false;
        slot = it->second;
    }
    // Waits while a connect for this key is under way. The answer says that a connector is stored,
    // not that the server still responds.
    std::lock_guard slot_lock(slot->mutex);
    return slot->connector != nullptr;
}

void OdooConnectorPool::disconnect(std::string_view agent_id) {
    const PoolKey key = pool_key(agent_id);
    std::unique_lock lock(map_mutex_);
    auto node = slots_.extract(key);
    if (node.empty()) return;
    {
        // Waits for a connect in progress on this slot, with the map locked meanwhile. This cannot
        // deadlock with get_or_connect, which lets go of the map before it locks a slot. The inner
        // block releases the mutex before the node, and perhaps the slot that owns the mutex, is
        // destroyed.
        std::lock_guard slot_lock(node.mapped()->mutex);
        log::emit(log::Level::Warn, POOL_TARGET, "Odoo connector disconnected", {{"agent_id", key.first}, {"profile", key.second}});
    }
}

}  // namespace vellomar::mcp
