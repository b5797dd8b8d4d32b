// Learning records: one conversation as it stood when a reply was finished, scored, in the one
// compact JSON line every writer and reader of `rl_trajectories.jsonl` and of the per-agent
// export tree shares.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

enum class TurnRole { AgentAction, EnvironmentFeedback, UserMessage };

// "agent_action", "environment_feedback", "user_message".
std::string_view to_string(TurnRole role);

// `arguments` and `result` hold JSON texts.
struct ToolCallRecord {
    std::string name;
    std::string arguments = "null";
    std::string result = "null";
    bool success = false;
};

struct RLTurn {
    TurnRole role = TurnRole::UserMessage;
    std::string content;
    std::optional<std::vector<ToolCallRecord>> tool_calls;  // none is written as null, not []
    std::uint32_t token_count = 0;
    bool is_agent_generated = false;
};

struct RLTrajectory {
    std::string trajectory_id;
    std::string agent_id;
    std::string model_id;
    std::vector<RLTurn> turns;
    std::uint64_t total_tokens = 0;
    double outcome_reward = 0.0;
    std::vector<std::pair<std::string, std::string>> metadata;  // key, JSON text; in writing order
    core::Timestamp created_at;
};

// The compact JSON object, keys in field order, without a line feed. A reward that is not
// finite is written as null (and the record no longer reads back).
std::string to_json_line(const RLTrajectory& trajectory);

// Every key of each record is required but `tool_calls`; unknown keys are ignored; a known key
// twice, a wrong type or a number that does not fit its field is an error naming the place.
std::expected<RLTrajectory, std::string> parse_trajectory(std::string_view text);

}  // namespace vellomar::gateway::skill_lifecycle
