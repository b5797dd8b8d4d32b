// The one place a `claude` command is made: where the program is, the argument vectors, the
// child's variables, the system prompt's file and the file-guard hook.
#include "gateway/model/launcher.hpp"

#include "gateway/model/accounts.hpp"

#include "agent/claude_args.hpp"

#include "agent/agent_hook_installer.hpp"
#include "core/claude_locate.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>



namespace vellomar::gateway::model {

namespace {

constexpr std::string_view LAUNCHER_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

std::optional<std::string> locate_claude(const std::function<std::optional<std::string>()>& locate) {
    return locate ? locate() : core::which_claude();
}

std::optional<std::string> install_agent_hook(const std::filesystem::path& agent_dir,
                                              const std::function<std::filesystem::path()>& vellomar_bin) {
    const auto bin = vellomar_bin ? vellomar_bin() : core::resolve_vellomar_bin();
    auto installed = agent::ensure_agent_hook_settings_blocking(agent_dir, bin);
    if (installed) return std::nullopt;
    return installed.error();
}

void add_turn_env(const TurnContext& ctx, EnvMap& env) {
    if (ctx.reply_channel) env["VELLOMAR_REPLY_CHANNEL"] = *ctx.reply_channel;
    if (ctx.turn_id) env["VELLOMAR_TURN_ID"] = *ctx.turn_id;
    if (ctx.session_id) env["VELLOMAR_SESSION_ID"] = *ctx.session_id;
}

EnvMap reply_child_env(const EnvMap& account_env, const core::CapabilitiesConfig& caps, const std::filesystem::path& home) {
    EnvMap env;
    if (caps.browser_via_bash) env["VELLOMAR_BROWSER_VIA_BASH"] = "1";
    if (account_env.empty())
        if (auto key = api_key_if_any_blocking(home)) env["ANTHROPIC_API_KEY"] = *key;
    for (const auto& [name, value] : account_env) env[name] = value;
    return env;
}

std::optional<std::filesystem::path> agent_mcp_config(const std::optional<std::filesystem::path>& agent_dir) {
    if (!agent_dir) return std::nullopt;
    auto mcp = *agent_dir / ".mcp.json";
    std::error_code ec;
    if ((void)std::filesystem::status(mcp, ec), ec || !std::filesystem::exists(mcp, ec)) return std::nullopt;
    return mcp;
}

std::expected<PreparedCommand, ModelError> prepare_print_command(const std::string& claude_path, const ModelRequest& request) {
    const auto& options = request.options;
    PreparedCommand out{core::async_command_for(claude_path), std::nullopt, std::nullopt};
    auto& c = out.command;
    if (request.agent_dir) {
        // Without the hook the agent could write outside its own files: no run rather than an
        // unguarded one.
        if (auto error = install_agent_hook(*request.agent_dir, options.vellomar_bin)) {
            log::emit(log::Level::Warn, LAUNCHER_TARGET, "Failed to install agent-file-guard hook — refusing to spawn",
                      {{"agent_dir", request.agent_dir->string()}, {"error", *error}});
            return std::unexpected(ModelError(fmt::format("claude CLI spawn error: agent-file-guard hook: {}", *error), CallOutcome::Transport));
        }
        c.cwd = *request.agent_dir;
    } else if (request.work_dir) {
        c.cwd = *request.work_dir;
    }
    const auto caps = request.caps.value_or(core::CapabilitiesConfig{});
    // A reply without an account runs on the installation's key; a dispatched turn without one
    // on the gateway's own environment.
    EnvMap env;
    if (request.route == agent::ClaudeRoute::Dispatcher) {
        if (caps.browser_via_bash) env["VELLOMAR_BROWSER_VIA_BASH"] = "1";
        for (const auto& [name, value] : request.account_env) env[name] = value;
    } else {
        env = reply_child_env(request.account_env, caps, request.home);
    }
    if (request.ctx.delegation_env) {
        for (const auto& [name, value] : *request.ctx.delegation_env) env[name] = value;
    } else if (request.route == agent::ClaudeRoute::Dispatcher) {
        log::debug(LAUNCHER_TARGET, "No DELEGATION_ENV task-local — delegation depth tracking inactive");
    }
    add_turn_env(request.ctx, env);
    for (const auto& [name, value] : env) {
        if (value.empty()) c.remove_env(name);
        else c.set_env(name, value);
    }
    c.remove_env("CLAUDECODE");

    agent::ClaudeArgsRequest args{.model = request.model, .caps = caps,
                                  .mcp_config = agent_mcp_config(request.agent_dir), .bare = request.ctx.bare_mode};
    if (!request.system_prompt.empty()) {
        std::string error;
        if (auto file = PromptFile::create(options.temp_dir, request.system_prompt, error)) out.prompt_file.emplace(std::move(*file));
        // Never inline: `ps` would show the system prompt to every user of the machine.
        if (!out.prompt_file)
            return std::unexpected(ModelError(fmt::format("claude CLI spawn error: system prompt file: {}", error), CallOutcome::Transport));
        args.system_prompt_file = out.prompt_file->path();
    }
    c.args = agent::claude_args(request.route, args);
    // The prompt is chat text: on standard input it can never be read as an option.
    c.input(request.prompt);
    if (core::env::text("VELLOMAR_STREAM_DEBUG") == "1") out.debug_log = request.home / "claude_stream.log";
    return out;
}

}  // namespace vellomar::gateway::model
