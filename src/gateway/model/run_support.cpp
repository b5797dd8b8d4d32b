#include "gateway/model/run_support.hpp"

#include "core/log.hpp"
#include "gateway/model/model_context.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model::detail {

std::optional<std::string> locate_claude(const CallOptions& options) { return model::locate_claude(options.locate_claude); }

std::expected<PreparedCommand, ModelError> prepare_run(const RunRequest& run) {
    auto program = locate_claude(run.options);
    if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
    return prepare_print_command(*program, run);
}

agent::ClaudeArgsRequest args_request(const RunRequest& run, const core::CapabilitiesConfig& caps,
                                      const std::optional<PromptFile>& prompt_file) {
    agent::ClaudeArgsRequest request{.model = run.model, .resume_session = run.resume_session, .caps = caps,
                                     .mcp_config = agent_mcp_config(run.agent_dir)};
    if (prompt_file) request.system_prompt_file = prompt_file->path();
    return request;
}

std::expected<std::optional<PromptFile>, std::string> system_prompt_file(const RunRequest& run,
                                                                                       std::string_view spawn_error) {
    if (run.system_prompt.empty()) return std::nullopt;
    std::string error;
    auto file = PromptFile::create(run.options.temp_dir, run.system_prompt, error);
    if (!file) return std::unexpected(fmt::format("{}: system prompt file: {}", spawn_error, error));
    return file;
}

std::optional<std::string> install_hook(const std::filesystem::path& agent_dir, const CallOptions& options) {
    return install_agent_hook(agent_dir, options.vellomar_bin);
}

void record_reply_cost(const CallOptions& options, const TurnContext& ctx, std::string_view model,
                       const std::optional<TokenUsage>& usage, const std::optional<double>& cost_usd,
                       stores::RequestType type, std::string_view route) {
    const std::string& agent = ctx.agent_id && !ctx.agent_id->empty() ? *ctx.agent_id : options.agent_id;
    if ((!usage && !cost_usd) || agent.empty() || options.runner == nullptr) return;
    auto telemetry = options.runner->telemetry.get();
    if (!telemetry) return;
    telemetry->record(agent, type, model,
                      stores::RunCost{usage, cost_usd, std::string(),
                                      options.route.empty() ? std::string(route) : options.route});
}

}  // namespace vellomar::gateway::model::detail
