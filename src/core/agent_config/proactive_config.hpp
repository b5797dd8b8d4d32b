// The [proactive] section of agent.toml: schedule, quiet hours, limits and target of the
// agent's proactive checks. Read as written; sanitize() brings it into range after loading.
#pragma once

#include <cstdint>
#include <string>

namespace vellomar::core {

struct ProactiveConfig {
    bool enabled = false;
    std::string check_interval = "*/30 * * * *";
    std::uint8_t quiet_hours_start = 23;
    std::uint8_t quiet_hours_end = 8;
    std::uint32_t max_messages_per_hour = 3;
    std::uint32_t token_budget_per_check = 2000;
    std::string notify_channel;
    std::string notify_chat_id;
    std::string timezone = "Asia/Taipei";
    std::uint32_t max_turns = 8;

    // Clamps the hours to 23 and max_turns into 1..64 in place, with a warning per change.
    void sanitize();

    friend bool operator==(const ProactiveConfig&, const ProactiveConfig&) = default;
};

}  // namespace vellomar::core
