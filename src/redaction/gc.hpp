// Vault garbage collection: a background task that marks expired mappings on one period and
// purges marked ones whose expiry lies a retention period back on a longer one, auditing every
// pass. The gateway starts one for the home's vault and keeps its handle while it runs.
#pragma once

#include "redaction/config.hpp"
#include "redaction/fwd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace boost::asio {
class io_context;
}

namespace vellomar::redaction::gc {

struct GcSettings {
    std::chrono::nanoseconds mark_interval = std::chrono::hours(6);
    std::chrono::nanoseconds purge_interval = std::chrono::hours(24);
    std::uint32_t purge_after_days = config::DEFAULT_PURGE_AFTER_EXPIRE_DAYS;

    // The gateway's periods, and the retention the dashboard shows (purge_after_expire_days), so
    // what people are told is what the collector does.
    static GcSettings for_gateway(const config::RedactionConfig& config);
};

// One pass each, with its vault_gc audit line (zero counts when the vault fails, which is logged).
void mark_pass(vault::VaultStore& vault, audit::AuditSink& audit);
void purge_pass(vault::VaultStore& vault, audit::AuditSink& audit, std::uint32_t purge_after_days);

// The running task. Dropping it (or cancel()) stops the task; it is never aborted mid-pass.
class GcTask {
public:
    struct State;
    explicit GcTask(std::shared_ptr<State> state);
    GcTask(GcTask&&) noexcept = default;
    GcTask& operator=(GcTask&&) noexcept = default;
    ~GcTask();

    void cancel();
    // True once the task has ended, waiting at most `timeout` for it.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<State> state_;
};

// The task's loop, for a caller that runs it among its own tasks and ends it through `stop`; it
// logs its end and returns once a pass under way is done.
boost::asio::awaitable<void> run_gc(std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<audit::AuditSink> audit,
                                    GcSettings settings, std::stop_token stop);

// Starts the task on the runtime; the first marking pass comes one mark_interval after the start,
// the first purge one purge_interval after it. Missed ticks are caught up one pass at a time.
GcTask spawn_gc(boost::asio::io_context& io, std::shared_ptr<vault::VaultStore> vault,
                std::shared_ptr<audit::AuditSink> audit, GcSettings settings);

}  // namespace vellomar::redaction::gc
