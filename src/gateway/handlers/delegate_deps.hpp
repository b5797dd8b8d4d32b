// How agents.delegate's waiting form reaches the model: the runner's Messages API address
// (empty: the real one), the Python it runs, how long it waits for the answer and the ledger its
// answer is booked in (none: not booked). Its account comes from the accounts record's rotator.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {
struct ModelContext;
}

namespace vellomar::gateway::handlers {

struct DelegateDeps {
    static constexpr std::string_view NAME = "delegate record";
    std::string api_base;
    std::string python = "python3";
    std::chrono::milliseconds time_limit{300'000};
    model::ModelContext* ledger = nullptr;
};

}  // namespace vellomar::gateway::handlers
