// The wiki trust store, <home>/wiki_trust.db: the learned trust of every page of every agent's
// wiki, its change history, the daily and per-conversation limits on trust signals, and a small
// key/value table for the maintenance loops. One process holds it (an exclusive lock file);
// the process-wide handle is what search, injection and the trust feedback read.
#pragma once

#include "core/error.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"
#include "core/tree.hpp"
#include "memory/wiki/feedback.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellomar::memory::wiki {

struct TrustStoreConfig {
    double per_conversation_cap = 0.1;
    double archive_threshold = 0.1;
    double recovery_threshold = 0.2;
    double default_trust = 0.5;
    std::int64_t daily_signal_limit = 10;
    double verified_fact_negative_resistance = 0.5;
    std::int64_t max_active_conversations = 1000;

    // [wiki.trust_feedback] of the parsed config.toml; never fails.
    static TrustStoreConfig from_toml(const core::tree::Node& root);
};

struct TrustUpdate {
    std::string page_path;
    std::string agent_id;
    float old_trust = 0.0F;
    float new_trust = 0.0F;
    float applied_delta = 0.0F;
    std::uint32_t citation_count = 0;
    std::uint32_t error_signal_count = 0;
    std::uint32_t success_signal_count = 0;
    bool locked = false;
    bool became_archived = false;
    bool became_recovered = false;
};

struct UpsertResult {
    enum class Kind : std::uint8_t { Applied, SkippedNeutral, SkippedLocked, DroppedConvCap, DroppedDailyLimit };
    Kind kind = Kind::SkippedNeutral;
    std::optional<TrustUpdate> update;  // Applied only
};

struct WikiTrustSnapshot {
    std::string page_path;
    std::string agent_id;
    float trust = 0.5F;
    std::uint32_t citation_count = 0;
    std::uint32_t error_signal_count = 0;
    std::uint32_t success_signal_count = 0;
    std::optional<core::Timestamp> last_signal_at;
    std::optional<core::Timestamp> last_verified;
    bool do_not_inject = false;
    bool locked = false;
    core::Timestamp updated_at{};
};

struct WikiTrustHistoryEntry {
    core::Timestamp ts{};
    float old_trust = 0.0F;
    float new_trust = 0.0F;
    float applied_delta = 0.0F;
    std::string trigger;
    std::optional<std::string> conversation_id;
    std::optional<double> composite_error;
    std::string signal_kind;
};

// One page's trust row as it travels between installations.
struct FederatedTrustUpdate {
    std::string page_path;
    std::string agent_id;
    float trust = 0.5F;
    bool do_not_inject = false;
    core::Timestamp updated_at{};
    std::optional<core::Timestamp> last_signal_at;  // carried for information; never read by the import
};

// Rows removed by one retention pass, per table.
struct PruneCounts {
    std::uint64_t history = 0;
    std::uint64_t rate = 0;
    std::uint64_t conv_cap = 0;
};

struct BootstrapCounts {
    std::uint64_t inserted = 0;
    std::uint64_t skipped = 0;  // a row for the page was there already
};

// A page path from a peer: 1 to 512 bytes ending in ".md", not absolute, no "..", no NUL and no
// percent-encoded dot or slash.
bool is_valid_federated_page_path(std::string_view page_path);

// RFC 3339 with any offset, else SQLite's "%Y-%m-%d %H:%M:%S" as UTC.
std::optional<core::Timestamp> parse_sqlite_dt(std::string_view text);

class WikiTrustStore : public core::SqliteStore {
public:
    using Clock = std::function<core::Timestamp()>;

    // Takes the lock file, opens the database (WAL, busy timeout, synchronous NORMAL) and brings
    // its schema up to date. A process keeps the one it writes through in a TrustStoreSlot.
    static Result<std::shared_ptr<WikiTrustStore>> open_with_config(const std::filesystem::path& db_path, TrustStoreConfig config,
                                                                    Clock clock = {});
    // A handle that only reads an existing database, without the writer's lock, for a second
    // process (the MCP trust tools) while the gateway holds the store.
    static Result<std::shared_ptr<WikiTrustStore>> open_reader(const std::filesystem::path& db_path);
    ~WikiTrustStore();

