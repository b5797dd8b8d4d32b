#include "agent/agent_registry.hpp"

#include "agent/text_io.hpp"
#include "core/blocking_work.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view AGENT_REGISTRY_TARGET = "vellomar_agent::registry";

std::optional<std::string> load_optional_md(const fs::path& path) {
    if (!agent::present(path)) return std::nullopt;
    auto raw = agent::read_utf8_file(path);
    if (!raw) {
        // The agent still loads, but a persona text that silently went missing would change it.
        log::emit(log::Level::Warn, AGENT_REGISTRY_TARGET, "failed to read agent file, leaving it out",
                  {{"path", path.string()}, {"error", raw.error()}});
        return std::nullopt;
    }
    if (raw->empty()) return std::nullopt;
    return std::move(*raw);
}

std::vector<SkillFile> merge_skills(const std::vector<SkillFile>& global, std::vector<SkillFile> own) {
    std::unordered_set<std::string_view> own_names;
    for (const auto& s : own) own_names.insert(s.name);
    std::vector<SkillFile> merged;
    merged.reserve(global.size() + own.size());
    for (const auto& g : global)
        if (!own_names.contains(g.name)) merged.push_back(g);
    for (auto& s : own) merged.push_back(std::move(s));
    return merged;
}

}  // namespace

AgentRegistry::AgentRegistry(std::filesystem::path agents_dir) : agents_dir_(std::move(agents_dir)) {}

std::filesystem::path AgentRegistry::global_skills_dir() const {
    fs::path dir = agents_dir_;
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "home/agents/"
    if (dir.has_relative_path()) return dir.parent_path() / "skills";
    return dir / ".." / "skills";
}

core::Result<LoadedAgent> AgentRegistry::load_agent(const std::filesystem::path& dir) {
    const auto toml_path = dir / "agent.toml";
    auto raw = agent::read_utf8_file(toml_path);
    if (!raw) return core::fail(core::Error::agent(fmt::format("failed to read {}: {}", toml_path.string(), raw.error())));
    auto config = core::AgentConfig::parse(*raw);
    if (!config) {
        log::emit(log::Level::Error, AGENT_REGISTRY_TARGET, "failed to parse agent.toml",
                  {{"path", toml_path.string()}, {"error", config.error().detail()}});
        return core::fail(config.error());
    }
    config->proactive.sanitize();
    config->sticker.sanitize();

    LoadedAgent agent{.config = std::move(*config), .dir = dir};
    agent.soul = load_optional_md(dir / "SOUL.md");
    agent.identity = load_optional_md(dir / "IDENTITY.md");
    agent.memory = load_optional_md(dir / "MEMORY.md");
    agent.skills = agent::load_skills(dir / "SKILLS");
    agent.contract = load_contract(dir);
    return agent;
}

namespace {
// Enough to overlap the reads of a large team; more would only queue on the disk and the pool.
constexpr std::size_t SCAN_THREADS = 8;
}  // namespace

core::Result<void> AgentRegistry::scan() { return scan({}); }

