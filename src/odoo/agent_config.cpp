/*
 * Turns an agent's "odoo" table into an AgentOdooConfig, answers from it which actions and models
 * that agent may use, and keeps one such config per agent id. The schema maps the table's keys to
 * members, and read_agent_toml runs the read through it. The permit checks look only at the config
 * they are called on, while OdooConfigResolver holds the registered ones and derives pool keys
 * from them. An empty allow list restricts nothing.
 */
#include "odoo/agent_config.hpp"

#include "core/record_io.hpp"

#include <limits>

namespace vellomar {

namespace odoo {
namespace {

// Company ids are signed 32-bit; one outside that range refuses the table.
struct CompanyIdsCodec {
    using value_type = std::vector<std::int32_t>;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, value_type& out, const core::record::KeyPath& at) {
        if (n.kind != core::tree::Node::Kind::Array) return core::record::invalid_type(n, "a sequence", at);
        // Ids collect in a local list, so a bad element leaves `out` as it was.
        value_type ids;
        // The bounds make the later narrowing cast lossless: 2147483647 passes, 2147483648 fails.
        // The index goes into the key path, so a failure points at the element.
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            std::int64_t v = 0;
            if (auto f = core::record::read_integer(n.items[i], core::record::I32_NAME,
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max(), v,
                                                    core::record::KeyPath{&at, {}, i}))
                return f;
            ids.push_back(static_cast<std::int32_t>(v));
        }
        out = std::move(ids);
        return {};
    }
    static void write(core::record::Writer&, std::string& out, const value_type& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            core::record::write_signed(out, v[i]);
        }
        out += ']';
    }
};

}  // namespace
}  // namespace odoo

// Has to stand before read_agent_toml, whose read of this type relies on it.
template <>
struct core::record::Schema<odoo::AgentOdooConfig> {
    using A = odoo::AgentOdooConfig;
    static constexpr std::string_view name = "struct AgentOdooConfig";
    static constexpr FieldInfo fields[] = {
        opt<&A::profile>("profile"),
        opt<&A::username>("username"),
        opt<&A::api_key_enc>("api_key_enc").concealed(),
        opt<&A::password_enc>("password_enc").concealed(),
        opt<&A::allowed_models>("allowed_models"),
        opt<&A::allowed_actions>("allowed_actions"),
        opt<odoo::CompanyIdsCodec, &A::company_ids>("company_ids"),
    };
};

namespace odoo {

// Three outcomes: an error text when the table does not read, nullopt when it is absent or sets
// nothing, otherwise the config. A table holding only empty lists therefore counts as no table.
std::expected<std::optional<AgentOdooConfig>, std::string> AgentOdooConfig::read_agent_toml(
    const core::tree::Node& root) {
    const auto* table = core::record::find(root, "odoo");
    if (!table) return std::nullopt;
    auto read = core::record::read<AgentOdooConfig>(*table);
    if (!read) return std::unexpected(std::move(read.error()));
    const auto& a = *read;
    if (!a.profile && !a.username && !a.api_key_enc && !a.password_enc && a.allowed_models.empty() &&
        a.allowed_actions.empty() && a.company_ids.empty())
        return std::nullopt;
    return std::move(*read);
}

// Drops the error text: a table that fails to read looks the same as an absent one here.
std::optional<AgentOdooConfig> AgentOdooConfig::from_agent_toml(const core::tree::Node& root) {
    return read_agent_toml(root).value_or(std::nullopt);
}

bool AgentOdooConfig::permits_model(std::string_view model) const {
    if (allowed_models.empty()) return true;
    for (const auto& m : allowed_models)
        if (m == model) return true;
    return false;
}

// An entry is an action alone, good for every model, or "action:model". With "read" and
// "write:res.partner" listed, read passes on any model and write only on res.partner. Matching is
// exact and splits at the first colon.
bool AgentOdooConfig::permits(std::string_view action, std::string_view model) const {
    if (allowed_actions.empty()) return true;
    for (std::string_view entry : allowed_actions) {
        const auto colon = entry.find(':');
        if (entry.substr(0, colon) != action) continue;
        if (colon == std::string_view::npos || entry.substr(colon + 1) == model) return true;
    }
    return false;
}

// A second registration replaces the whole earlier config; fields are not merged.
void OdooConfigResolver::register_agent(std::string agent_id, AgentOdooConfig override_config) {
    agents_.insert_or_assign(std::move(agent_id), std::move(override_config));
}

std::optional<AgentOdooConfig> OdooConfigResolver::for_agent(std::string_view agent_id) const {
    if (auto it = agents_.find(agent_id); it != agents_.end()) return it->second;
    return std::nullopt;
}

// An unregistered agent, or one without a profile, gets "default". The agent id is part of the
// key, so agents sharing a profile still have different keys.
PoolKey OdooConfigResolver::pool_key_for(std::string_view agent_id) const {
    auto it = agents_.find(agent_id);
    std::string profile = it != agents_.end() && it->second.profile ? *it->second.profile : "default";
    return {std::string(agent_id), std::move(profile)};
}

}  // namespace odoo
}  // namespace vellomar
