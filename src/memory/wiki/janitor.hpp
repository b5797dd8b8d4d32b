// The daily wiki janitor: for one agent's wiki it tags pages that keep misleading replies for
// review, moves quiet quarantined pages to _archive/, and brings page front matter in step with
// the trust store; once per run the trust store's retention tables are pruned.
#pragma once

#include "core/time.hpp"
#include "core/tree.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {

struct JanitorConfig {
    std::int64_t auto_correct_threshold = 3;       // [1, 10000]
    std::int64_t auto_correct_window_days = 30;    // [1, 3650]
    std::int64_t archive_age_days = 30;            // [1, 3650]
    std::int64_t re_correct_cooldown_hours = 24;   // [1, 8760]
    std::int64_t keep_history_days = 90;           // [1, 3650]
    std::int64_t max_prune_rows_per_pass = 50000;  // [100, 1000000]

    // [wiki.trust_feedback.janitor] of the parsed config.toml: integers clamped to their range,
    // any other type ignored. Never fails.
    static JanitorConfig from_toml(const core::tree::Node& root);
};

struct JanitorReport {
    std::vector<std::string> corrected;
    std::vector<std::string> archived;
    std::uint64_t snapshots = 0;
    std::uint64_t errors = 0;  // passes that failed as a whole
};

class WikiJanitor {
public:
    using Clock = std::function<core::Timestamp()>;

    WikiJanitor(std::shared_ptr<WikiTrustStore> store, JanitorConfig config, Clock clock = {});

    // The three passes over one agent's wiki; a failed pass is logged and counted, never fatal.
    JanitorReport run_once(const std::filesystem::path& wiki_dir, const std::string& agent_id) const;
    Result<std::vector<std::string>> auto_correct_pass(const WikiStore& wiki, const std::string& agent_id) const;
    Result<std::vector<std::string>> archive_pass(const WikiStore& wiki, const std::string& agent_id) const;
    Result<std::uint64_t> snapshot_sync_pass(const WikiStore& wiki, const std::string& agent_id) const;
    Result<PruneCounts> run_global_retention() const;

    // The review note appended to a tagged page's body.
    static std::string review_note(core::Timestamp now, std::int64_t window_days, std::uint32_t neg_count);

private:
    std::shared_ptr<WikiTrustStore> store_;
    JanitorConfig config_;
    Clock clock_;
};

}  // namespace vellomar::memory::wiki
