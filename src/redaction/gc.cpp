/*
 * Runs the vault's periodic marking and purging and audits the result of each pass. run_gc keeps
 * one deadline per kind of pass, sleeps until the earlier one and runs the due pass on the
 * blocking pool, so the two kinds never overlap within one task.
 */
#include "redaction/gc.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "redaction/audit.hpp"
#include "redaction/vault/store.hpp"

#include <algorithm>
#include <stop_token>

namespace vellomar::redaction {

namespace {

constexpr std::string_view GC_TARGET = "vellomar_redaction::gc";

}  // namespace

GcSettings GcSettings::for_gateway(const redaction::RedactionConfig& config) {
    GcSettings s;
    s.purge_after_days = config.purge_after_expire_days;
    return s;
}

void mark_pass(vault::VaultStore& vault, redaction::AuditSink& audit) {
    auto marked = vault.mark_expired();
    if (!marked)
        log::emit(log::Level::Error, GC_TARGET, "vault.mark_expired failed", {{"error", marked.error().to_string()}});
    // Emitted after a failure as well, with value_or supplying the zero, so a failed pass still
    // leaves an audit event.
    audit.emit(redaction::VaultGc{.expired_marked = marked.value_or(0), .purged = 0});
}

void purge_pass(vault::VaultStore& vault, redaction::AuditSink& audit, std::uint32_t purge_after_days) {
    auto purged = vault.purge_expired(purge_after_days);
    if (!purged)
        log::emit(log::Level::Error, GC_TARGET, "vault.purge_expired failed", {{"error", purged.error().to_string()}});
    audit.emit(redaction::VaultGc{.expired_marked = 0, .purged = purged.value_or(0)});
}

core::asio::awaitable<void> run_gc(std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<redaction::AuditSink> audit,
                                   GcSettings settings, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    const auto mark_every = std::chrono::duration_cast<clock::duration>(settings.mark_interval);
    const auto purge_every = std::chrono::duration_cast<clock::duration>(settings.purge_interval);
    const auto start = clock::now();
    // Both periods must be above zero, or a deadline would never advance.
    auto next_mark = start + mark_every;
    auto next_purge = start + purge_every;
    for (;;) {
        const auto next = std::min(next_mark, next_purge);
        if (const auto now = clock::now(); next > now) co_await core::sleep_for(next - now, stop);
        // Tested between the sleep and the pass, so a stop requested during the sleep starts no
        // further work.
        if (stop.stop_requested()) break;
        // The tick due first goes first; a late loop catches up one pass per missed tick.
        if (next_mark <= next_purge) {
            // The lambda may capture by reference because the suspended coroutine's frame holds
            // the shared pointers and settings while the pass runs.
            co_await core::on_blocking_pool([&] { mark_pass(*vault, *audit); });
            // Counted from the old deadline, not from now, so pass durations cause no drift. With
            // periods of 6 and 24 hours, marks fall due at 6, 12, 18 and 24 hours, and at 24 the
            // mark precedes the purge.
            next_mark += mark_every;
        } else {
            co_await core::on_blocking_pool([&] { purge_pass(*vault, *audit, settings.purge_after_days); });
            next_purge += purge_every;
        }
    }
    log::info(GC_TARGET, "GC task received cancel signal, exiting");
}

}  // namespace vellomar::redaction
