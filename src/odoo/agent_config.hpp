// The [odoo] table of an agent's agent.toml (its own credential profile and the models and
// actions it may use) and the resolver that holds the global settings beside the overrides
// registered for agents. The MCP server's connector pool owns the one resolver of its process.
#pragma once

#include "core/tree.hpp"
#include "odoo/config.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::odoo {

struct AgentOdooConfig {
    // Present means written in the file, even as "": an empty override is still an override.
    std::optional<std::string> profile;
    std::optional<std::string> username;
    std::optional<std::string> api_key_enc;
    std::optional<std::string> password_enc;
    std::vector<std::string> allowed_models;
    // "action" (on every permitted model) or "action:model" (on that model only).
    std::vector<std::string> allowed_actions;
    // Kept for the dashboard; no check here consults it.
    std::vector<std::int32_t> company_ids;

    // The override of a parsed agent.toml: none when there is no [odoo] table or it sets none of
    // its keys; the reader's message when the table does not fit these types.
    static std::expected<std::optional<AgentOdooConfig>, std::string> read_agent_toml(const core::tree::Node& root);
    // As read_agent_toml, with a table that does not fit read as no override.
    static std::optional<AgentOdooConfig> from_agent_toml(const core::tree::Node& root);

    // Empty lists allow everything; otherwise an exact, case-sensitive entry is needed.
    bool permits_model(std::string_view model) const;
    bool permits(std::string_view action, std::string_view model) const;
};

// (agent id, profile): every agent has connections of its own, one per profile.
using PoolKey = std::pair<std::string, std::string>;

class OdooConfigResolver {
public:
    explicit OdooConfigResolver(odoo::OdooConfig global = {}) : global_(std::move(global)) {}

    const odoo::OdooConfig& global() const { return global_; }
    void set_global(odoo::OdooConfig global) { global_ = std::move(global); }
    // Replaces an earlier override of the same agent.
    void register_agent(std::string agent_id, AgentOdooConfig override_config);
    std::optional<AgentOdooConfig> for_agent(std::string_view agent_id) const;
    // The profile is the override's, else "default".
    PoolKey pool_key_for(std::string_view agent_id) const;

private:
    odoo::OdooConfig global_;
    std::map<std::string, AgentOdooConfig, std::less<>> agents_;
};

}  // namespace vellomar::odoo
