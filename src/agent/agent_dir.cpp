/*
 * Turns an agent id into a checked directory state, and sorts a registry's loaded agents by
 * whether they stay inside agents/. resolve_agent_dir does the filesystem checks, and
 * existing_agent_toml turns its result into a path or an error. survey_agents builds the two lists
 * that find_surveyed_agent then searches. A directory that leads outside is an error on the first
 * route but a broken entry on the second.
 */
#include "agent/agent_dir.hpp"

#include "core/agent_id.hpp"
#include "core/fs.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view AGENT_DIR_TOML = "agent.toml";

// Worded to follow "is broken: ", where broken_agent_dir and broken_warnings put it.
std::string dir_leads_outside(const fs::path& agents) { return fmt::format("it leads outside {}", agents.string()); }

// `what` is "directory" or "file".
core::Error refused_dir(std::string_view what, const fs::path& path, const fs::path& agents) {
    return core::Error::agent(
        fmt::format("Agent {} {} leads outside {}; refusing to use it", what, path.string(), agents.string()));
}

}  // namespace

core::Error agent_not_found(std::string_view id) { return core::Error::agent(fmt::format("Agent '{}' not found", id)); }

core::Error broken_agent_dir(const fs::path& dir, std::string_view problem) {
    return core::Error::agent(fmt::format("Agent directory {} is broken: {}", dir.string(), problem));
}

core::Result<AgentDir> resolve_agent_dir(const fs::path& home, std::string_view id) {
    if (!core::is_agent_name(id)) return core::fail(agent_not_found(id));
    const auto agents = home / "agents";
    AgentDir dir{.path = agents / std::string(id)};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(agents, ec))) return dir;
    auto joined = core::checked_join(agents, id);
    if (!joined) {
        // A base that cannot be resolved is refused too: containment fails closed.
        if (joined.error() == core::JoinError::Escapes) return core::fail(refused_dir("directory", dir.path, agents));
        return core::fail(core::Error::agent(
            fmt::format("Cannot resolve agent directory {}: {}", dir.path.string(), core::to_string(joined.error()))));
    }
    // symlink_status looks at the link itself, so a link to nothing counts as present and ends as
    // Broken below; following it here would make it Absent.
    if (!fs::exists(fs::symlink_status(dir.path, ec))) return dir;

    // Set ahead of the checks, so the early returns below only have to name the problem.
    dir.state = AgentDir::State::Broken;
    if (!fs::is_directory(dir.path, ec)) {
        dir.problem = fs::exists(dir.path, ec) ? "it is not a directory" : "it is a symbolic link to nothing";
        return dir;
    }
    auto toml = core::checked_join(dir.path, AGENT_DIR_TOML);
    if (!toml) return core::fail(refused_dir("file", dir.path / AGENT_DIR_TOML, agents));
    if (!fs::exists(fs::symlink_status(*toml, ec))) {
        dir.problem = "agent.toml is missing";
        return dir;
    }
    // Only the presence of agent.toml is established; its contents are not read, so one that does
    // not parse still gives Agent.
    dir.state = AgentDir::State::Agent;
    return dir;
}

core::Result<fs::path> existing_agent_toml(const fs::path& home, std::string_view id) {
    auto dir = resolve_agent_dir(home, id);
    if (!dir) return core::fail(dir.error());
    switch (dir->state) {
        case AgentDir::State::Absent: return core::fail(agent_not_found(id));
        case AgentDir::State::Broken: return core::fail(broken_agent_dir(dir->path, dir->problem));
        case AgentDir::State::Agent: break;
    }
    return dir->path / AGENT_DIR_TOML;
}

// The survey borrows the registry's LoadedAgent pointers, so it must not outlive them.
AgentSurvey survey_agents(const AgentRegistry& registry) {
    AgentSurvey survey;
    survey.broken = registry.broken();
    for (const auto* a : registry.list()) {
        // Both joins must hold: a directory inside agents/ can still contain an agent.toml link
        // that leads out.
        const bool inside = core::checked_join(registry.agents_dir(), a->dir_name()) && core::checked_join(a->dir, AGENT_DIR_TOML);
        if (inside) survey.agents.push_back(a);
        else survey.broken.push_back({a->dir, dir_leads_outside(registry.agents_dir())});
    }
    std::sort(survey.broken.begin(), survey.broken.end(), [](const auto& a, const auto& b) { return a.dir < b.dir; });
    return survey;
}

core::Result<const LoadedAgent*> find_surveyed_agent(const AgentSurvey& survey, std::string_view name) {
    auto found = std::ranges::find_if(survey.agents, [&](const auto* a) { return a->name() == name; });
    if (found != survey.agents.end()) return *found;
    // Broken directories have no loaded name to compare, so the directory's own name is used.
    // Loaded agents were searched first and win when both match.
    auto broken = std::ranges::find_if(survey.broken, [&](const auto& b) { return b.dir.filename().string() == name; });
    if (broken != survey.broken.end()) return core::fail(broken_agent_dir(broken->dir, broken->reason));
    return core::fail(agent_not_found(name));
}

std::string broken_warnings(const std::vector<BrokenAgentDir>& broken) {
    std::string out;
    for (const auto& b : broken) out += fmt::format("Warning: agent directory {} is broken: {}\n", b.dir.string(), b.reason);
    return out;
}

}  // namespace vellomar::agent
