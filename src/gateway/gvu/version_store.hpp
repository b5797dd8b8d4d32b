// The soul evolution loop's memory in <home>/evolution.db: every applied SOUL.md version with its
// observation window and the text that undoes it, the deferred retries a run left behind, and a
// log of every run. A store and its copies share one connection, opened on first use and kept:
// opening a WAL file and checkpointing it when the last connection closes cost far more than the
// rows themselves. Separate stores (gateway, dashboard, command line) work on one file side by
// side, each with its own connection. Rollback texts are sealed at rest when the home key file
// gives a key.
#pragma once

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "gateway/gvu/vocabulary.hpp"
#include "security/crypto_engine.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::gvu {

struct VersionMetrics {
    double positive_feedback_ratio = 0.0;
    double avg_prediction_error = 0.0;
    double user_correction_rate = 0.0;
    std::uint32_t contract_violations = 0;
    std::uint32_t conversations_count = 0;

    friend bool operator==(const VersionMetrics&, const VersionMetrics&) = default;
};

// Compact, keys in field order, shortest round-trip floats, a non-finite float as null.
std::string to_json(const VersionMetrics& metrics);
// All five keys required (missing, repeated or mistyped fails); unknown keys ignored.
std::expected<VersionMetrics, std::string> read_version_metrics(std::string_view text);

enum class VersionStatus : std::uint8_t { Observing, Confirmed, RolledBack };
// The stored text: "observing", "confirmed", "rolled_back".
std::string_view to_string(VersionStatus status);
// "confirmed" and "rolled_back" exactly; anything else reads as Observing.
VersionStatus version_status_from_str(std::string_view text);
// "Observing", "Confirmed", "RolledBack", as the dashboard shows them.
std::string_view display_name(VersionStatus status);

struct SoulVersion {
    std::string version_id;
    std::string agent_id;
    std::string soul_hash;     // lowercase hex SHA-256 of the new SOUL.md
    std::string soul_summary;  // its first 200 characters
    core::Timestamp applied_at{};
    core::Timestamp observation_end{};
    VersionStatus status = VersionStatus::Observing;
    VersionMetrics pre_metrics;
    std::optional<VersionMetrics> post_metrics;
    std::string proposal_id;
    std::string rollback_diff;  // the complete previous SOUL.md
    // Set when the stored rollback text is sealed and this store could not open it (no key, or
    // another key): rollback_diff then holds the sealed form, which must never become SOUL.md.
    std::optional<std::string> rollback_unreadable;
};

struct ExperimentLogEntry {
    std::string id;
    std::string agent_id;
    core::Timestamp timestamp{};
    std::uint32_t generations_used = 0;
    std::uint32_t generations_budget = 0;
    double duration_secs = 0.0;
    std::string outcome;  // "applied", "skipped", "timed_out", "abandoned", "deferred", "interrupted", "judge_unavailable"
    std::string description;

    static ExperimentLogEntry create(std::string agent_id, std::uint32_t generations_used, std::uint32_t generations_budget,
                                     std::chrono::nanoseconds duration, std::string outcome, std::string description);
};

// The JSON array form of the deferred-retry column.
std::string gradients_to_json(const std::vector<TextGradient>& gradients);
std::expected<std::vector<TextGradient>, std::string> read_gradients(std::string_view text);

class VersionStore {
public:
    // Without a key; the first store of the process built this way warns that rollback texts
    // are kept in plain text.
    static VersionStore create(std::filesystem::path db_path);
    // Creates the tables (a failure is only logged) and keeps an engine when a key is given.
    static VersionStore with_crypto(std::filesystem::path db_path, const std::optional<security::Key>& key);

    const std::filesystem::path& db_path() const { return db_path_; }
    bool has_crypto() const { return crypto_.has_value(); }

    // The shared connection, held by one thread at a time; the holder may call the store again.
    class Lease {
    public:
        core::Db& operator*() const { return *db_; }
        core::Db* operator->() const { return db_; }

