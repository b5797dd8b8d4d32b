// The print-mode `claude` child of a dispatched turn: its command made on the blocking pool, then
// the one print child awaited on the event loop.
#include "gateway/model/print_route.hpp"

#include "core/async.hpp"

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view CLAUDE_COMMAND_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

boost::asio::awaitable<std::expected<ClaudeReply, ModelError>> call_claude_with_env(ModelRequest request) {
    // Finding the program and writing the prompt's file touch the disk: on the blocking pool.
    auto prepared = co_await core::on_blocking_pool([&request] { return prepare_print_command(request); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The prompt's file lives in `prepared` until the child has exited.
    PrintChild child{.command = std::move(prepared->command),
                     .options = std::move(request.options),
                     .reading = agent::run_reading(request.route),
                     .debug_log = prepared->debug_log,
                     .log_target = CLAUDE_COMMAND_TARGET};
    co_return co_await run_print_child(std::move(child));
}

}  // namespace vellomar::gateway::model
