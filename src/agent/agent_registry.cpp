#include "agent/agent_registry.hpp"

#include "agent/text_io.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/blocking_work.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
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

bool pty_pool_enabled_in(const core::tree::Node& agent_toml) {
    const auto* enabled = core::record::find(agent_toml, {"runtime", "pty_pool_enabled"});
    return enabled != nullptr && enabled->kind == core::tree::Node::Kind::Boolean && enabled->boolean;
}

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
    // Parsed once: the record and the table beside it come from the same reading.
    auto doc = core::toml_tree::parse(*raw);
    auto config = doc ? core::AgentConfig::read(*doc) : core::Result<core::AgentConfig>(std::unexpect, std::move(doc.error()));
    if (!config) {
        log::emit(log::Level::Error, AGENT_REGISTRY_TARGET, "failed to parse agent.toml",
                  {{"path", toml_path.string()}, {"error", config.error().detail()}});
        return core::fail(config.error());
    }
    config->proactive.sanitize();
    config->sticker.sanitize();

    LoadedAgent agent{.config = std::move(*config), .dir = dir};
    agent.pty_pool_enabled = pty_pool_enabled_in(*doc);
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

// What one directory held when it was read: no agent.toml (nothing there, or a directory that is
// no agent), or the load of the agent it holds.
struct Loaded {
    bool present = false;
    std::optional<core::Result<LoadedAgent>> agent;
};

Loaded read_dir(const fs::path& dir) {
    Loaded out;
    // Only a missing agent.toml means "no agent here"; a dangling or unreadable one is a broken
    // agent, and loading it says why.
    out.present = agent::present(dir / "agent.toml");
    if (out.present) out.agent.emplace(AgentRegistry::load_agent(dir));
    return out;
}

// An agent on its way is renamed from where it is staged into its place at any moment: before
// the listing, between the listing and the reads, or between two of its files. What is in place
// is taken first (the agent arrived, or another one was there before it); else the staging, when
// it is still there once read (it moves once and never comes back, so every file was read from
// it whole); else whatever is in place by then.
Loaded read_on_its_way(const fs::path& place, const fs::path& staged) {
    if (auto in_place = read_dir(place); in_place.present) return in_place;
    if (auto from_staging = read_dir(staged); from_staging.present && agent::present(staged / "agent.toml")) return from_staging;
    return read_dir(place);
}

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
        bool listed = true;
        std::optional<fs::path> staged;  // an agent on its way: where its files are until it is in place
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
        candidates.push_back({.dir_name = dir_name, .path = candidate});
    }
    // Whether the listing saw an agent on its way in place says nothing of where its files are by
    // the time they are read: a listed directory may still lack them, an unlisted one have them.
    for (const auto& p : pending) {
        auto same = std::find_if(candidates.begin(), candidates.end(), [&p](const Candidate& c) { return c.dir_name == p.dir_name; });
        if (same != candidates.end()) same->staged = p.files_at;
        else candidates.push_back({.dir_name = p.dir_name, .path = agents_dir_ / p.dir_name, .listed = false, .staged = p.files_at});
    }
    if (after_listing_) after_listing_();

    // Each agent's files are read and parsed on a thread of its own (fifty agents take a few
    // milliseconds one after another); the results are taken in the listing's order, as before.
    std::vector<Loaded> loads(candidates.size());
    core::run_in_parallel(candidates.size(), SCAN_THREADS, [&](std::size_t i) {
        const auto& c = candidates[i];
        loads[i] = c.staged ? read_on_its_way(c.path, *c.staged) : read_dir(c.path);
        if (loads[i].agent && *loads[i].agent) (*loads[i].agent)->dir = c.path;
    });
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& dir_name = candidates[i].dir_name;
        const auto& candidate = candidates[i].path;
        if (!loads[i].present) {
            // An agent on its way that is neither staged nor in place any more was never made.
            if (!candidates[i].listed && !agent::present(candidate)) continue;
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
