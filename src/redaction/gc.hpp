// Vault garbage collection: a background task that marks expired mappings on one period and
// purges marked ones whose expiry lies a retention period back on a longer one, auditing every
// pass. The gateway runs one for the home's vault among the loops it waits for when it stops.
#pragma once

#include "redaction/config.hpp"
#include "redaction/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace vellomar::redaction {

struct GcSettings {
    std::chrono::nanoseconds mark_interval = std::chrono::hours(6);
    std::chrono::nanoseconds purge_interval = std::chrono::hours(24);
    std::uint32_t purge_after_days = redaction::DEFAULT_PURGE_AFTER_EXPIRE_DAYS;

    // The gateway's periods, and the retention the dashboard shows (purge_after_expire_days), so
    // what people are told is what the collector does.
    static GcSettings for_gateway(const redaction::RedactionConfig& config);
};

// One pass each, with its vault_gc audit line (zero counts when the vault fails, which is logged).
void mark_pass(vault::VaultStore& vault, redaction::AuditSink& audit);
void purge_pass(vault::VaultStore& vault, redaction::AuditSink& audit, std::uint32_t purge_after_days);

// The task: the first marking pass comes one mark_interval after the start, the first purge one
// purge_interval after it, and missed ticks are caught up one pass at a time. It ends when `stop`
// is requested, never in the middle of a pass, and logs its end.
boost::asio::awaitable<void> run_gc(std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<redaction::AuditSink> audit,
                                    GcSettings settings, std::stop_token stop);

}  // namespace vellomar::redaction
