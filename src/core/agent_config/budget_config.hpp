// The [budget] section of agent.toml: the monthly spending limit and how it is enforced.
#pragma once

#include <cstdint>

namespace vellomar::core {

struct BudgetConfig {
    std::uint64_t monthly_limit_cents = 0;
    std::uint8_t warn_threshold_percent = 0;  // values above 100 are allowed
    bool hard_stop = false;

    friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
};

}  // namespace vellomar::core
