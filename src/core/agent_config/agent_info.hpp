// The [agent] section of agent.toml: who an agent is, its role among the agents and whether it
// works. Read and written as part of AgentConfig; the role parser serves names typed by people.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellomar::core {

enum class AgentRole : std::uint8_t { Main, Specialist, Worker, Developer, Qa, Planner, TeamLeader, ProductManager };

enum class AgentStatus : std::uint8_t { Active, Paused, Terminated };

// The canonical text stored in agent.toml: "team-leader", "active".
constexpr std::string_view as_str(AgentRole role) noexcept {
    switch (role) {
        case AgentRole::Main: return "main";
        case AgentRole::Specialist: return "specialist";
        case AgentRole::Worker: return "worker";
        case AgentRole::Developer: return "developer";
        case AgentRole::Qa: return "qa";
        case AgentRole::Planner: return "planner";
        case AgentRole::TeamLeader: return "team-leader";
        case AgentRole::ProductManager: return "product-manager";
    }
    return "main";
}

constexpr std::string_view as_str(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::Active: return "active";
        case AgentStatus::Paused: return "paused";
        case AgentStatus::Terminated: return "terminated";
    }
    return "active";
}

// The name shown by the agent list and inspection: "TeamLeader", "Active".
constexpr std::string_view debug_name(AgentRole role) noexcept {
    switch (role) {
        case AgentRole::Main: return "Main";
        case AgentRole::Specialist: return "Specialist";
        case AgentRole::Worker: return "Worker";
        case AgentRole::Developer: return "Developer";
        case AgentRole::Qa: return "Qa";
        case AgentRole::Planner: return "Planner";
        case AgentRole::TeamLeader: return "TeamLeader";
        case AgentRole::ProductManager: return "ProductManager";
    }
    return "Main";
}

constexpr std::string_view debug_name(AgentStatus status) noexcept {
    switch (status) {
        case AgentStatus::Active: return "Active";
        case AgentStatus::Paused: return "Paused";
        case AgentStatus::Terminated: return "Terminated";
    }
    return "Active";
}

// Lenient parser for role names typed by people (agent creation, the agent-update tool): trims,
// lower-cases and turns blanks and underscores into hyphens before the lookup. The document
// reader is stricter and does not use it. Failure: "invalid role '{}'. valid values: {}".
std::expected<AgentRole, std::string> agent_role_from_str(std::string_view text);

struct AgentInfo {
    std::string name;
    std::string display_name;
    AgentRole role = AgentRole::Main;
    AgentStatus status = AgentStatus::Active;
    std::string trigger;
    std::string reports_to;  // empty: reports to nobody
    std::string icon;

    friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

}  // namespace vellomar::core
