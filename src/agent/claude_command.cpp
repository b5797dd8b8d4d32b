#include "agent/claude_command.hpp"

#include "agent/agent_hook_installer.hpp"
#include "core/claude_locate.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace vellomar::agent {

namespace {

constexpr std::string_view CLAUDE_COMMAND_TARGET = "vellomar_agent::claude_command";

ModelError spawn_error(std::string_view what, std::string_view why) {
    ModelError error(fmt::format("claude CLI spawn error: {}: {}", what, why), CallOutcome::Transport);
    error.local = true;
    return error;
}

// An empty owner-only folder under `base` (the system's temporary folder when empty), removed with
// whatever the run left in it when its command goes.
std::expected<core::PrivateFolder, std::string> make_scratch_folder(const std::filesystem::path& base) {
    std::error_code ec;
    const auto parent = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
    if (ec) return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
    auto made = core::PrivateFolder::make(parent, "vellomar-job-");
    if (!made) return std::unexpected(fmt::format("{}: {}", (parent / "vellomar-job-XXXXXX").string(), std::strerror(made.error())));
    return std::move(*made);
}

}  // namespace

std::map<std::string, std::string> ClaudeCommand::child_environment() const {
    std::map<std::string, std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    // A child started from inside another `claude` would take itself for a nested session.
    out.erase("CLAUDECODE");
    for (const auto& [name, value] : env) {
        if (value.empty()) out.erase(name);
        else out[name] = value;
    }
    return out;
}

core::Command ClaudeCommand::print_command() const {
    core::Command c = core::async_command_for(program);
    c.args = args;
    c.cwd = cwd;
    c.clear_env_except({});
    for (auto& [name, value] : child_environment()) c.set_env(name, std::move(value));
    if (input) c.input(*input);
    return c;
}

namespace {

// The agent's file guard in `agent_dir`, for a child under `account_env`: installed, and nothing
// in the settings the program will read (the user's own are the account's folder's when it names
// one) switching it off. Without it the agent could write outside its own files: no run rather
// than an unguarded one.
std::expected<void, ModelError> guard_agent_folder(const ClaudeCommandRequest& request, const std::filesystem::path& agent_dir) {
    const auto bin = request.vellomar_bin ? request.vellomar_bin() : core::resolve_vellomar_bin();
    auto refuse = [&](const std::string& why) {
        log::emit(log::Level::Warn, CLAUDE_COMMAND_TARGET, "Agent-file-guard hook not in force — refusing to spawn",
                  {{"agent_dir", agent_dir.string()}, {"error", why}});
        return std::unexpected(spawn_error("agent-file-guard hook", why));
    };
    if (auto installed = ensure_agent_hook_settings_blocking(agent_dir, bin); !installed) return refuse(installed.error());
    if (auto off = guard_problem(agent_dir, request.account_env)) return refuse(*off);
    return {};
}

}  // namespace

std::expected<ClaudeCommand, ModelError> make_claude_command(const ClaudeCommandRequest& request) {
    const auto child = route_child(request.route);
    auto program = request.locate ? request.locate() : core::which_claude();
    if (!program) return std::unexpected(ModelError(std::string(CLAUDE_CLI_NOT_FOUND), CallOutcome::BinaryMissing));
    ClaudeCommand out;
    out.program = std::move(*program);

    if (child.room == RouteRoom::Scratch) {
        auto made = make_scratch_folder(request.temp_dir);
        if (!made) {
            log::emit(log::Level::Warn, CLAUDE_COMMAND_TARGET, "No scratch folder for a model question", {{"error", made.error()}});
            return std::unexpected(spawn_error("scratch folder", made.error()));
        }
        out.scratch.emplace(std::move(*made));
        out.cwd = out.scratch->path();
    } else {
        if (child.file_guard && request.agent_dir)
            if (auto guarded = guard_agent_folder(request, *request.agent_dir); !guarded) return std::unexpected(std::move(guarded.error()));
        // The program reads the project settings of the folder it runs in: a turn that works in a
        // folder of its own (a worktree) carries the guard there too, or it would run without it.
        if (child.file_guard && request.agent_dir && request.work_dir && *request.work_dir != *request.agent_dir)
            if (auto guarded = guard_agent_folder(request, *request.work_dir); !guarded) return std::unexpected(std::move(guarded.error()));
        if (request.work_dir) out.cwd = *request.work_dir;
        else if (request.agent_dir) out.cwd = *request.agent_dir;
    }

    auto args = request.args;
    if (!request.system_prompt.empty()) {
        std::string error;
        // Never inline: `ps` would show the system prompt to every user of the machine.
        auto file = PromptFile::create(request.temp_dir, request.system_prompt, error);
        if (!file) return std::unexpected(spawn_error("system prompt file", error));
        out.prompt_file.emplace(std::move(*file));
        args.system_prompt_file = out.prompt_file->path();
    }
    out.args = claude_args(request.route, args);
    // The prompt is chat text: on standard input it can never be read as an option.
    if (!args.message) out.input = request.prompt;

    auto& env = out.env;
    if (args.caps && args.caps->browser_via_bash) env["VELLOMAR_BROWSER_VIA_BASH"] = "1";
    if (!child.thinking) env["MAX_THINKING_TOKENS"] = "0";
    if (!core::env::text("CLAUDE_CODE_MAX_RETRIES")) env["CLAUDE_CODE_MAX_RETRIES"] = std::string(PROGRAM_MAX_RETRIES);
    if (!child.session_titles && !core::env::text(SESSION_TITLES_OFF)) env[std::string(SESSION_TITLES_OFF)] = "1";
    if (request.account_env.empty() && child.installation_key && request.installation_key)
        if (auto key = request.installation_key()) env["ANTHROPIC_API_KEY"] = std::move(*key);
    for (const auto& [name, value] : request.account_env) env[name] = value;
    for (const auto& [name, value] : request.turn_env) env[name] = value;
    return out;
}

}  // namespace vellomar::agent
