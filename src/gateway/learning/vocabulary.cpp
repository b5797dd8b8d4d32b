#include "gateway/learning/vocabulary.hpp"

namespace vellomar::gateway::learning {

std::string_view to_string(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Negligible: return "Negligible";
        case ErrorCategory::Moderate: return "Moderate";
        case ErrorCategory::Significant: return "Significant";
        case ErrorCategory::Critical: return "Critical";
    }
    return "Negligible";
}

}  // namespace vellomar::gateway::learning
