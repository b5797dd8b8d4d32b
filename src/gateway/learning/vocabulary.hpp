// The words the learning engines and the reply task share: the four-step scale of a prediction
// error and what the router decides to do about one.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::learning {

enum class ErrorCategory { Negligible, Moderate, Significant, Critical };
// "Negligible", "Moderate", "Significant", "Critical".
std::string_view to_string(ErrorCategory category);

// The router's decision for the error.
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

}  // namespace vellomar::gateway::learning
