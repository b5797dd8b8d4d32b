// The dashboard's read-only views of redaction: vault statistics, the latest audit records, the
// policy in force and the force-override state. The administration methods call these and send
// the result (to_json) or the error's text.
#pragma once

#include "redaction/error.hpp"
#include "redaction/toggle.hpp"
#include "redaction/vault/store.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::redaction {
class RedactionManager;
}

namespace vellomar::redaction {

struct StatsResponse {
    vault::VaultStats vault;
    std::uint64_t rule_count = 0;
    bool config_enabled = false;
    std::int64_t vault_ttl_hours = 0;
};

struct RecentAuditResponse {
    std::vector<std::string> entries;  // audit lines that parse as JSON, newest first
};

struct PolicyStatusResponse {
    bool config_enabled = false;
    std::int64_t vault_ttl_hours = 0;
    std::uint32_t purge_after_expire_days = 0;
    std::uint64_t rule_count = 0;
    bool override_active = false;
};

struct OverrideStatusResponse {
    bool active = false;
    std::optional<std::string> banner;
    std::optional<redaction::ForceOverrideRecord> record;
};

// The limit the recent-audit method uses when the request names none.
inline constexpr std::uint64_t DEFAULT_AUDIT_LIMIT = 50;

std::expected<StatsResponse, RedactionError> handle_stats(redaction::RedactionManager& manager);
std::expected<RecentAuditResponse, RedactionError> handle_recent_audit(const redaction::RedactionManager& manager,
                                                                       std::uint64_t limit);
PolicyStatusResponse handle_policy_status(const redaction::RedactionManager& manager);
std::expected<OverrideStatusResponse, RedactionError> handle_override_status(const redaction::RedactionManager& manager);

// The wire forms: objects with their keys in ascending order.
void to_json(nlohmann::json& out, const StatsResponse& r);
void to_json(nlohmann::json& out, const RecentAuditResponse& r);
void to_json(nlohmann::json& out, const PolicyStatusResponse& r);
void to_json(nlohmann::json& out, const OverrideStatusResponse& r);

}  // namespace vellomar::redaction
