// What the system methods read beyond the home: the update checker's actions, published by its
// step; none before it (the methods then say so).
#pragma once

#include "gateway/server/update_actions.hpp"

#include <atomic>
#include <memory>
#include <string_view>

namespace vellomar::gateway::handlers {

struct SystemDeps {
    static constexpr std::string_view NAME = "system record";
    std::atomic<std::shared_ptr<server::UpdateActions>> updates;
};

}  // namespace vellomar::gateway::handlers
