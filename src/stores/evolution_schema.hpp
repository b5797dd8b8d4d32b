// The one record of the evolution audit trail: what the self-evolution machinery did to an agent
// (skills switched on and off, skill scans, soul-evolution generations, graduated skills, and a
// reserved vocabulary for suppressed signals, governance and durability). One JSON object per
// line of the daily audit files; read back by the audit index and the skill quality scorer.
#pragma once

#include "core/agent_config/evolution_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::stores::evolution {

enum class AuditEventType {
    SkillActivate,
    SkillDeactivate,
    SecurityScan,
    GvuGeneration,
    SignalSuppressed,
    SkillGraduate,
    GovernanceViolation,
    GovernanceApprovalRequested,
    GovernanceApprovalDecided,
    GovernancePolicyChanged,
    GovernanceQuotaReset,
    DurabilityRetryAttempt,
    DurabilityRetryExhausted,
    DurabilityCircuitOpened,
    DurabilityCircuitRecovered,
    DurabilityCheckpointSaved,
    DurabilityDlqReplayed,
};

enum class Outcome {
    Success,
    Failure,
    Suppressed,
    Blocked,
    Warned,
    Throttled,
    Pending,
    Approved,
    Rejected,
    Triggered,
    Recovered,
};

// The snake_case names, as in the JSON form and in displays.
std::string_view as_str(AuditEventType t);
std::string_view as_str(Outcome o);
std::optional<AuditEventType> parse_event_type(std::string_view name);
std::optional<Outcome> parse_outcome(std::string_view name);

struct AuditEvent {
    std::string timestamp;  // RFC 3339
    AuditEventType event_type = AuditEventType::SkillActivate;
    std::string agent_id;
    std::optional<std::string> skill_id;
    std::optional<std::int64_t> generation;
    Outcome outcome = Outcome::Success;
    std::optional<std::string> trigger_signal;
    // Compact JSON text of any JSON value; an empty object unless the producer sets one.
    std::string metadata_json = "{}";

    // Stamped with the current UTC time ("+00:00", 0/3/6/9 fraction digits).
    static AuditEvent now(AuditEventType type, std::string agent_id, Outcome outcome);
    AuditEvent&& with_skill_id(std::string skill_id) &&;
    AuditEvent&& with_trigger_signal(std::string signal) &&;
    // Sets the metadata from a JSON value (objects written with sorted keys).
    void set_metadata(const nlohmann::json& metadata);
};

// The first failure as a message ("agent_id must not be empty", ...), or nothing.
std::optional<std::string> validate(const AuditEvent& event);

// One compact JSON object with the eight keys in declaration order; absent values are null.
// Throws nothing: text that is not UTF-8 gives the serialiser's error.
std::expected<std::string, std::string> to_json_line(const AuditEvent& event);

// Reads one line: timestamp, event_type, agent_id, outcome and metadata are required; skill_id,
// generation and trigger_signal may be missing or null; unknown keys are ignored; a key given
// twice and a name outside the tables are errors.
std::expected<AuditEvent, std::string> parse_line(std::string_view line);

// Checks the stagnation-detection settings before the dashboard stores them: a window or a
// threshold of 0 is refused with one message; nothing else is examined.
std::optional<std::string> validate_stagnation_detection(const core::StagnationDetectionConfig& config);

}  // namespace vellomar::stores::evolution
