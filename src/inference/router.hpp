// Decides, without calling a model, whether a prompt suits the fast local model, the strong local
// model or the cloud: text heuristics give a score, thresholds a tier, and the reasons a short
// explanation. Immutable once built; any number of threads may route at once.
#pragma once

#include "inference/config.hpp"
#include "inference/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference {

class ConfidenceRouter {
public:
    explicit ConfidenceRouter(RouterConfig config);

    RoutingDecision route(std::string_view system_prompt, std::string_view prompt) const;

    const RouterConfig& config() const { return config_; }

private:
    RouterConfig config_;
    std::vector<std::string> cloud_lower_;
    std::vector<std::string> fast_lower_;
};

}  // namespace vellomar::inference
