// The [evolution] section of agent.toml: switches and limits of self-improvement (the SOUL.md
// rewriting loop, the skill lifecycle, curiosity, the silence breaker, stagnation detection).
#pragma once

#include <cstdint>
#include <string_view>

namespace vellomar::core {

enum class StagnationAction : std::uint8_t { LogOnly, Suppress };

// The text read, written and shown to people: "log_only", "suppress".
constexpr std::string_view as_str(StagnationAction action) noexcept {
    // Any value but Suppress reads as "log_only", so a new enumerator needs its own case here.
    return action == StagnationAction::Suppress ? "suppress" : "log_only";
}

struct ExternalFactorsConfig {
    bool user_feedback = false;
    bool security_events = false;
    bool channel_metrics = false;
    bool business_context = false;
    bool peer_signals = false;

    friend bool operator==(const ExternalFactorsConfig&, const ExternalFactorsConfig&) = default;
};

struct StagnationDetectionConfig {
    bool enabled = true;
    // 21600 seconds are 6 hours.
    std::uint64_t window_seconds = 21600;
    std::uint32_t trigger_threshold = 3;
    // The milder action is the default: detection starts enabled, but suppresses only when the
    // section asks for it.
    StagnationAction action = StagnationAction::LogOnly;

    friend bool operator==(const StagnationDetectionConfig&, const StagnationDetectionConfig&) = default;
};

// Among the switches held directly here, only gvu_enabled and cognitive_memory start on; the
// others must be turned on explicitly. The two nested records bring their own defaults.
struct EvolutionConfig {
    bool skill_auto_activate = false;  // required
    bool skill_security_scan = false;  // required
    ExternalFactorsConfig external_factors;
    bool gvu_enabled = true;
    bool cognitive_memory = true;
    // A double, so fractions of an hour can be given (0.5 is 30 minutes), unlike the whole hours
    // of skill_synthesis_cooldown_hours.
    double max_silence_hours = 12.0;
    std::uint32_t max_gvu_generations = 3;
    double observation_period_hours = 24.0;
    std::uint32_t skill_token_budget = 2500;
    std::uint64_t max_active_skills = 5;
    bool skill_synthesis_enabled = false;
    std::uint32_t skill_synthesis_threshold = 3;
    std::uint64_t skill_synthesis_cooldown_hours = 24;
    std::uint32_t skill_trial_ttl = 20;
    bool skill_graduation_enabled = false;
    double skill_graduation_min_lift = 0.1;
    bool skill_recommendation_enabled = false;
    double skill_recommendation_threshold = 0.3;
    bool curiosity_enabled = false;
    double curiosity_threshold = 0.6;
    std::uint32_t curiosity_max_daily = 3;
    bool skill_behavior_monitor_enabled = false;
    double skill_behavior_drift_threshold = 0.3;
    StagnationDetectionConfig stagnation_detection;

    // Compares member by member, so a new field joins by itself. The doubles are compared exactly,
    // and a record holding a NaN differs even from its own copy.
    friend bool operator==(const EvolutionConfig&, const EvolutionConfig&) = default;
};

}  // namespace vellomar::core
