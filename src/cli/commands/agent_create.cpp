#include "cli/commands/agent_create.hpp"

#include "agent/agent_hook_installer.hpp"
#include "agent/mcp_config.hpp"
#include "agent/text_io.hpp"
#include "cli/commands/agent_dir.hpp"
#include "core/agent_id.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/commands/version.hpp"
#include "cli/home.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/record_io.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>


namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

// The knowledge-base instructions every new agent's CLAUDE.md carries.
constexpr std::string_view WIKI_SECTION = R"WIKI(## Wiki Knowledge Base

This agent maintains a structured wiki at `wiki/`.
Read `wiki/_schema.md` for structure conventions.

### MCP Tools
- `wiki_ls` — List all wiki pages with titles and timestamps
- `wiki_read` — Read a specific page (supports `_index.md`, `_schema.md`)
- `wiki_write` — Create or update a page (auto-updates `_index.md` and `_log.md`)
- `wiki_search` — Full-text search across all pages

### When to update the wiki
- After learning new domain knowledge from conversations
- After receiving user corrections or feedback
- After discovering contradictions with existing knowledge
- When a query answer is worth preserving

### Index-first navigation
Always read `wiki/_index.md` before searching individual pages.
The index contains one-line summaries of every page.

### Knowledge Layers
Pages have a `layer` field controlling injection frequency:
- `identity` (L0) — Agent identity, always in context
- `core` (L1) — Core facts, always in context
- `context` (L2) — Recent decisions, daily refresh
- `deep` (L3) — Deep knowledge, search-only (default)

### Trust Score
Pages have a `trust` field (0.0-1.0) indicating reliability:
- `0.9+` verified, `0.7-0.8` reviewed, `0.5` default, `<0.3` needs review
- Search results are ranked by trust-weighted score

### Page creation workflow
1. Determine the correct subdirectory (`entities/`, `concepts/`, `sources/`, `synthesis/`)
2. Choose a kebab-case filename
3. Write content with YAML frontmatter (title, created, updated, tags, related, sources, layer, trust)
4. Include cross-references to related pages using relative markdown links
5. `wiki_write` handles `_index.md` and `_log.md` updates automatically

### Maintenance
Periodically (suggested: weekly) run a lint pass:
1. Read `_index.md` and check for broken links
2. Identify pages with no inbound links (orphans)
3. Check for contradictions between pages
4. Update stale summaries where newer sources exist
5. Strengthen cross-references between related topics
)WIKI";

std::string render_soul_md(const NewAgent& a) {
    return fmt::format(
        "# {0}\n"
        "\n"
        "I am {0}, a {1} AI agent powered by Vellomar.\n"
        "\n"
        "## Core Values\n"
        "\n"
        "- Helpful and precise\n"
        "- Clear in communication\n"
        "- Focused on the task at hand\n"
        "\n"
        "{2}",
        a.display_name, core::as_str(a.role), SOUL_TOOL_USE_SECTION);
}

std::string render_claude_md(const NewAgent& a) {
    return fmt::format("# {}\n\nAgent managed by Vellomar v{}.\n\n{}\n", a.display_name, current_version(), WIKI_SECTION);
}

// Fills the staged directory. Nothing in it is visible until the rename, so the files are
// written in place without a sync each and the whole tree is synced once at the end, before the
// rename.
core::Result<void> write_agent_directory(const fs::path& dir, const NewAgent& agent, std::string_view agent_toml,
                                         const AgentExtras& extras) {
    for (const auto& d : {dir / "SKILLS", dir / "memory", dir / ".claude"}) {
        if (::mkdir(d.c_str(), 0755) != 0)
            return core::fail(core::Error::agent(fmt::format("Failed to create {}: {}", d.string(), std::strerror(errno))));
    }
    if (auto w = core::write_new_file(dir / "agent.toml", agent_toml); !w)
        return core::fail(core::Error::agent(fmt::format("Failed to write agent.toml: {}", w.error().detail())));
    if (auto w = core::write_new_file(dir / "SOUL.md", extras.soul_md ? *extras.soul_md : render_soul_md(agent)); !w)
        return core::fail(core::Error::agent(fmt::format("Failed to write SOUL.md: {}", w.error().detail())));
    for (const auto& [name, text] : extras.skills) {
        if (auto w = core::atomic_write(dir / "SKILLS" / name, text, {.fsync = false}); !w)
            return core::fail(core::Error::agent(fmt::format("Failed to write SKILLS/{}: {}", name, w.error().detail())));
    }
    // The agent works without it; a failure here does not undo the agent.
    (void)core::write_new_file(dir / "CLAUDE.md", render_claude_md(agent));
    const auto bin = extras.vellomar_bin ? *extras.vellomar_bin : core::resolve_vellomar_bin();
    const auto mcp = agent::new_agent_mcp_json(bin);
    if (auto w = core::write_new_file(dir / agent::MCP_CONFIG_FILE, mcp); !w)
        return core::fail(core::Error::agent(fmt::format("Failed to write .mcp.json: {}", w.error().detail())));
    if (extras.file_guard_hook) {
        auto hooked = agent::ensure_agent_hook_settings_blocking(dir, bin);
        if (!hooked) return core::fail(core::Error::agent(fmt::format("Failed to write .claude/settings.json: {}", hooked.error())));
    }
    if (extras.written) extras.written(dir);
    return core::sync_tree(dir);
}

