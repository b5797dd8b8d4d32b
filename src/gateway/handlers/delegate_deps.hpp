// How agents.delegate's waiting form reaches the model: the runner's Messages API address
// (empty: the real one), the Python it runs and how long it waits for the answer. Its account
// comes from the accounts record's rotator.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers {

struct DelegateDeps {
    static constexpr std::string_view NAME = "delegate record";
    std::string api_base;
    std::string python = "python3";
    std::chrono::milliseconds time_limit{300'000};
};

}  // namespace vellomar::gateway::handlers
