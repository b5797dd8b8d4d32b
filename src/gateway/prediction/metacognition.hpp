// The prediction engine's judgement about its own judgement: the category thresholds, counts per
// category, whether evolutions triggered at each category helped, and the periodic re-tuning of
// the thresholds. Kept in <home>/metacognition.json across restarts.
#pragma once

#include "core/error.hpp"
#include "gateway/prediction/change_point.hpp"
#include "gateway/prediction/error_record.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vellomar::gateway::prediction {

struct LayerEffectiveness {
    std::deque<bool> recent_outcomes;
    std::uint64_t window_size = 50;
    std::uint64_t total_triggers = 0;
};

struct MetaCognition {
    Thresholds thresholds;
    std::map<std::string, LayerEffectiveness> layer_stats;
    std::uint64_t evaluation_interval = 100;
    std::uint64_t predictions_since_last_eval = 0;
    std::uint64_t total_predictions = 0;
    SurpriseDeficitTracker surprise_deficit;
    std::uint64_t consecutive_accurate = 0;
    ChangePointDetector change_detector;
    std::optional<double> original_sig_improvement_rate;
    double proactive_threshold = 0.5;
    std::uint64_t proactive_sent = 0;
    std::uint64_t proactive_accepted = 0;
    std::uint64_t proactive_dismissed = 0;
    std::uint64_t proactive_since_last_cal = 0;
    GvuGenerationStats gvu_generation_stats;

    // None when the file is missing, torn or not a valid document.
    static std::optional<MetaCognition> load(const std::filesystem::path& path);
    static std::optional<MetaCognition> parse(std::string_view text);
    // Two-space indent, no trailing newline.
    std::string to_json_text() const;
    // Replaces the file atomically; a failure is logged and returned.
    Result<void> persist(const std::filesystem::path& path) const;
    // The prediction_log row count, or the error text.
    std::expected<std::uint64_t, std::string> rehydrate_from_db(const std::filesystem::path& db_path);
    // Start-up: load (or default), rehydrate, and evaluate once when the counters call for it.
    static MetaCognition start(const std::optional<std::filesystem::path>& path, const std::filesystem::path& db_path);

    void record_prediction(double composite_error, ErrorCategory category);
    void record_outcome(ErrorCategory category, bool success);
    bool evaluation_due() const {
        return predictions_since_last_eval >= evaluation_interval || change_detector.detected;
    }
    void evaluate_and_adjust();
    std::uint32_t adaptive_max_generations() const { return gvu_generation_stats.adaptive_max_generations(); }
};

}  // namespace vellomar::gateway::prediction