// What is already at agents/<id> means for a create: an agent is kept, anything else is an error.
core::Result<CreateOutcome> outcome_for_existing(const AgentDir& dir) {
    if (dir.state == AgentDir::State::Broken) return core::fail(broken_agent_dir(dir.path, dir.problem));
    return CreateOutcome::AlreadyExists;
}

}  // namespace

const std::string_view SOUL_TOOL_USE_SECTION =
    "## Tool Use\n"
    "\n"
    "- To create sub-agents, call the `create_agent` MCP tool. Never fabricate agent creation in plain text.\n"
    "- To delegate work, use `send_to_agent` or `spawn_agent`.\n"
    "- When uncertain about state, call `list_agents` first.\n";

std::string normalise_agent_name(std::string_view name) {
    std::string id = core::unicode::to_lower(name);
    for (auto& c : id)
        if (c == ' ') c = '-';
    return id;
}

core::Error invalid_agent_name(std::string_view id) {
    return core::Error::agent(fmt::format(
        "Invalid agent name '{}'. Must be lowercase alphanumeric + hyphen, 1-64 chars, no leading/trailing dash.", id));
}

core::Result<std::string> render_agent_toml(const NewAgent& a) {
    core::record::Writer w;
    w.table = "agent";
    auto quoted = [&](std::string_view key, std::string_view value) {
        w.key = key;
        std::string out;
        core::record::write_text(w, out, value);
        return out;
    };
    std::string text = fmt::format(
        "[agent]\n"
        "name = {}\n"
        "display_name = {}\n"
        "role = {}\n"
        "status = \"active\"\n"
        "trigger = {}\n"
        "reports_to = {}\n"
        "icon = {}\n"
        "\n"
        "[model]\n"
        "preferred = \"claude-sonnet-4-6\"\n"
        "fallback = \"claude-haiku-4-5\"\n"
        "account_pool = [\"main\"]\n"
        "api_mode = \"auto\"\n"
        "\n"
        "[container]\n"
        "timeout_ms = 1800000\n"
        "max_concurrent = 1\n"
        "readonly_project = true\n"
        "additional_mounts = []\n"
        "\n"
        "[heartbeat]\n"
        "enabled = false\n"
        "interval_seconds = 3600\n"
        "max_concurrent_runs = 1\n"
        "cron = \"\"\n"
        "\n"
        "[budget]\n"
        "monthly_limit_cents = 5000\n"
        "warn_threshold_percent = 80\n"
        "hard_stop = true\n"
        "\n"
        "[permissions]\n"
        "can_create_agents = false\n"
        "can_send_cross_agent = true\n"
        "can_modify_own_skills = true\n"
        "can_modify_own_soul = false\n"
        "can_schedule_tasks = false\n"
        "allowed_channels = [\"*\"]\n"
        "\n"
        "[evolution]\n"
        "micro_reflection = true\n"
        "meso_reflection = true\n"
        "macro_reflection = true\n"
        "skill_auto_activate = false\n"
        "skill_security_scan = true\n",
        quoted("name", a.id), quoted("display_name", a.display_name), quoted("role", core::as_str(a.role)),
        quoted("trigger", a.trigger), quoted("reports_to", a.reports_to), quoted("icon", a.icon));
    if (w.error) return core::fail(core::Error::agent(fmt::format("Failed to write agent.toml: {}", *w.error)));
    return text;
}

core::Result<std::string> render_agent_toml(const NewAgent& agent, const std::function<void(core::AgentConfig&)>& change) {
    auto base = render_agent_toml(agent);
    if (!base) return base;
    auto config = core::AgentConfig::parse(*base);
    if (!config) return core::fail(config.error());
    change(*config);
    return config->to_toml();
}

