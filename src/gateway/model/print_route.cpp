// The print-mode `claude` child of a dispatched turn: its command made on the blocking pool, then
// the one print child awaited on the event loop.
#include "gateway/model/print_route.hpp"

#include "core/async.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view CLAUDE_COMMAND_TARGET = "vellomar_gateway::claude_runner";

void apply_env(core::Command& command, std::string_view name, const std::string& value) {
    std::erase_if(command.env_set, [&](const auto& kv) { return kv.first == name; });
    if (value.empty()) command.remove_env(std::string(name));
    else command.set_env(std::string(name), value);
}

}  // namespace

boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> call_claude_with_env(
    std::string prompt, std::string model, std::string system_prompt, std::optional<core::CapabilitiesConfig> caps,
    std::optional<std::filesystem::path> work_dir, EnvMap env, TurnContext ctx, CallOptions options) {
    // Finding the program and writing the prompt's file touch the disk: on the blocking pool.
    auto prepare = [&]() -> std::expected<PreparedCommand, ModelError> {
        auto program = locate_claude(options.locate_claude);
        if (!program) return std::unexpected(ModelError(std::string("Claude CLI not found"), CallOutcome::BinaryMissing));
        auto prepared = prepare_claude_cmd(*program, prompt, model, system_prompt, caps, work_dir, ctx, options.temp_dir);
        if (!prepared)
            return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", prepared.error()), CallOutcome::Transport));
        for (const auto& [name, value] : env) apply_env(prepared->command, name, value);
        return prepared;
    };
    auto prepared = co_await core::on_blocking_pool(prepare);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The prompt's file lives in `prepared` until the child has exited.
    PrintChild child{.command = std::move(prepared->command),
                     .options = std::move(options),
                     .partial_answers = false,
                     .log_target = CLAUDE_COMMAND_TARGET};
    co_return co_await run_print_child(std::move(child));
}

}  // namespace vellomar::gateway::model
