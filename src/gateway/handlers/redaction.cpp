// The redaction pipeline's state: vault statistics, the policy in force, the force-override, and
// a page of its audit trail (which names tokens, never the values they stand for).
#include "core/config_file.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "redaction/dashboard.hpp"
#include "redaction/manager.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace redaction_family {

using json = nlohmann::json;
namespace rd = ::vellomar::redaction;

// Without a manager the pages still say whether config.toml asks for redaction.
json not_running(const std::filesystem::path& home) {
    // Falls back to false when the config yields no value for the key. The file is read on each
    // call, so an edit to it shows at the next request.
    const bool asked = core::config_bool(core::read_config_file(home), "redaction", "enabled").value_or(false);
    return json{{"config_enabled", asked}, {"running", false}};
}

// Turns a result that may have failed into a reply. `R` must convert to a JSON object, since
// setting "running" by key throws on an array or a scalar.
template <class R>
Reply answer(std::expected<R, ::vellomar::redaction::RedactionError> r) {
    if (!r) return Reply::error(r.error().to_string());
    json out = *r;
    out["running"] = true;
    return Reply::ok(std::move(out));
}

Reply stats(MethodCall& call) {
    // Copies the shared_ptr, so the manager stays alive for the whole call.
    auto m = call.records.get<RedactionDeps>().manager;
    if (!m) return Reply::ok(not_running(call.home));
    return answer(rd::handle_stats(*m));
}

Reply policy_status(MethodCall& call) {
    auto m = call.records.get<RedactionDeps>().manager;
    if (!m) return Reply::ok(not_running(call.home));
    // This call returns its value directly rather than an expected, so it cannot go through
    // answer() and sets "running" itself.
    json out = rd::handle_policy_status(*m);
    out["running"] = true;
    return Reply::ok(std::move(out));
}

Reply override_status(MethodCall& call) {
    auto m = call.records.get<RedactionDeps>().manager;
    if (!m) {
        auto out = not_running(call.home);
        // Keeps "active" in the answer without a manager, since no override can be in force then.
        out["active"] = false;
        return Reply::ok(std::move(out));
    }
    return answer(rd::handle_override_status(*m));
}

// Works without a manager too, reading the default path under the home directory, so entries from
// an earlier run can still be paged through.
Reply recent_audit(MethodCall& call) {
    auto page = handlers::read_page(call.params.json(), rd::DEFAULT_AUDIT_LIMIT);
    if (!page) return Reply::error(std::move(page.error()));
    std::filesystem::path current = call.home / "redaction" / "audit.jsonl";
    if (auto m = call.records.get<RedactionDeps>().manager) {
        // A manager with no audit path gets an empty page. Going on to the default path would show
        // entries this manager did not write.
        if (!m->paths().audit_log) return Reply::ok(json{{"entries", json::array()}, {"limit", page->limit}, {"more", false}, {"offset", page->offset}});
        current = *m->paths().audit_log;
    }
    // The older file has the same name plus a suffix: audit.jsonl and audit.jsonl.1. They are
    // handed to the reader oldest first.
    auto rotated = current;
    rotated += ".1";
    handlers::ReverseLog log({rotated, current});
    auto got = handlers::read_line_page(log, *page, [](std::string_view line) -> std::optional<json> {
        // With exceptions turned off, a broken or half-written line parses to a discarded value.
        // That is not an object, so the line yields no entry instead of failing the page.
        auto j = json::parse(line, nullptr, false);
        // A record names the token that replaced a value, never the value: nothing to mask.
        if (!j.is_object()) return std::nullopt;
        return j;
    });
    return Reply::ok(json{{"entries", std::move(got.entries)}, {"limit", page->limit}, {"more", got.more}, {"offset", page->offset}});
}

// None of the rows is audited, as they only read. All go to the blocking pool because they may
// touch files.
constexpr MethodDef ROWS[] = {
    {"redaction.override_status", Gate::manager(), Receives::Nothing, blocking(override_status)},
    {"redaction.policy_status", Gate::manager(), Receives::Nothing, blocking(policy_status)},
    {"redaction.recent_audit", Gate::manager(), Receives::Params, blocking(recent_audit)},
    {"redaction.stats", Gate::manager(), Receives::Nothing, blocking(stats)},
};

}  // namespace redaction_family

std::span<const MethodDef> redaction_methods() { return rows_of<redaction_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
