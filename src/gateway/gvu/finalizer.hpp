// Closes expired observation windows: measures an agent since its SOUL.md changed (prediction
// log and feedback log), asks the verdict rule, then confirms, rolls back or extends. The
// gateway sweeps every 30 minutes; `vellomar evolution finalize` runs one sweep on demand, in
// another process, so each version is claimed before anything acts on it.
#pragma once

#include "gateway/gvu/judgement.hpp"
#include "gateway/gvu/version_store.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::gvu {

struct Decision {
    enum class Kind { Confirmed, RolledBack, Extended, Failed };
    Kind kind = Kind::Confirmed;
    std::string text;    // RolledBack: the reason; Failed: the message
    double hours = 0.0;  // Extended
};

// feedback.jsonl read once: per agent id, each record's time and whether it was positive.
struct FeedbackSignals {
    std::map<std::string, std::vector<std::pair<core::Timestamp, bool>>, std::less<>> by_agent;

    // Unreadable or missing: no records at all.
    static FeedbackSignals read(const std::filesystem::path& path);
    // Positive records after `since` over all records after it; 0 when there are none.
    double positive_ratio(std::string_view agent_id, core::Timestamp since) const;
};

struct FinalizationDecision {
    Decision outcome;
    std::string agent_id;
    std::string version_id;
    VersionMetrics pre_metrics;
    VersionMetrics post_metrics;  // all zero when they could not be computed
};

using FinalizationReport = std::vector<FinalizationDecision>;

class ObservationFinalizer {
public:
    using Clock = std::function<core::Timestamp()>;

    // How long a sweep holds a version it claimed before another sweep may take it again, should
    // the first one die half-way.
    static constexpr std::chrono::minutes CLAIM_LEASE{15};

    ObservationFinalizer(VersionStore store, std::filesystem::path prediction_db, std::filesystem::path feedback,
                         std::filesystem::path agents_dir, Clock clock = core::now_utc);
    // As the gateway and the command line build it: <home>/evolution.db with the key,
    // prediction.db, feedback.jsonl and agents under the home.
    static ObservationFinalizer for_home(const std::filesystem::path& home, const std::optional<security::Key>& key,
                                         Clock clock = core::now_utc);

    // One sweep over the expired observations, of one agent when named (the others are left for
    // the next sweep). Versions another sweep holds are not in the report.
    FinalizationReport tick(std::optional<std::string_view> agent = std::nullopt) const;
    // The expired observations, filtered by agent, without touching anything.
    std::vector<SoulVersion> expired(std::optional<std::string_view> agent = std::nullopt) const;

    // None when another sweep claimed the version first.
    // `feedback` is the sweep's one reading of feedback.jsonl; without it the file is read here.
    std::optional<FinalizationDecision> finalize_one(const SoulVersion& version, const FeedbackSignals* feedback = nullptr) const;
    std::expected<VersionMetrics, std::string> compute_post_metrics(std::string_view agent_id, core::Timestamp since,
                                                                    const FeedbackSignals* feedback = nullptr) const;
    // Moves an expired, still observing window to end `hours` from now; false when the version
    // was no longer expired and observing (another sweep took it).
    std::expected<bool, std::string> extend_observation(std::string_view version_id, double hours) const;

    const VersionStore& store() const { return store_; }

private:
    struct Judged {
        Verdict verdict;
        VersionMetrics post;
    };
    // The measurements and the verdict; the decision to report when they cannot be had.
    std::expected<Judged, FinalizationDecision> judge(const SoulVersion& version, const FeedbackSignals* feedback,
                                                      const std::expected<core::Db*, std::string>& prediction) const;
    std::expected<VersionMetrics, std::string> post_metrics_from(core::Db& prediction, std::string_view agent_id, core::Timestamp since,
                                                                 const FeedbackSignals* feedback) const;
    // Confirms or extends, without logging: a caller inside a transaction logs once it committed.
    std::optional<FinalizationDecision> settle_one(const SoulVersion& version, const Judged& judged) const;
    void log_settled(const FinalizationDecision& decision) const;
    std::optional<FinalizationDecision> roll_back_one(const SoulVersion& version, const Judged& judged) const;
    std::expected<bool, std::string> confirm_if_due(const SoulVersion& version, const VersionMetrics& post) const;
    // The lease's end text when this sweep took the version.
    std::optional<std::string> claim(const SoulVersion& version) const;
    void release(const SoulVersion& version, const std::string& lease) const;

    VersionStore store_;
    std::filesystem::path prediction_db_;
    std::filesystem::path feedback_;
    std::filesystem::path agents_dir_;
    Clock clock_;
};

// The command's lines for one decision: "CONFIRMED  agent=... version=..." and the two metric
// lines.
std::string format_decision(const FinalizationDecision& decision);

}  // namespace vellomar::gateway::gvu
