// The in-memory picture of every agent of one installation: agents/<dir>/ with its agent.toml,
// persona texts, skills and contract, keyed by the agent's [agent] name. Everything that looks
// agents up by name, lists them or asks for the main agent goes through it. It holds plain data:
// it never writes or watches files, and a change on disk shows only after the next scan().
#pragma once

#include "agent/contract.hpp"
#include "agent/pending_agent.hpp"
#include "agent/skill_loader.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

struct LoadedAgent {
    core::AgentConfig config;  // after the [proactive] and [sticker] sanitizers
    std::filesystem::path dir;  // agents_dir / <directory name>, not resolved
    std::optional<std::string> soul, identity, memory;  // absent: missing, unreadable or empty
    Contract contract;
    std::vector<SkillFile> skills;  // global skills it does not override, then its own
    // `[runtime] pty_pool_enabled` of the same agent.toml, a table the record does not hold:
    // the agent's turns go to its pooled session (unless the pool is off process-wide).
    bool pty_pool_enabled = false;

    const std::string& name() const { return config.agent.name; }
    // The directory's own name: the agent id that paths, .mcp.json and VELLOMAR_AGENT_ID use.
    std::string dir_name() const { return dir.filename().string(); }
};

// A directory of agents_dir that the last scan skipped although it looks like an agent's, and why
// ("agent.toml is missing", or the load error): commands report it instead of hiding it.
// `[runtime] pty_pool_enabled` of a parsed agent.toml: only the boolean true turns it on (a
// missing table or key, or any other value, leaves it off).
bool pty_pool_enabled_in(const core::tree::Node& agent_toml);

struct BrokenAgentDir {
    std::filesystem::path dir;  // agents_dir / <directory name>
    std::string reason;
};

class AgentRegistry {
public:
    explicit AgentRegistry(std::filesystem::path agents_dir);

    // Rebuilds every loaded agent from disk. Blocking; async callers wrap it in on_blocking_pool.
    // The global skills are refreshed even when the scan then fails; on failure the agents of
    // the previous scan stay in place. Pointers handed out before are invalid afterwards.
    core::Result<void> scan();
    // The same, with agents that are on their way into the directory, each found whether it is
    // still staged or moved into place while the scan runs; one already there under the same name
    // is taken instead.
    core::Result<void> scan(const std::vector<PendingAgent>& pending);
    // Runs in each scan between the listing of agents_dir and the reading of what it found: where
    // a test moves a staged agent into place, as a first run's publish may at that moment.
    void set_after_listing(std::function<void()> hook) { after_listing_ = std::move(hook); }

    // Exact, case-sensitive lookup by [agent] name.
    const LoadedAgent* get(std::string_view name) const;
    // Every loaded agent, ordered by [agent] name.
    std::vector<const LoadedAgent*> list() const;
    // The first agent (by name) whose role is main, whatever its status.
    const LoadedAgent* main_agent() const;

    // The broken directories of the last successful scan, by directory name.
    const std::vector<BrokenAgentDir>& broken() const { return broken_; }

    const std::vector<SkillFile>& global_skills() const { return global_skills_; }
    const std::filesystem::path& agents_dir() const { return agents_dir_; }
    // <parent of agents_dir>/skills.
    std::filesystem::path global_skills_dir() const;

    static std::vector<SkillFile> load_skills(const std::filesystem::path& dir) { return agent::load_skills(dir); }

    // Reads one agent directory; the scan's per-agent step, open to callers that need one agent
    // without a whole scan. Its skills are its own only (not merged with the global ones).
    static core::Result<LoadedAgent> load_agent(const std::filesystem::path& dir);

private:
    std::filesystem::path agents_dir_;
    std::vector<SkillFile> global_skills_;
    std::map<std::string, LoadedAgent, std::less<>> agents_;
    std::vector<BrokenAgentDir> broken_;
    std::function<void()> after_listing_;
};

}  // namespace vellomar::agent
