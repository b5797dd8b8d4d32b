#include "gateway/model/launcher.hpp"

#include "gateway/model/accounts.hpp"

#include "core/env.hpp"
#include "core/log.hpp"

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view LAUNCHER_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

std::optional<std::filesystem::path> agent_mcp_config(const std::optional<std::filesystem::path>& agent_dir) {
    if (!agent_dir) return std::nullopt;
    auto mcp = *agent_dir / ".mcp.json";
    std::error_code ec;
    if ((void)std::filesystem::status(mcp, ec), ec || !std::filesystem::exists(mcp, ec)) return std::nullopt;
    return mcp;
}

std::vector<std::pair<std::string, std::string>> turn_env(const TurnContext& ctx) {
    std::vector<std::pair<std::string, std::string>> env;
    if (ctx.delegation_env)
        for (const auto& [name, value] : *ctx.delegation_env) env.emplace_back(name, value);
    if (ctx.reply_channel) env.emplace_back("VELLOMAR_REPLY_CHANNEL", *ctx.reply_channel);
    if (ctx.turn_id) env.emplace_back("VELLOMAR_TURN_ID", *ctx.turn_id);
    if (ctx.session_id) env.emplace_back("VELLOMAR_SESSION_ID", *ctx.session_id);
    return env;
}

std::expected<agent::ClaudeCommand, ModelError> make_command(const ModelRequest& request) {
    const auto& options = request.options;
    if (!request.ctx.delegation_env && request.route == agent::ClaudeRoute::Dispatcher)
        log::debug(LAUNCHER_TARGET, "No DELEGATION_ENV task-local — delegation depth tracking inactive");
    agent::ClaudeCommandRequest made{
        .route = request.route,
        .args = {.model = request.model,
                 .caps = request.caps.value_or(core::CapabilitiesConfig{}),
                 .mcp_config = agent_mcp_config(request.agent_dir),
                 .bare = request.ctx.bare_mode},
        .system_prompt = request.system_prompt,
        .prompt = request.prompt,
        .agent_dir = request.agent_dir,
        .work_dir = request.work_dir,
        .account_env = request.account_env,
        .installation_key = [&home = request.home] { return api_key_if_any_blocking(home); },
        .turn_env = turn_env(request.ctx),
        .locate = options.locate_claude,
        .temp_dir = options.temp_dir,
        .vellomar_bin = options.vellomar_bin};
    return agent::make_claude_command(made);
}

std::expected<PreparedCommand, ModelError> prepare_print_command(const ModelRequest& request) {
    auto made = make_command(request);
    if (!made) return std::unexpected(std::move(made.error()));
    PreparedCommand out{made->print_command(), std::move(*made), std::nullopt};
    if (core::env::text("VELLOMAR_STREAM_DEBUG") == "1") out.debug_log = request.home / "claude_stream.log";
    return out;
}

}  // namespace vellomar::gateway::model
