// The rows of the method families this build does not carry yet. Each has its real gate, so a
// caller who may not use the method hears "permission denied" as they will later, and everyone
// else hears plainly that it is missing. A family that lands replaces its rows here with its file.
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace unbuilt {

Reply not_built(MethodCall& call) { return Reply::error(fmt::format("{} is not available in this build yet", call.method)); }

constexpr Gate ADMIN = Gate::admin();
constexpr Gate MANAGER = Gate::manager();
constexpr Gate OPEN = Gate::none();
constexpr Gate VIEWER = Gate::agent(auth::AccessLevel::Viewer);

constexpr MethodDef row(std::string_view name, Gate gate) { return {name, gate, Receives::Nothing, direct(not_built)}; }

constexpr MethodDef ROWS[] = {
    row("system.apply_update", ADMIN),
    row("system.check_update", ADMIN),
    row("system.config", ADMIN),
    row("system.doctor", ADMIN),
    row("system.doctor_repair", ADMIN),
    row("system.status", OPEN),
    row("system.update_config", ADMIN),
    row("system.version", OPEN),
    row("security.audit_log", ADMIN),
    row("security.status", ADMIN),
    row("audit.evolution_query", ADMIN),
    row("audit.reliability_summary", ADMIN),
    row("audit.unified_log", ADMIN),
    row("analytics.conversations", MANAGER),
    row("analytics.cost_savings", MANAGER),
    row("analytics.summary", MANAGER),
    row("evolution.history", MANAGER),
    row("evolution.status", MANAGER),
    row("odoo.config", ADMIN),
    row("odoo.configure", ADMIN),
    row("odoo.status", ADMIN),
    row("odoo.test", ADMIN),
    row("redaction.override_status", MANAGER),
    row("redaction.policy_status", MANAGER),
    row("redaction.recent_audit", MANAGER),
    row("redaction.stats", MANAGER),
    row("partner.customer.add", ADMIN),
    row("partner.customer.delete", ADMIN),
    row("partner.customer.update", ADMIN),
    row("partner.customers", OPEN),
    row("partner.profile", OPEN),
    row("partner.profile.update", ADMIN),
    row("partner.stats", OPEN),
    row("billing.usage", OPEN),
};

}  // namespace unbuilt

std::span<const MethodDef> unbuilt_methods() { return unbuilt::ROWS; }

}  // namespace vellomar::gateway::handlers
