// The trust of agent wiki pages for the dashboard: the pages at or below a trust, one page's
// trust changes, and the administrator's override (with lock and do-not-inject). The store may
// be absent; the reads then say so in their answer and the override fails.
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/knowledge.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vellomar::gateway::handlers::wiki_trust {

struct AuditParams {
    std::string agent_id;
    std::optional<double> max_trust;
    std::uint64_t limit = 20;
};

struct HistoryParams {
    std::string agent_id;
    std::string page_path;
    std::uint64_t limit = 50;
};

struct OverrideParams {
    std::string agent_id;
    std::string page_path;
    std::optional<double> trust;
    std::optional<bool> lock;
    std::optional<bool> do_not_inject;
    std::optional<std::string> reason;
};

// A reason counts only as a JSON string; an empty one is still a reason.
struct ReasonText {
    using value_type = std::optional<std::string>;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, std::optional<std::string>& out, const core::record::KeyPath&) {
        if (n.kind == core::tree::Node::Kind::String) out = n.text;
        return {};
    }
    static void write(core::record::Writer& w, std::string& out, const std::optional<std::string>& v) {
        core::record::write_text(w, out, v.value_or(""));
    }
};

}  // namespace vellomar::gateway::handlers::wiki_trust

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki_trust::AuditParams> {
    using P = gateway::handlers::wiki_trust::AuditParams;
    static constexpr std::string_view name = "AuditParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::Number, &P::max_trust>("max_trust"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki_trust::HistoryParams> {
    using P = gateway::handlers::wiki_trust::HistoryParams;
    static constexpr std::string_view name = "HistoryParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::page_path>("page_path"),
                                           opt<gateway::handlers::param::Count, &P::limit>("limit")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki_trust::OverrideParams> {
    using P = gateway::handlers::wiki_trust::OverrideParams;
    static constexpr std::string_view name = "OverrideParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id"),
                                           opt<gateway::handlers::param::Text, &P::page_path>("page_path"),
                                           opt<gateway::handlers::Number, &P::trust>("trust"),
                                           opt<gateway::handlers::Flag, &P::lock>("lock"),
                                           opt<gateway::handlers::Flag, &P::do_not_inject>("do_not_inject"),
                                           opt<gateway::handlers::wiki_trust::ReasonText, &P::reason>("reason")};
};

namespace vellomar::gateway::handlers {

namespace wiki_trust {

using nlohmann::json;
using handlers::widened;
namespace mw = memory::wiki;

constexpr std::string_view TRUST_TARGET = "vellomar_gateway::handlers::wiki_trust";
constexpr std::uint64_t LIMIT_CAP = 500;
constexpr std::size_t REASON_CHARS = 512;

json optional_time(const std::optional<core::Timestamp>& t) { return t ? json(core::to_rfc3339(*t)) : json(nullptr); }

json snapshot_json(const mw::WikiTrustSnapshot& s) {
    return json{{"agent_id", s.agent_id},
                {"citation_count", s.citation_count},
                {"do_not_inject", s.do_not_inject},
                {"error_signal_count", s.error_signal_count},
                {"last_signal_at", optional_time(s.last_signal_at)},
                {"last_verified", optional_time(s.last_verified)},
                {"locked", s.locked},
                {"page_path", s.page_path},
                {"success_signal_count", s.success_signal_count},
                {"trust", widened(s.trust)},
                {"updated_at", core::to_rfc3339(s.updated_at)}};
}

json history_json(const mw::WikiTrustHistoryEntry& h) {
    return json{{"applied_delta", widened(h.applied_delta)},
                {"composite_error", h.composite_error ? widened(*h.composite_error) : json(nullptr)},
                {"conversation_id", h.conversation_id ? json(*h.conversation_id) : json(nullptr)},
                {"new_trust", widened(h.new_trust)},
                {"old_trust", widened(h.old_trust)},
                {"signal_kind", h.signal_kind},
                {"trigger", h.trigger},
                {"ts", core::to_rfc3339(h.ts)}};
}

// The first `n` characters of UTF-8 text (invalid bytes count one each).
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) (void)core::utf8::next(text, at);
    return text.substr(0, at);
}

