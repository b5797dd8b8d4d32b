#include "redaction/toggle.hpp"

#include "core/fs.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::redaction::toggle {

std::expected<void, RedactionError> ForceOverrideFlag::activate(std::string operator_name,
                                                                const std::vector<std::string>& channels,
                                                                const std::string& reason,
                                                                audit::AuditSink& sink) const {
    if (auto made = core::create_dirs(path_.parent_path(), 0700); !made)
        return std::unexpected(RedactionError::io(made.error().detail()));

    nlohmann::ordered_json record = {{"started_at", core::to_rfc3339(core::now_utc())},
                                     {"operator", operator_name},
                                     {"channels", channels},
                                     {"reason", reason}};
    std::string text;
    try {
        text = record.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(RedactionError::json(e.what()));
    }
    // Replaced through a temp file and a rename, so a dashboard reading the flag meanwhile never
    // sees half a record.
    if (auto written = core::atomic_write(path_, text); !written)
        return std::unexpected(RedactionError::io(written.error().detail()));

    for (const auto& channel : channels)
        sink.emit(audit::ForceOnOverride{.operator_name = operator_name, .channel = channel, .severity = "CRITICAL"});
    return {};
}

}  // namespace vellomar::redaction::toggle
