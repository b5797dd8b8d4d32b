// What one turn's prediction error leads to: nothing, an episodic note, a reflection or an
// emergency evolution; now and then a well-predicted turn is sent to reflection (epsilon-greedy)
// so the agent does not settle into never being surprised.
#pragma once

#include "gateway/prediction/error_record.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <variant>

namespace vellomar::gateway::prediction {

struct NoAction {};
struct StoreEpisodic {
    std::string observation;
    double importance = 0.0;
};
struct TriggerReflection {
    std::string context;
};
struct EmergencyEvolution {
    std::string context;
};
using EvolutionAction = std::variant<NoAction, StoreEpisodic, TriggerReflection, EmergencyEvolution>;

struct ExplorationState {
    std::uint64_t count = 0;
    double floor = 0.05;
    double base_rate = 0.2;
    std::uint64_t rng_state = 0;  // the seed; every start begins from it
};

EvolutionAction route(const PredictionError& error, std::uint32_t consecutive_significant_count,
                      ExplorationState& exploration, const std::deque<bool>& capitulation_window);

std::string format_reflection_context(const PredictionError& error);

}  // namespace vellomar::gateway::prediction