Reply audit(MethodCall& call) {
    auto p = call.params.read<AuditParams>();
    if (!p) return std::move(p.error());
    if (p->agent_id.empty()) return Reply::error(missing_param("agent_id"));
    if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    auto store = trust_of(call);
    if (!store)
        return Reply::ok(json{{"available", false},
                              {"note", "Trust store not initialized — wiki trust feedback disabled"},
                              {"rows", json::array()}});
    const auto max_trust = static_cast<float>(p->max_trust.value_or(0.3));
    auto rows = store->list_low_trust(p->agent_id, static_cast<std::size_t>(std::min(p->limit, LIMIT_CAP)), max_trust);
    if (!rows) return Reply::error(fmt::format("trust audit failed: {}", rows.error().to_string()));
    json out = json::array();
    for (const auto& s : *rows) out.push_back(snapshot_json(s));
    return Reply::ok(json{{"available", true}, {"rows", std::move(out)}});
}

Reply history(MethodCall& call) {
    auto p = call.params.read<HistoryParams>();
    if (!p) return std::move(p.error());
    if (p->agent_id.empty() || p->page_path.empty()) return Reply::error("Missing 'agent_id' or 'page_path' parameter");
    if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    if (!mw::is_safe_wiki_page_path(p->page_path)) return Reply::error("Invalid page_path");
    auto store = trust_of(call);
    if (!store) return Reply::ok(json{{"available", false}, {"rows", json::array()}});
    auto rows = store->history(p->agent_id, p->page_path, static_cast<std::size_t>(std::min(p->limit, LIMIT_CAP)));
    if (!rows) return Reply::error(fmt::format("trust history failed: {}", rows.error().to_string()));
    json out = json::array();
    for (const auto& h : *rows) out.push_back(history_json(h));
    return Reply::ok(json{{"available", true}, {"rows", std::move(out)}});
}

Reply override_trust(MethodCall& call) {
    auto p = call.params.read<OverrideParams>();
    if (!p) return std::move(p.error());
    if (p->agent_id.empty() || p->page_path.empty() || !p->trust)
        return Reply::error("Missing 'agent_id', 'page_path', or 'trust' parameter");
    if (!is_valid_agent_id(p->agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    if (!mw::is_safe_wiki_page_path(p->page_path)) return Reply::error("Invalid page_path");
    const auto trust = static_cast<float>(*p->trust);
    if (!(trust >= 0.0F && trust <= 1.0F)) return Reply::error("trust must be in [0.0, 1.0]");
    auto store = trust_of(call);
    if (!store) return Reply::error("Trust store not initialized");
    const bool lock = p->lock.value_or(false);
    std::optional<std::string> reason;
    if (p->reason) reason = first_chars(*p->reason, REASON_CHARS);
    auto outcome = store->manual_set(p->page_path, p->agent_id, trust, lock, p->do_not_inject,
                                     reason ? std::optional<std::string_view>(*reason) : std::nullopt);
    if (!outcome) return Reply::error(fmt::format("trust override failed: {}", outcome.error().to_string()));
    // Who set a page's trust by hand must be traceable.
    log::info(TRUST_TARGET, "Wiki trust override by {}: agent={} page={} trust={:.3f} locked={}",
              call.user ? call.user->user_id : std::string("unknown"), p->agent_id, p->page_path, outcome->new_trust, lock);
    return Reply::ok(json{{"agent_id", p->agent_id},
                          {"applied_delta", widened(outcome->applied_delta)},
                          {"became_archived", outcome->became_archived},
                          {"became_recovered", outcome->became_recovered},
                          {"locked", outcome->locked},
                          {"new_trust", widened(outcome->new_trust)},
                          {"old_trust", widened(outcome->old_trust)},
                          {"page_path", p->page_path}});
}

constexpr MethodDef ROWS[] = {
    {"wiki.trust_audit", Gate::manager(), Receives::Params, blocking(audit)},
    {"wiki.trust_history", Gate::manager(), Receives::Params, blocking(history)},
    {"wiki.trust_override", Gate::admin(), Receives::Both, audited(blocking(override_trust))},
};

}  // namespace wiki_trust

std::span<const MethodDef> wiki_trust_methods() { return rows_of<wiki_trust::ROWS>(); }

}  // namespace vellomar::gateway::handlers
