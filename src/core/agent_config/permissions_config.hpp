// The [permissions] section of agent.toml: what the agent may do beyond answering, and which
// channel kinds are routed to it.
#pragma once

#include <string>
#include <vector>

namespace vellomar::core {

struct PermissionsConfig {
    bool can_create_agents = false;
    bool can_send_cross_agent = false;
    bool can_modify_own_skills = false;
    bool can_modify_own_soul = false;
    bool can_schedule_tasks = false;
    std::vector<std::string> allowed_channels;

    friend bool operator==(const PermissionsConfig&, const PermissionsConfig&) = default;
};

}  // namespace vellomar::core
