#include "redaction/audit.hpp"

#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vellomar::redaction {

namespace {

constexpr std::string_view AUDIT_TARGET = "vellomar_redaction::audit";

nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Sorted keys at every depth: nlohmann::json keeps objects in a std::map.
nlohmann::json fields_of(const Redact& e) {
    return {{"event", "redact"},         {"agent_id", e.agent_id},
            {"session_id", optional_text(e.session_id)}, {"source_category", e.source_category},
            {"source_detail", optional_text(e.source_detail)}, {"rule_id", e.rule_id},
            {"category", e.category},    {"token", e.token}};
}
nlohmann::json fields_of(const RestoreOk& e) {
    return {{"event", "restore_ok"}, {"agent_id", e.agent_id}, {"caller", e.caller}, {"target", e.target}, {"token", e.token}};
}
nlohmann::json fields_of(const RestoreDenied& e) {
    return {{"event", "restore_denied"}, {"agent_id", e.agent_id}, {"caller", e.caller},
            {"target", e.target},        {"token", e.token},       {"required_scope", e.required_scope}};
}
nlohmann::json fields_of(const RestoreMiss& e) {
    return {{"event", "restore_miss"}, {"agent_id", e.agent_id}, {"caller", e.caller}, {"target", e.target}, {"token", e.token}};
}
nlohmann::json fields_of(const EgressDeny& e) {
    return {{"event", "egress_deny"}, {"agent_id", e.agent_id}, {"tool", e.tool}, {"reason", e.reason}, {"tokens_seen", e.tokens_seen}};
}
nlohmann::json fields_of(const EgressAllow& e) {
    return {{"event", "egress_allow"}, {"agent_id", e.agent_id}, {"tool", e.tool}, {"tokens_restored", e.tokens_restored}};
}
nlohmann::json fields_of(const VaultGc& e) {
    return {{"event", "vault_gc"}, {"expired_marked", e.expired_marked}, {"purged", e.purged}};
}
nlohmann::json fields_of(const ForceOnOverride& e) {
    return {{"event", "force_on_override"}, {"operator", e.operator_name}, {"channel", e.channel}, {"severity", e.severity}};
}

// "audit.jsonl" rotates to "audit.jsonl.1"; a name without an extension takes ".jsonl.1".
std::filesystem::path rotated_path(const std::filesystem::path& path, unsigned n) {
    auto ext = path.extension().string();
    auto rotated = path;
    rotated.replace_extension((ext.empty() ? std::string(".jsonl") : ext) + "." + std::to_string(n));
    return rotated;
}

}  // namespace

std::expected<std::string, std::string> to_record(const AuditEvent& event) {
    auto record = std::visit([](const auto& e) { return fields_of(e); }, event);
    record["ts"] = core::to_rfc3339(core::now_utc());
    try {
        return record.dump();
    } catch (const nlohmann::json::exception& e) {
        // Text that is not UTF-8 (a tool name from outside) cannot be a JSON string.
        return std::unexpected(std::string(e.what()));
    }
}

void JsonlAuditSink::emit(AuditEvent event) {
    auto record = to_record(event);
    if (!record) {
        log::emit(log::Level::Error, AUDIT_TARGET, "failed to serialise audit event", {{"error", record.error()}});
        return;
    }
    const std::string& text = *record;
    log::emit(log::Level::Info, AUDIT_TARGET, "redaction audit event", {{"record", text}});

    // Lines of this process reach the file in call order; other processes appending to it are
    // kept whole by the append itself.
    std::lock_guard guard(lock_);
    // The directory also holds the vault and its keys: owner only. An audit line must survive a
    // crash, so it is synced.
    const core::AppendOptions options{
        .sync = true,
        .mode = 0600,
        .parent_mode = 0700,
        .rotation = {.max_bytes = max_bytes_, .when = core::Rotation::When::Reached, .keep = 1, .name = rotated_path},
    };
    if (auto r = core::append_line(path_, text, options); !r) {
        log::emit(log::Level::Error, AUDIT_TARGET, "failed to write audit line", {{"error", r.error().to_string()}});
    }
}

}  // namespace vellomar::redaction
