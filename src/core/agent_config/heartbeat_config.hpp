// The [heartbeat] section of agent.toml: the agent's periodic wake-ups. The texts are kept as
// read; the heartbeat scheduler interprets the cron expression and the zone.
#pragma once

#include <cstdint>
#include <string>

namespace vellomar::core {

struct HeartbeatConfig {
    bool enabled = false;
    std::uint64_t interval_seconds = 0;
    std::uint32_t max_concurrent_runs = 0;
    std::string cron;           // empty: no cron schedule
    std::string cron_timezone;  // empty: UTC

    friend bool operator==(const HeartbeatConfig&, const HeartbeatConfig&) = default;
};

}  // namespace vellomar::core