    private:
        friend class VersionStore;
        Lease(std::unique_lock<std::recursive_mutex> lock, core::Db& db) : lock_(std::move(lock)), db_(&db) {}
        std::unique_lock<std::recursive_mutex> lock_;
        core::Db* db_;
    };
    // Opens the file and creates the tables when no connection is open yet; a failed open is
    // tried again by the next call.
    core::SqliteResult<Lease> connect() const;
    // One durable commit for everything `body` writes through this store on this thread; other
    // threads using the store wait until it ends. Inside an open transaction `body` joins it.
    // An error when the transaction could not begin (nothing ran) or commit (nothing was kept).
    std::expected<void, std::string> in_transaction(const std::function<void()>& body) const;

    std::expected<void, std::string> record_version(const SoulVersion& version) const;
    std::expected<void, std::string> mark_confirmed(std::string_view version_id, const VersionMetrics& post) const;
    std::expected<void, std::string> mark_rolled_back(std::string_view version_id, std::string_view reason) const;

    // The updates by which only one of two sweeps acts on an expired observation: each takes
    // effect only while the version is still observing and its window ended before `now`, and
    // says whether it did.
    std::expected<bool, std::string> confirm_if_expired(std::string_view version_id, const VersionMetrics& post,
                                                        core::Timestamp now) const;
    // Moves the window's end. With Sync::Relaxed the commit does not wait for the disk.
    enum class Sync { Full, Relaxed };
    std::expected<bool, std::string> move_expired_window(std::string_view version_id, core::Timestamp end, core::Timestamp now,
                                                         Sync sync = Sync::Full) const;
    // Puts the window's end back unless it has changed since it was set to `moved_to`.
    void restore_window(std::string_view version_id, core::Timestamp end, std::string_view moved_to) const;

    std::optional<SoulVersion> get_observing_version(std::string_view agent_id) const;
    // Observing versions whose window ended strictly before now.
    std::vector<SoulVersion> get_expired_observations() const { return get_expired_observations_at(core::now_utc()); }
    std::vector<SoulVersion> get_expired_observations_at(core::Timestamp now) const;
    std::vector<SoulVersion> get_history(std::string_view agent_id, std::uint32_t limit) const;

    // The new row's id.
    std::expected<std::string, std::string> store_deferred(std::string_view agent_id, const std::vector<TextGradient>& gradients,
                                                           double retry_after_hours, std::uint32_t retry_count) const;
    // Pending retries due by now, oldest first.
    std::vector<DeferredGvu> get_pending_deferred(std::string_view agent_id) const {
        return get_pending_deferred_at(agent_id, core::now_utc());
    }
    std::vector<DeferredGvu> get_pending_deferred_at(std::string_view agent_id, core::Timestamp now) const;
    // Every agent's retries due at `now`, one agent's after another, each agent's oldest first.
    std::vector<DeferredGvu> get_all_pending_deferred_at(core::Timestamp now) const;
    std::expected<void, std::string> mark_deferred_completed(std::string_view id) const;

    // Never fails: a failure is logged.
    void record_experiment(const ExperimentLogEntry& entry) const;

    // The sealed form when an engine is set; the plain text without one or when sealing fails.
    std::string encrypt_rollback(std::string_view text) const;
    // The plain text. A stored text that looks sealed (padded Base64 of at least 28 bytes) and
    // cannot be opened is an error rather than handed back as if it were the old SOUL.md; any
    // other text that does not open is an older plain row and comes back unchanged.
    std::expected<std::string, std::string> decrypt_rollback(std::string_view stored) const;

private:
    struct Shared {
        std::recursive_mutex mu;
        std::optional<core::Db> db;
        bool in_transaction = false;
    };

    VersionStore(std::filesystem::path db_path, std::optional<security::CryptoEngine> crypto)
        : db_path_(std::move(db_path)), crypto_(std::move(crypto)), shared_(std::make_shared<Shared>()) {}

    std::filesystem::path db_path_;
    std::optional<security::CryptoEngine> crypto_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellomar::gateway::gvu
