/*
 * Gathers what a `claude` run is started from, taking it from the run request and its call
 * options. The prompt file is made before the argument request, which takes only its path.
 */
#include "gateway/model/run_support.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model::detail {

// The qualifier reaches the outer function, whose name this one hides in ordinary lookup.
std::optional<std::string> locate_claude(const CallOptions& options) { return model::locate_claude(options.locate_claude); }

std::expected<PreparedCommand, ModelError> prepare_run(const RunRequest& run) {
    auto program = locate_claude(run.options);
    if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
    return prepare_print_command(*program, run);
}

agent::ClaudeArgsRequest args_request(const RunRequest& run, const core::CapabilitiesConfig& caps,
                                      const std::optional<PromptFile>& prompt_file) {
    agent::ClaudeArgsRequest request{.model = run.model, .caps = caps,
                                     .mcp_config = agent_mcp_config(run.agent_dir)};
    if (prompt_file) request.system_prompt_file = prompt_file->path();
    return request;
}

// An empty prompt is a success that holds no file, so callers check the error first and then the
// optional. With `spawn_error` "Spawn" and the reason "disk full", the error reads "Spawn: system
// prompt file: disk full".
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

}  // namespace vellomar::gateway::model::detail
