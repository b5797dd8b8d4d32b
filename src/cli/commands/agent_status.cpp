/*
 * Pause and resume are the same operation with a different status value: both take the agent from
 * the parsed command and hand it to one shared function. That function finds the agent's TOML
 * file, edits the one key and prints the confirmation. Errors travel back as results, so the
 * confirmation appears only after the edit succeeded.
 */
#include "cli/commands/agent_status.hpp"

#include "agent/agent_file.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli/commands/term_style.hpp"
#include "cli/home.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/toml_edit.hpp"

#include <fmt/core.h>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

// Returns a reference into cli, valid only as long as cli is. A command that is neither Pause nor
// Resume makes the last std::get throw.
const std::string& agent_argument(const Cli& cli) {
    const auto& sub = *std::get<cli::commands::Agent>(cli.command).command;
    if (const auto* pause = std::get_if<agent_commands::Pause>(&sub)) return pause->agent;
    return std::get<agent_commands::Resume>(sub).agent;
}

}  // namespace

core::Result<void> set_agent_status(const fs::path& home, std::string_view agent, core::AgentStatus status) {
    auto found = existing_agent_toml(home, agent);
    if (!found) return core::fail(found.error());
    const auto& path = *found;
    // Only the status value changes, so comments, layout and the tables other subsystems keep in
    // the same file ([runtime], [odoo], ...) stay as the person wrote them.
    constexpr std::size_t STATUS_POSITION = 3;  // name, display_name, role, status, ...
    // The lookup gives the path of the file while the edit wants its directory, hence
    // parent_path(). The position counts from zero: name is 0, display_name 1, role 2, status 3.
    if (auto edited = agent::edit_agent_toml(path.parent_path(), "agent", "status",
                                             core::toml::Value::text(core::as_str(status)), STATUS_POSITION);
        !edited)
        return core::fail(edited.error());

    fmt::print("  {} Agent '{}' is now {}\n", commands::green_bold("✓"), agent, core::as_str(status));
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
