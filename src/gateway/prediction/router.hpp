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

using learning::EmergencyEvolution;
using learning::EvolutionAction;
using learning::NoAction;
using learning::StoreEpisodic;
using learning::TriggerReflection;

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
