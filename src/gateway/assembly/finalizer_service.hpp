// The gateway's observation finalizer: a sweep at start and then every period, on the blocking
// pool, over <home>/evolution.db with the home key file's key.
#pragma once

#include "core/time.hpp"
#include "gateway/assembly/services.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace vellomar::gateway::assembly {

std::shared_ptr<GatewayService> observation_finalizer_service(
    std::chrono::steady_clock::duration period = std::chrono::minutes(30),
    std::function<core::Timestamp()> clock = core::now_utc);

}  // namespace vellomar::gateway::assembly