    const TrustStoreConfig& config() const { return config_; }

    Result<UpsertResult> upsert_signal(std::string_view page_path, std::string_view agent_id, TrustSignal signal,
                                       std::optional<std::string_view> cap_budget_id = std::nullopt,
                                       std::optional<double> composite_error = std::nullopt);
    Result<std::optional<std::string>> meta_get(std::string_view key);
    Result<void> meta_set(std::string_view key, std::string_view value);

    Result<std::vector<WikiTrustSnapshot>> list_low_trust(std::string_view agent_id, std::size_t limit, float max_trust);
    Result<std::unordered_map<std::string, WikiTrustSnapshot>> get_many(std::string_view agent_id, std::span<const std::string> page_paths);
    Result<std::vector<WikiTrustHistoryEntry>> history(std::string_view agent_id, std::string_view page_path, std::size_t limit);
    Result<TrustUpdate> manual_set(std::string_view page_path, std::string_view agent_id, float trust, bool locked,
                                   std::optional<bool> do_not_inject, std::optional<std::string_view> reason);

    // Maintenance. Ages are counted back from the store's clock.
    // Deletes history rows older than `keep_history_days`, rate rows older than seven days and
    // budgets of pages without a signal in seven days, oldest first, in batches of at most 1000
    // (the lock taken per batch), at most `max_rows` per table; nothing when max_rows <= 0.
    Result<PruneCounts> prune_retention(std::uint64_t keep_history_days, std::int64_t max_rows);
    // Quarantined, unlocked pages of the agent quiet for at least `archive_age_days`.
    Result<std::vector<std::string>> list_archive_candidates(std::string_view agent_id, std::uint64_t archive_age_days);
    // Pages with at least `threshold` negative signals in the window and no correction within the
    // cooldown, most negative first.
    Result<std::vector<std::pair<std::string, std::uint32_t>>> query_history_aggregate(std::string_view agent_id, std::uint64_t window_days,
                                                                                        std::uint32_t threshold, std::uint64_t cooldown_hours);
    // Notes that the page was tagged for correction: its correction time moves (a missing row is
    // created with the default trust) and a "corrected_tag" history row is appended.
    Result<void> record_correction_audit(std::string_view page_path, std::string_view agent_id, std::uint32_t neg_count);
    // Seeds rows from the trust written in the pages of <agents_dir>/*/wiki; existing rows stay.
    Result<BootstrapCounts> bootstrap_from_wiki(const std::filesystem::path& agents_dir);

    // Federation. Unlocked rows changed after `since` (whole seconds), oldest change first.
    Result<std::vector<FederatedTrustUpdate>> export_federated(core::Timestamp since);
    // Merges a peer's rows in one transaction (all or nothing); gives how many were written.
    Result<std::size_t> import_federated(std::span<const FederatedTrustUpdate> updates);

    WikiTrustStore(core::Db db, TrustStoreConfig config, int lock_fd, Clock clock);

private:
    std::string now_text() const;

    TrustStoreConfig config_;
    int lock_fd_;
    Clock clock_;
};

// Where a process keeps its trust store once it has opened it: the gateway's context and the MCP
// server's each own one and hand it to the parts that read or write trust. Empty before the
// opening, or for good when it failed. Any thread.
class TrustStoreSlot {
public:
    std::shared_ptr<WikiTrustStore> get() const;
    // The first successful open wins; later calls return the store held.
    Result<std::shared_ptr<WikiTrustStore>> open(const std::filesystem::path& db_path, TrustStoreConfig config = {});
    // Puts a store in (none empties the slot).
    void set(std::shared_ptr<WikiTrustStore> store);

private:
    mutable std::mutex mu_;
    std::shared_ptr<WikiTrustStore> store_;
};

}  // namespace vellomar::memory::wiki
