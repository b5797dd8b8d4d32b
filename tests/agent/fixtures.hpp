// Small builders for agent-library tests: a complete agent.toml with the few fields the tests
// vary, and a switch that lets information lines through the log filter.
#pragma once

#include "support/log_level.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <string>
#include <vector>

namespace vellomar::test {

struct AgentSpec {
    std::string name;
    std::string role = "specialist";
    std::string trigger;
    std::vector<std::string> allowed_channels;
    std::string status = "active";
    std::string extra;  // appended tables
};

inline std::string agent_toml(const AgentSpec& s) {
    std::string channels;
    for (const auto& c : s.allowed_channels) channels += fmt::format("{}\"{}\"", channels.empty() ? "" : ", ", c);
    return fmt::format(R"([agent]
name = "{}"
display_name = "{}"
role = "{}"
status = "{}"
trigger = "{}"
reports_to = ""
icon = ""
[model]
preferred = "p"
fallback = "f"
account_pool = []
[container]
timeout_ms = 1000
max_concurrent = 1
readonly_project = false
additional_mounts = []
[heartbeat]
enabled = false
interval_seconds = 60
max_concurrent_runs = 1
cron = ""
[budget]
monthly_limit_cents = 100
warn_threshold_percent = 80
hard_stop = false
[permissions]
can_create_agents = false
can_send_cross_agent = false
can_modify_own_skills = false
can_modify_own_soul = false
can_schedule_tasks = false
allowed_channels = [{}]
[evolution]
skill_auto_activate = false
skill_security_scan = true
{})",
                       s.name, s.name, s.role, s.status, s.trigger, channels, s.extra);
}


}  // namespace vellomar::test
