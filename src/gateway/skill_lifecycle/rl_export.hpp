// Builds a learning record from a conversation and files each record on its own, under
// `<output_dir>/<agent>/<UTC day>/<trajectory id>.jsonl`.
#pragma once

#include "core/error.hpp"
#include "gateway/skill_lifecycle/rl_types.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::gateway::skill_lifecycle {

struct ConversationTurn {
    std::string role;
    std::string content;
};

// Characters from U+2E81 up count one token each, the others a quarter (rounded up in total).
std::uint32_t estimate_tokens(std::string_view text);

class TrajectoryExporter {
public:
    explicit TrajectoryExporter(std::filesystem::path output_dir) : output_dir_(std::move(output_dir)) {}

    // "assistant" is the agent's action, "tool" and "system" the environment's feedback, any
    // other role the user's. The id is "traj_<UTC yyyymmddHHMMSS>_<first 8 bytes of the session id>".
    static RLTrajectory build_trajectory(std::string_view session_id, std::string_view agent_id,
                                         std::string_view model_id, std::span<const ConversationTurn> turns,
                                         double outcome);

    // Replaces the record's file when it exists; returns its path. Neither the agent id nor the
    // record id can lead the file outside the output directory.
    Result<std::filesystem::path> write_trajectory(const RLTrajectory& trajectory) const;

    const std::filesystem::path& output_dir() const { return output_dir_; }

private:
    std::filesystem::path output_dir_;
};

}  // namespace vellomar::gateway::skill_lifecycle
