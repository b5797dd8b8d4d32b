// The internal-job model call (soul evolution's generator and judge, forced reflection, the
// session summariser, the wiki's extraction): one question to Haiku, answered in a room of its
// own (its row of the argument table): an empty private scratch folder made for the call and
// removed after it, never the folder the gateway was started in; no tools and so nothing to skip
// permissions for; thinking off; a short system prompt of its own in place of the program's
// coding-agent prompt; one turn. It runs over the user's accounts like a reply.
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/run_support.hpp"

#include <fmt/core.h>


namespace vellomar::gateway::model {

namespace {

namespace asio = boost::asio;

using detail::CHANNEL_REPLY_TARGET;

// What the call is, for a model that would otherwise be told it is a coding agent in a
// repository. The request itself says what to answer and in which form.
constexpr std::string_view INTERNAL_JOB_SYSTEM_PROMPT =
    "You answer one request from a background job of an AI agent platform: improving an agent's instructions, judging such a "
    "change, summarising a conversation or extracting knowledge from it. You have no tools and no files. Answer with the text "
    "the request asks for, in the exact format it asks for, and nothing else.";

// One run of the request under the account its variables name.
asio::awaitable<ModelResult> run_in_room(const ModelRequest& request) {
    auto prepared = co_await core::on_blocking_pool([&request] { return prepare_print_command(request); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // A cut answer is no proposal and no verdict: only a finished run answers.
    PrintChild child{.command = std::move(prepared->command),
                     .options = request.options,
                     .reading = agent::run_reading(request.route),
                     .debug_log = prepared->debug_log,
                     .log_target = CHANNEL_REPLY_TARGET};
    auto answer = co_await run_print_child(std::move(child));
    // The scratch folder goes with whatever the run left in it: off the event loop.
    co_await core::on_blocking_pool([&prepared] { prepared->made.scratch.reset(); });
    co_return answer;
}

}  // namespace

boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, CallOptions options) {
    if (model != "claude-haiku-4-5" && model != "claude-haiku-4-5-20250307")
        co_return std::unexpected(ModelError{fmt::format("Model '{}' not allowed for evolution calls", model), CallOutcome::Unknown});
    if (options.route.empty()) options.route = std::string(agent::route_name(agent::ClaudeRoute::Evolution));
    ModelRequest request{.prompt = std::move(prompt),
                         .model = std::move(model),
                         .system_prompt = system_prompt.empty() ? std::string(INTERNAL_JOB_SYSTEM_PROMPT) : std::move(system_prompt),
                         .home = std::move(home),
                         .options = std::move(options),
                         .route = agent::ClaudeRoute::Evolution};
    const std::size_t prompt_bytes = request.prompt.size();
    auto attempt = [&request](EnvMap env) -> asio::awaitable<ModelResult> {
        auto one = request;
        one.account_env = std::move(env);
        co_return co_await run_in_room(one);
    };
    co_return text_of(co_await reply_over_accounts(request, prompt_bytes, "Rotator unavailable — falling back to non-rotated CLI path", attempt));
}

}  // namespace vellomar::gateway::model
