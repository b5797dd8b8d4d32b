#include "redaction/audit.hpp"

#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vellomar::redaction::audit {

namespace {

constexpr std::string_view AUDIT_TARGET = "vellomar_redaction::audit";

// Sorted keys at every depth: nlohmann::json keeps objects in a std::map.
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

std::string to_record(const AuditEvent& event) {
    auto record = std::visit([](const auto& e) { return fields_of(e); }, event);
    record["ts"] = core::to_rfc3339(core::now_utc());
    return record.dump();
}

void JsonlAuditSink::emit(AuditEvent event) {
    const std::string text = to_record(event);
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

}  // namespace vellomar::redaction::audit
