// What the agent methods read beyond the agent snapshots: each agent's spend this month.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers {

struct AgentsDeps {
    static constexpr std::string_view NAME = "agents record";
    // From the cost records (blocking); an agent not in the map spent nothing. None reads as
    // nothing spent.
    std::function<std::map<std::string, std::uint64_t, std::less<>>()> month_spent_cents;
};

}  // namespace vellomar::gateway::handlers
