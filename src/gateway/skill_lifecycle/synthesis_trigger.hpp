// A fired skill gap: the topic an agent keeps failing on, with its evidence. Built by the gap
// accumulator and by the synthesis pipeline; the synthesizer turns it into a prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

struct SynthesisTrigger {
    std::string agent_id;
    std::string topic;  // normalised
    std::vector<std::string> evidence;  // oldest first
    double avg_composite_error = 0.0;
    std::uint32_t gap_count = 0;
};

}  // namespace vellomar::gateway::skill_lifecycle
