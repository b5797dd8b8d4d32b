/*
 * Walks every agent the registry finds under the home's agents directory and compares three
 * expected files with what is on disk. The missing ones are built from the agent's loaded config,
 * or from one shared MCP text, and written in turn. The first error ends the whole run, yet files
 * already written stay, so another run picks up with whatever is still missing.
 */
#include "cli/commands/migrate.hpp"

#include "agent/agent_registry.hpp"
#include "agent/mcp_config.hpp"
#include "agent/text_io.hpp"
#include "cli/home.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MIGRATE_TARGET = "vellomar_cli::migrate";
constexpr std::string_view SETTINGS_FILE = ".claude/settings.local.json";
constexpr std::string_view CLAUDE_FILE = "CLAUDE.md";

// A braced list whose elements are all pairs starting with a string becomes a JSON object, so
// `permissions` is a nested object and not an array. The text is indented by two spaces and has no
// newline at its end.
std::string settings_json(const core::AgentConfig& c) {
    // nlohmann::json keeps object keys sorted, the order these files are written in.
    nlohmann::json doc = {{"model", c.model.preferred},
                          {"permissions", {{"allow_bash", c.permissions.can_modify_own_skills}, {"allow_mcp", true}}}};
    return doc.dump(2);
}

std::string claude_md(const core::AgentConfig& c) {
    return fmt::format(
        "# Agent Configuration\n"
        "\n"
        "- Name: {}\n"
        "- Role: {}\n"
        "- Trigger: {}\n"
        "\n"
        "## Guidelines\n"
        "- Use tools defined in .mcp.json when needed\n"
        "- Respect budget limits\n",
        c.agent.display_name, core::utf8::ascii_lower(core::debug_name(c.agent.role)), c.agent.trigger);
}

// Writes the file only when nothing is there yet, so a racing writer or a person's file wins.
// True when this call created it.
core::Result<bool> write_if_missing(const fs::path& path, std::string_view content) {
    // Creation and the existence check are one step here, since a file can appear after the caller
    // looked for it. An existing file is no error: it comes back as false.
    auto created = core::create_exclusive_owner_only(path, content);
    if (!created) return core::fail(core::Error::config(fmt::format("Failed to write {}: {}", path.string(), created.error().detail())));
    return created->created;
}

}  // namespace

CommandResult migrate(const Cli&) {
    const auto home = vellomar_home();
    fmt::print("Migrating agents to Claude Code format...\nHome: {}\n\n", home.string());
    std::fflush(stdout);

    const auto agents_dir = home / "agents";
    // A missing agents directory is an error, while one that holds no agents ends in success
    // further down.
    if (!agent::present(agents_dir))
        return core::fail(core::Error::config(fmt::format("Agents directory not found: {}", agents_dir.string())));
    agent::AgentRegistry registry(agents_dir);
    if (auto scanned = registry.scan(); !scanned) return scanned;
    const auto agents = registry.list();
    if (agents.empty()) {
        fmt::print("No agents found to migrate.\n");
        return {};
    }

    // Built once, because the text depends on the resolved binary and not on the agent.
    const std::string mcp_json = agent::new_agent_mcp_json(core::resolve_vellomar_bin());
    std::size_t migrated = 0, skipped = 0;
    for (const auto* a : agents) {
        const auto& c = a->config;
        // This order is also the order of writing and of the names in the [OK] line.
        const std::array<std::string_view, 3> files = {SETTINGS_FILE, CLAUDE_FILE, agent::MCP_CONFIG_FILE};
        std::vector<std::string_view> missing;
        for (auto f : files)
            if (!agent::present(a->dir / f)) missing.push_back(f);
        // An agent counts as migrated only when all three files exist; with just CLAUDE.md
        // missing, it goes on and gets that one file.
        if (missing.empty()) {
            log::emit(log::Level::Info, MIGRATE_TARGET, "already migrated, skipping", {{"agent", c.agent.name}});
            ++skipped;
            continue;
        }
        log::emit(log::Level::Info, MIGRATE_TARGET, "migrating agent", {{"agent", c.agent.name}});
        // The settings file lives in this subdirectory, so it has to exist before the loop below
        // writes.
        if (auto made = core::create_dirs(a->dir / ".claude"); !made)
            return core::fail(core::Error::config(
                fmt::format("Failed to create .claude/ for agent '{}': {}", c.agent.name, made.error().detail())));

        std::vector<std::string_view> written;
        for (auto f : missing) {
            const auto path = a->dir / f;
            // Three outcomes share this value: an error, true for a file written now, false for
            // one that turned up in the meantime.
            core::Result<bool> done = false;
            if (f == SETTINGS_FILE) {
                done = write_if_missing(path, settings_json(c));
            } else if (f == CLAUDE_FILE) {
                done = write_if_missing(path, claude_md(c));
            } else {
                auto w = agent::write_mcp_json(path, mcp_json);
                if (!w) done = core::fail(core::Error::config(fmt::format("Failed to write {}: {}", path.string(), w.error().detail())));
                else done = true;
            }
            if (!done) return core::fail(done.error());
            if (*done) written.push_back(f);
        }
        // Reached when each missing file was created by someone else after the presence check, so
        // the agent counts as skipped.
        if (written.empty()) {
            ++skipped;
            continue;
        }
        std::string names;
        for (auto f : written) names += (names.empty() ? "" : ", ") + std::string(f);
        fmt::print("  [OK] {} ({}) -> {}\n", c.agent.display_name, c.agent.name, names);
        ++migrated;
    }
    fmt::print("\nMigration complete: {} migrated, {} skipped.\n", migrated, skipped);
    return {};
}

}  // namespace vellomar::cli::commands
