// Closing an observation window: the rule that judges a changed SOUL.md by how the agent did
// since the change, and the two actions that end the window, confirming the version or restoring
// the text the agent had before it.
#pragma once

#include "gateway/gvu/version_store.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace vellomar::gateway::gvu {

inline constexpr std::uint32_t MIN_CONVERSATIONS_TO_JUDGE = 5;
inline constexpr double MAX_FEEDBACK_RATIO_DROP = 0.03;
inline constexpr double MAX_PREDICTION_ERROR_RISE = 0.05;
inline constexpr std::int64_t NO_TRAFFIC_CONFIRM_SECONDS = 259'200;  // 72 hours
inline constexpr double EXTENSION_HOURS = 12.0;

struct Verdict {
    enum class Kind { Confirm, Rollback, Extend };
    Kind kind = Kind::Confirm;
    std::string reason;  // Rollback: which measurement got worse
    double hours = 0.0;  // Extend

    static Verdict confirm() { return {}; }
    static Verdict rollback(std::string reason) { return {Kind::Rollback, std::move(reason), 0.0}; }
    static Verdict extend(double hours) { return {Kind::Extend, {}, hours}; }
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict judge_outcome_at(const SoulVersion& version, const VersionMetrics& post, core::Timestamp now);
inline Verdict judge_outcome(const SoulVersion& version, const VersionMetrics& post) {
    return judge_outcome_at(version, post, core::now_utc());
}

// Marks the version confirmed with its post metrics; SOUL.md is not touched.
std::expected<void, std::string> execute_confirm(const VersionStore& store, const SoulVersion& version, const VersionMetrics& post);

// Restores the text the version replaced, under the agent's SOUL lock. A SOUL.md edited since the
// change is first kept as SOUL.md.pre_rollback; a rollback text that cannot be opened refuses
// the whole rollback, so sealed bytes never become SOUL.md. On any failure the version stays
// observing.
std::expected<void, std::string> execute_rollback(const VersionStore& store, const SoulVersion& version,
                                                  const std::filesystem::path& agent_dir);

}  // namespace vellomar::gateway::gvu
