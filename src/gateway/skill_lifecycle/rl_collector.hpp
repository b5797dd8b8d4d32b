// The learning records of finished replies in `<home>/rl_trajectories.jsonl` (append only, one
// record a line, oldest first), their statistics and their rescoring. The file is the only
// store; nothing here keeps state between calls.
#pragma once

#include "core/error.hpp"
#include "gateway/skill_lifecycle/rl_export.hpp"
#include "gateway/skill_lifecycle/rl_types.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

inline constexpr std::string_view TRAJECTORY_FILE = "rl_trajectories.jsonl";
inline constexpr std::string_view TRAJECTORY_EXPORT_DIR = "rl_trajectories";

struct TrajectoryStats {
    std::uint64_t trajectory_count = 0;
    std::uint64_t total_tokens = 0;
    double avg_reward = 0.0;
    double avg_turns = 0.0;
    double avg_tokens = 0.0;
    std::map<std::string, std::uint64_t> per_agent;  // the empty agent id included

    static TrajectoryStats from_trajectories(std::span<const RLTrajectory> trajectories);
    // The records whose agent id is exactly `agent_id`.
    static TrajectoryStats for_agent(std::span<const RLTrajectory> trajectories, std::string_view agent_id);
};

// Builds the record, scores it with the default composite, appends it to the home's
// trajectory file and then files it in the export tree; every failure is logged, none returned.
void collect_trajectory(const std::filesystem::path& home, std::string_view session_id, std::string_view agent_id,
                        std::string_view model_id, std::span<const ConversationTurn> turns, double outcome);

// One line with a single write in append mode; a missing parent directory is an error.
Result<void> append_trajectory_jsonl(const std::filesystem::path& path, const RLTrajectory& trajectory);

// The records of `<dir>/rl_trajectories.jsonl` in file order; none when the file is missing.
// Lines that do not read are skipped with a debug line naming their number.
Result<std::vector<RLTrajectory>> read_trajectories(const std::filesystem::path& dir);

// (trajectory id, default composite score of the record as stored) per record; the first line
// that does not read fails the whole file.
Result<std::vector<std::pair<std::string, double>>> compute_reward_for_file(const std::filesystem::path& path);

}  // namespace vellomar::gateway::skill_lifecycle
