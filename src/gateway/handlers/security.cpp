// What guards the agents: each agent's rights, sandbox and contract, the installation's sign-in
// and redaction state, and a page of the security audit log, newest first.
#include "agent/contract.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "gateway/server/app_state.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace security_family {

using json = nlohmann::json;

// Builds one entry per agent of a fresh scan, then adds the installation's own state. Rights, role
// and sandbox come from the loaded config and the limits from the loaded contract.
Reply status(MethodCall& call) {
    auto registry = handlers::agents_scanned(call.records);
    json agents = json::array();
    for (const auto* a : registry->list()) {
        const auto& c = a->config;
        const auto& p = c.permissions;
        const auto& b = a->contract.boundaries;
        // An empty result means the contract is in force, so "problem" is null exactly when
        // "in_force" is true. The check is given the agent's directory, not the contract already
        // loaded.
        auto problem = agent::contract_problem(a->dir);
        agents.push_back({{"agent_id", a->dir_name()},
                          {"contract",
                           {{"in_force", !problem.has_value()},
                            {"max_tool_calls_per_turn", b.max_tool_calls_per_turn},
                            {"must_always", b.must_always.size()},
                            {"must_not", b.must_not.size()},
                            {"problem", problem ? json(*problem) : json(nullptr)}}},
                          {"name", a->name()},
                          {"permissions",
                           {{"allowed_channels", p.allowed_channels},
                            {"can_create_agents", p.can_create_agents},
                            {"can_modify_own_skills", p.can_modify_own_skills},
                            {"can_modify_own_soul", p.can_modify_own_soul},
                            {"can_schedule_tasks", p.can_schedule_tasks},
                            {"can_send_cross_agent", p.can_send_cross_agent}}},
                          {"role", core::as_str(c.agent.role)},
                          {"sandbox", {{"network_access", c.container.network_access}, {"sandbox_enabled", c.container.sandbox_enabled}}},
                          {"status", core::as_str(c.agent.status)}});
    }
    // The flags only tell whether a part is present: a null redaction manager reads as not
    // running, and a null user database as users not enabled.
    return Reply::ok(json{{"agents", std::move(agents)},
                          {"gateway",
                           {{"redaction_running", call.records.get<RedactionDeps>().manager != nullptr},
                            {"static_token", call.app.auth.has_static_token()},
                            {"users_enabled", call.app.user_db != nullptr}}}});
}

// A line of security_audit.jsonl as the page shows it; details keep no secret.
std::optional<json> security_record(std::string_view line) {
    // Parsing runs with exceptions off, so a broken line yields a discarded value. That is no
    // object, and it is dropped the same way as a valid line holding a number or an array.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    // Masks the record in place before it leaves this function, which audit_log hands to the pager
    // as its converter. A new way of showing these records needs the same step.
    handlers::mask_secrets(j);
    return j;
}

// Reads the page bounds first and opens the log only when they are valid.
Reply audit_log(MethodCall& call) {
    auto page = handlers::read_page(call.params.json(), 50);
    if (!page) return Reply::error(std::move(page.error()));
    const auto dir = call.home;
    handlers::ReverseLog log({dir / security::SECURITY_AUDIT_FILE});
    auto got = handlers::read_line_page(log, *page, security_record);
    // The limit and offset answered are the ones read_page settled on, so a caller that sent none
    // still learns which were used.
    return Reply::ok(json{{"events", std::move(got.entries)}, {"limit", page->limit}, {"more", got.more}, {"offset", page->offset}});
}

// Both rows need an admin and run as blocking handlers, since one scans the agents and the other
// reads a log file. Keep them in name order.
constexpr MethodDef ROWS[] = {
    {"security.audit_log", Gate::admin(), Receives::Params, blocking(audit_log)},
    {"security.status", Gate::admin(), Receives::Nothing, blocking(status)},
};

}  // namespace security_family

std::span<const MethodDef> security_methods() { return rows_of<security_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
