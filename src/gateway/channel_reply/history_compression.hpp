// Brings a reply's history under the answering agent's input-token budget just before the model
// call; without a budget the history passes untouched.
#pragma once

#include "gateway/model/history.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace vellomar::stores {
class CostTelemetry;
}

namespace vellomar::gateway::channel_reply {

// The budget is [budget] max_input_tokens of <agent_dir>/agent.toml, the directory of the agent
// that answers this turn (so a process-wide home setting cannot point it at another agent); 0
// or none means no budget. Cost pressure comes from the runner's cost telemetry when it is set
// up. When the compression stages are not enough, a warning is logged and the history comes
// back as it was given. Reads one file: coroutine callers run it on the blocking pool.
std::vector<model::ConversationTurn> maybe_compress_history(std::string_view system_prompt, std::vector<model::ConversationTurn> history,
                                                     std::string_view message, std::string_view agent_id,
                                                     const std::filesystem::path& agent_dir,
                                                     stores::CostTelemetry* telemetry = nullptr);

}  // namespace vellomar::gateway::channel_reply