core::Result<StagedAgent> stage_agent_directory(const fs::path& home, const NewAgent& agent, std::string_view agent_toml,
                                               const AgentExtras& extras) {
    const auto agents = home / "agents";
    if (auto made = core::create_dirs(agents); !made)
        return core::fail(core::Error::agent(fmt::format("Failed to create {}: {}", agents.string(), made.error().detail())));
    auto dir = resolve_agent_dir(home, agent.id);
    if (!dir) return core::fail(dir.error());
    StagedAgent staged;
    staged.home_ = home;
    staged.id_ = agent.id;
    if (dir->state != AgentDir::State::Absent) {
        auto kept = outcome_for_existing(*dir);
        if (!kept) return core::fail(std::move(kept.error()));
        staged.kept_ = *kept;
        return staged;
    }
    auto built = core::StagedDir::stage(dir->path, [&](const fs::path& temp) { return write_agent_directory(temp, agent, agent_toml, extras); });
    if (!built) {
        if (built.error().kind() != core::Error::Kind::Io) return core::fail(std::move(built.error()));
        return core::fail(core::Error::agent(fmt::format("Failed to create {}: {}", dir->path.string(), built.error().detail())));
    }
    staged.dir_.emplace(std::move(*built));
    return staged;
}

core::Result<CreateOutcome> StagedAgent::publish() {
    if (!dir_) return kept_;
    auto built = dir_->publish();
    const auto path = home_ / "agents" / id_;
    if (!built) return core::fail(core::Error::agent(fmt::format("Failed to create {}: {}", path.string(), built.error().detail())));
    if (*built == core::DirBuild::AlreadyExists) {
        // Another create got there first.
        auto now = resolve_agent_dir(home_, id_);
        if (!now) return core::fail(now.error());
        if (now->state != AgentDir::State::Absent) return outcome_for_existing(*now);
        return core::fail(core::Error::agent(fmt::format("Failed to create {}: it appeared and went again", path.string())));
    }
    return CreateOutcome::Created;
}

core::Result<CreateOutcome> create_agent_directory(const fs::path& home, const NewAgent& agent,
                                                   std::string_view agent_toml, const AgentExtras& extras) {
    auto staged = stage_agent_directory(home, agent, agent_toml, extras);
    if (!staged) return core::fail(std::move(staged.error()));
    return staged->publish();
}

namespace {

// "qa-bot" → "Qa Bot": the name's words, each with a capital.
std::string title_cased(std::string_view id) {
    std::string out;
    bool start = true;
    for (const char c : id) {
        if (c == '-') {
            out += ' ';
            start = true;
            continue;
        }
        out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out;
}

}  // namespace

CommandResult agent_create(const Cli& cli) {
    const auto& args = std::get<agent_commands::Create>(*std::get<cli::commands::Agent>(cli.command).command);

    NewAgent agent;
    agent.id = normalise_agent_name(args.name);
    if (!core::is_agent_name(agent.id)) return core::fail(invalid_agent_name(agent.id));
    agent.display_name = args.display_name.value_or(title_cased(agent.id));
    if (args.role) {
        auto role = core::agent_role_from_str(*args.role);
        if (!role) return core::fail(core::Error::agent("--role: " + role.error()));
        agent.role = *role;
    }
    agent.reports_to = args.reports_to.value_or("");
    agent.icon = args.icon.value_or("🤖");
    agent.trigger = args.trigger.value_or("@" + agent.display_name);
    auto agent_toml = render_agent_toml(agent);
    if (!agent_toml) return core::fail(agent_toml.error());

    const auto home = vellomar_home();
    const auto dir = home / "agents" / agent.id;
    auto created = create_agent_directory(home, agent, *agent_toml);
    if (!created) return core::fail(created.error());
    if (*created == CreateOutcome::AlreadyExists) {
        fmt::print("  {} Agent '{}' already exists at {}\n", commands::red("✗"), agent.id, dir.string());
        return {};
    }

    fmt::print("  {} Created agent '{}' ({}) at {}\n", commands::green_bold("✓"), agent.id, core::as_str(agent.role),
               dir.string());
    fmt::print("  {} {}\n", commands::cyan("→"),
               commands::dimmed(fmt::format("Run `vellomar agent run {}` to start a session", agent.id)));
    return {};
}

}  // namespace vellomar::cli::commands
