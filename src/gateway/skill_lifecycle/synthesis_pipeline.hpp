// The Rollout-to-Skill pipeline: the best recent soul-evolution trajectories of the audit trail
// become new skills. One run scores the trajectory windows, and unless it is a dry run asks the
// Messages API for one SKILL.md per kept window, scans it, writes it into the target agent's
// skills, graduates it and records the graduation. A run never fails as a whole: each problem is
// one line of its error list. The `skill_synthesis_run` tool is its caller.
#pragma once

#include "core/time.hpp"
#include "gateway/skill_lifecycle/quality_scorer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::model {
class Endpoint;
}
namespace vellomar::stores::evolution {
class EvolutionEventEmitter;
}

namespace vellomar::gateway::skill_lifecycle {

inline constexpr std::string_view SYNTHESIS_MODEL = "claude-haiku-4-5";
inline constexpr std::string_view SYNTHESIS_SYSTEM_PROMPT =
    "You are a skill designer for an AI agent system. Generate concise, reusable SKILL.md files based on task "
    "execution patterns. Output ONLY valid SKILL.md with YAML frontmatter.";
inline constexpr std::string_view DEFAULT_SYNTHESIS_TARGET_AGENT = "vellomar-eng-agent";
inline constexpr std::string_view PIPELINE_VERSION = "W19-P0";
inline constexpr std::string_view PHASE2_SKIPPED_NO_KEY = "Phase 2 skipped: api_key not configured";

struct PipelineConfig {
    std::filesystem::path events_dir;
    std::filesystem::path home_dir;
    std::string target_agent_id = std::string(DEFAULT_SYNTHESIS_TARGET_AGENT);
    std::optional<std::string> api_key;  // never logged, never part of an error text
    ScorerConfig scorer;
    std::uint32_t lookback_days = 1;
    bool dry_run = true;

    // The settings of a process whose resolved home is `home`: the audit files are read where
    // the audit trail writes them (EVOLUTION_EVENTS_DIR, else under the home).
    static PipelineConfig defaults(std::filesystem::path home);
    std::optional<std::string> validate() const;
};

struct PipelineRun {
    std::vector<ScoredTrajectory> candidates;  // best first
    std::vector<std::string> errors;           // in the order they happened
    std::size_t events_parsed = 0;
    std::size_t trajectory_count = 0;
    std::size_t graduated = 0;
    core::Timestamp started_at{};
    core::Timestamp finished_at{};
    bool dry_run = true;

    std::string summary() const;
};

// What a run talks to besides files: the Messages API endpoint and the audit emitter (none: the
// run builds one from the environment and waits for its events before returning).
struct PipelineServices {
    const model::Endpoint* messages_api = nullptr;
    stores::evolution::EvolutionEventEmitter* emitter = nullptr;
};

boost::asio::awaitable<PipelineRun> run(PipelineConfig config, PipelineServices services);

// Phase 2 alone: (skills graduated, error texts).
boost::asio::awaitable<std::pair<std::size_t, std::vector<std::string>>> graduate_trajectories(
    const std::vector<ScoredTrajectory>& trajectories, const PipelineConfig& config, PipelineServices services);

// ANTHROPIC_API_KEY, else `[api] anthropic_api_key_enc` opened with the key file, else
// `[api] anthropic_api_key` of <home>/config.toml; none when no usable key exists. Blocking.
std::optional<std::string> synthesis_api_key(const std::filesystem::path& home);

// The Messages API base: ANTHROPIC_BASE_URL when set (https://, or http:// for a loopback host),
// else the real address; a refused value is an error naming the variable.
std::expected<std::string, std::string> messages_api_base();

}  // namespace vellomar::gateway::skill_lifecycle