core::Result<void> AgentRegistry::scan(const std::vector<PendingAgent>& pending) {
    const auto skills_dir = global_skills_dir();
    global_skills_ = agent::load_skills(skills_dir);
    if (!global_skills_.empty())
        log::emit(log::Level::Info, AGENT_REGISTRY_TARGET, "loaded global skills",
                  {{"count", std::to_string(global_skills_.size())}, {"dir", skills_dir.string()}});

    std::error_code ec;
    fs::directory_iterator it(agents_dir_, ec);
    if (ec)
        return core::fail(core::Error::agent(
            fmt::format("failed to read agents directory {}: {}", agents_dir_.string(), ec.message())));

    std::map<std::string, LoadedAgent, std::less<>> fresh;
    std::vector<BrokenAgentDir> broken;
    struct Candidate {
        std::string dir_name;
        fs::path path;
        fs::path read_from;
    };
    std::vector<Candidate> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return core::fail(core::Error::io(ec));
        const std::string dir_name = it->path().filename().string();
        const fs::path candidate = agents_dir_ / dir_name;
        std::error_code st_ec;
        // Follows a symbolic link; a plain entry answers from the listing without a stat.
        if (!it->is_directory(st_ec)) {
            // A plain file is no agent; a link to nowhere or an entry that cannot be looked at is
            // a broken one.
            if (st_ec)
                log::emit(log::Level::Warn, AGENT_REGISTRY_TARGET, "unreadable entry in agents directory, skipping",
                          {{"path", core::utf8_lossy(candidate.string())}, {"error", st_ec.message()}});
            continue;
        }
        if (!core::is_valid_utf8(dir_name)) {
            log::emit(log::Level::Warn, AGENT_REGISTRY_TARGET, "agent directory name is not UTF-8, skipping",
                      {{"path", core::utf8_lossy(candidate.string())}});
            continue;
        }
        if (dir_name.starts_with('_')) {
            log::emit(log::Level::Info, AGENT_REGISTRY_TARGET, "skipping underscore-prefixed directory", {{"dir", dir_name}});
            continue;
        }
        // No agent id starts with a dot: these are agents still being built (or left by a crash
        // while being built), never agents.
        if (dir_name.starts_with('.')) continue;
        candidates.push_back({dir_name, candidate, candidate});
    }
    for (const auto& p : pending) {
        const bool listed = std::any_of(candidates.begin(), candidates.end(), [&p](const Candidate& c) { return c.dir_name == p.dir_name; });
        if (!listed) candidates.push_back({p.dir_name, agents_dir_ / p.dir_name, p.files_at});
    }

    // Each agent's files are read and parsed on a thread of its own (fifty agents take a few
    // milliseconds one after another); the results are taken in the listing's order, as before.
    struct Loaded {
        bool present = false;
        std::optional<core::Result<LoadedAgent>> agent;
    };
    std::vector<Loaded> loads(candidates.size());
    core::run_in_parallel(candidates.size(), SCAN_THREADS, [&](std::size_t i) {
        // Only a missing agent.toml means "no agent here"; a dangling or unreadable one is a
        // broken agent, and loading it says why.
        loads[i].present = agent::present(candidates[i].read_from / "agent.toml");
        if (loads[i].present) {
            loads[i].agent.emplace(load_agent(candidates[i].read_from));
            if (*loads[i].agent) (*loads[i].agent)->dir = candidates[i].path;
        }
    });
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& [dir_name, candidate, read_from] = candidates[i];
        if (!loads[i].present) {
            log::emit(log::Level::Info, AGENT_REGISTRY_TARGET, "skipping non-agent directory (no agent.toml)", {{"dir", dir_name}});
            broken.push_back({candidate, "agent.toml is missing"});
            continue;
        }
        auto& loaded = *loads[i].agent;
        if (!loaded) {
            log::emit(log::Level::Warn, AGENT_REGISTRY_TARGET, "failed to load agent, skipping",
                      {{"dir", dir_name}, {"error", loaded.error().to_string()}});
            broken.push_back({candidate, loaded.error().to_string()});
            continue;
        }
        loaded->skills = merge_skills(global_skills_, std::move(loaded->skills));
        std::string name = loaded->config.agent.name;
        // Lookups use the declared name while paths (.mcp.json, VELLOMAR_AGENT_ID, workspaces) use
        // the directory's; a difference is legal but easy to miss, so it is said once per scan.
        if (name != dir_name)
            log::emit(log::Level::Warn, AGENT_REGISTRY_TARGET, "agent name differs from its directory name",
                      {{"agent", name}, {"dir", dir_name}});
        log::emit(log::Level::Info, AGENT_REGISTRY_TARGET, "loaded agent", {{"agent", name}, {"dir", dir_name}});
        fresh.insert_or_assign(std::move(name), std::move(*loaded));
    }

    agents_ = std::move(fresh);
    std::sort(broken.begin(), broken.end(), [](const auto& a, const auto& b) { return a.dir < b.dir; });
    broken_ = std::move(broken);
    if (log::enabled(log::Level::Info, AGENT_REGISTRY_TARGET)) {
        std::string names = "[";
        for (const auto& [name, _] : agents_) {
            if (names.size() > 1) names += ", ";
            names += name;
        }
        names += ']';
        log::emit(log::Level::Info, AGENT_REGISTRY_TARGET, "agent registry scan complete",
                  {{"count", std::to_string(agents_.size())}, {"agents", std::move(names)}});
    }
    return {};
}

const LoadedAgent* AgentRegistry::get(std::string_view name) const {
    auto it = agents_.find(name);
    return it == agents_.end() ? nullptr : &it->second;
}

std::vector<const LoadedAgent*> AgentRegistry::list() const {
    std::vector<const LoadedAgent*> out;
    out.reserve(agents_.size());
    for (const auto& [_, agent] : agents_) out.push_back(&agent);
    return out;
}

const LoadedAgent* AgentRegistry::main_agent() const {
    for (const auto& [_, agent] : agents_)
        if (agent.config.agent.role == core::AgentRole::Main) return &agent;
    return nullptr;
}

}  // namespace vellomar::agent
