/*
 * Decides what becomes of the redaction tokens in a tool call's JSON arguments. The well-formed
 * tokens are counted first: with none the call passes through, otherwise the tool's rule selects
 * denial, passthrough or restoring. Restoring works on a copy in which Substitution looks up each
 * token in the vault, and the caller's arguments are replaced only when every lookup gave an
 * original. A single unresolved token therefore refuses the whole call and leaves the arguments as
 * they came.
 */
#include "redaction/egress.hpp"

#include "redaction/audit.hpp"
#include "redaction/json_walk.hpp"
#include "redaction/vault/store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::redaction {

namespace {

// Gathers the outcome of one walk over many strings. The count and the flag add up across calls of
// apply, so each decision needs a fresh object, and the vault and the viewed ids must outlive it.
struct Substitution {
    vault::VaultStore& vault;
    std::string_view agent_id;
    std::optional<std::string_view> session_id;
    std::uint64_t restored = 0;
    bool unresolved = false;

    void apply(nlohmann::json& string_value) {
        const auto& text = string_value.get_ref<const std::string&>();
        if (text.find(redaction::PREFIX) == std::string::npos) return;
        std::string out;
        out.reserve(text.size());
        bool changed = false;
        redaction::scan_tokens(
            text, [&](std::string_view plain) { out.append(plain); },
            [&](std::string_view candidate, const std::optional<redaction::Token>& tok) {
                if (!tok) {
                    out.append(candidate);
                    return;
                }
                // No restore scope here: the tool's rule is the permission. No reveal is counted.
                auto entry = vault.lookup_mapping(tok->text(), agent_id, session_id);
                // A vault error, an unknown token and an entry without its original are treated
                // alike. The scan goes on, but the flag makes decide refuse the call.
                if (!entry || !*entry || !(*entry)->original) {
                    unresolved = true;
                    out.append(candidate);
                    return;
                }
                out.append(*(*entry)->original);
                ++restored;
                changed = true;
            });
        // Assigned only after the scan, because text refers to the string inside string_value and
        // an earlier write would destroy what is being read.
        if (changed) string_value = std::move(out);
    }
};

}  // namespace

std::vector<redaction::Token> collect_tokens(const nlohmann::json& value) {
    std::vector<redaction::Token> found;
    redaction::strings(value, [&](const nlohmann::json& s) {
        const auto& text = s.get_ref<const std::string&>();
        if (text.find(redaction::PREFIX) == std::string::npos) return;
        redaction::scan_tokens(
            text, [](std::string_view) {},
            [&](std::string_view, const std::optional<redaction::Token>& tok) {
                if (tok) found.push_back(*tok);
            });
    });
    return found;
}

// The returned pointer leads into rules_, so it is valid only as long as the evaluator. With keys
// "*", "db_*" and "db_read", the tool db_read gets its own rule, db_write gets "db_*" and mail
// gets "*".
const redaction::ToolEgressRule* EgressEvaluator::rule_for(std::string_view tool) const {
    const redaction::ToolEgressRule* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [key, rule] : rules_) {
        if (key == tool) return &rule;
        if (!key.ends_with('*')) continue;
        const std::string_view prefix = std::string_view(key).substr(0, key.size() - 1);
        // The null test lets a bare "*" match, since its prefix length 0 is not greater than the
        // initial best_len. Of two equal prefixes the earlier one stays.
        if (tool.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
            best = &rule;
            best_len = prefix.size();
        }
    }
    return best;
}

EgressDecision EgressEvaluator::decide(std::string_view tool, nlohmann::json& args, std::string_view agent_id,
                                       std::optional<std::string_view> session_id, vault::VaultStore& vault,
                                       redaction::AuditSink& audit) const {
    const auto seen = static_cast<std::uint64_t>(collect_tokens(args).size());
    if (seen == 0) return EgressDecision{.kind = EgressDecision::Kind::Passthrough};
    // The fixed audit_reason goes to the sink and the reason naming the tool goes back to the
    // caller, so every denial made through here is audited.
    const auto deny = [&](std::string audit_reason, std::string reason) {
        audit.emit(redaction::EgressDeny{std::string(agent_id), std::string(tool), std::move(audit_reason), seen});
        return EgressDecision{.kind = EgressDecision::Kind::Deny, .reason = std::move(reason), .tokens_seen = seen};
    };
    const auto* rule = rule_for(tool);
    if (rule == nullptr)
        return deny("tool not in egress whitelist", fmt::format("tool '{}' is not on the egress whitelist", tool));
    switch (rule->restore_args) {
        case redaction::EgressMode::Deny:
            return deny("tool egress rule is 'deny'", fmt::format("tool '{}' egress is 'deny'", tool));
        case redaction::EgressMode::Passthrough: return EgressDecision{.kind = EgressDecision::Kind::Passthrough};
        case redaction::EgressMode::Restore: break;
    }
    nlohmann::json copy = args;
    Substitution sub{vault, agent_id, session_id};
    redaction::strings(copy, [&](nlohmann::json& s) { sub.apply(s); });
    if (sub.unresolved)
        return deny("args contain hallucinated or expired tokens",
                    fmt::format("tool '{}' refused: args contain hallucinated or expired tokens", tool));
    // Allowed restores are audited only when the rule asks for it.
    if (rule->audit_reveal) audit.emit(redaction::EgressAllow{std::string(agent_id), std::string(tool), sub.restored});
    args = std::move(copy);
    return EgressDecision{.kind = EgressDecision::Kind::Restore, .restored = sub.restored};
}

}  // namespace vellomar::redaction
