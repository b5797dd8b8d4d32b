#include "cli/commands/agent_status.hpp"

#include "cli/commands/agent_dir.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/home.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_file_lock.hpp"
#include "core/fs.hpp"
#include "core/toml_edit.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

const std::string& agent_argument(const Cli& cli) {
    const auto& sub = *std::get<cli::commands::Agent>(cli.command).command;
    if (const auto* pause = std::get_if<agent_commands::Pause>(&sub)) return pause->agent;
    return std::get<agent_commands::Resume>(sub).agent;
}

// The file may carry channel tokens: a user who restricted it keeps the restriction.
unsigned file_mode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0644;
    return st.st_mode & 0777;
}

}  // namespace

core::Result<void> set_agent_status(const fs::path& home, std::string_view agent, core::AgentStatus status) {
    auto found = existing_agent_toml(home, agent);
    if (!found) return core::fail(found.error());
    const auto& path = *found;
    // The dashboard edits the same file: one change at a time, each from what the last one left.
    auto lock = core::AgentFileLock::acquire(path.parent_path());
    if (!lock) return core::fail(core::Error::config(fmt::format("Failed to lock agent.toml: {}", lock.error())));

    auto text = core::read_file(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) return core::fail(core::Error::config(fmt::format("Failed to read agent.toml: {}", text.error().detail())));
    // The typed reader decides whether the file is an agent definition at all; the edit itself
    // replaces the status value only, so comments, layout and the tables other subsystems keep in
    // the same file ([runtime], [odoo], ...) stay as the person wrote them.
    auto config = core::AgentConfig::parse(*text);
    if (!config)
        return core::fail(core::Error::config(fmt::format("Failed to parse agent.toml: {}", config.error().detail())));
    constexpr std::size_t STATUS_POSITION = 3;  // name, display_name, role, status, ...
    auto out = core::toml::set_key(*text, "agent", "status", core::toml::Value::text(core::as_str(status)),
                                   STATUS_POSITION);
    if (!out)
        return core::fail(core::Error::config(fmt::format("Failed to serialise agent.toml: {}", out.error().detail())));
    if (auto w = core::atomic_write(path, *out, {.mode = file_mode(path)}); !w)
        return core::fail(core::Error::config(fmt::format("Failed to write agent.toml: {}", w.error().detail())));

    fmt::print("  {} Agent '{}' is now {}\n", style::green_bold("✓"), agent, core::as_str(status));
    return {};
}

CommandResult agent_pause(const Cli& cli) {
    if (auto r = set_agent_status(vellomar_home(), agent_argument(cli), core::AgentStatus::Paused); !r)
        return std::unexpected(r.error());
    return {};
}

CommandResult agent_resume(const Cli& cli) {
    if (auto r = set_agent_status(vellomar_home(), agent_argument(cli), core::AgentStatus::Active); !r)
        return std::unexpected(r.error());
    return {};
}

}  // namespace vellomar::cli::commands
