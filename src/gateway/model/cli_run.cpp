// The fresh `claude` child of a reply, and the lightweight one-question call.
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/run_support.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <stop_token>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;

namespace asio = boost::asio;

asio::awaitable<TextResult> run_fresh(detail::RunRequest run) {
    // Finding the program, the hook and the prompt's file touch the disk: on the blocking pool.
    auto prepare = [&run]() -> std::expected<PreparedCommand, ModelError> {
        auto program = detail::locate_claude(run.options);
        if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
        return prepare_print_command(*program, run);
    };
    auto start = co_await core::on_blocking_pool(prepare);
    if (!start) co_return std::unexpected(std::move(start.error()));
    PrintChild child{.command = std::move(start->command),
                     .options = run.options,
                     .partial_answers = true,
                     .progress = run.progress,
                     .debug_log = start->debug_log,
                     .log_target = CHANNEL_REPLY_TARGET};
    auto reply = co_await run_print_child(std::move(child));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto book = [&run, &reply] {
        detail::record_reply_cost(run.options, run.ctx, run.model, reply->usage, reply->cost_usd, stores::RequestType::Chat, "chat_reply");
    };
    co_await core::on_blocking_pool(book);
    co_return std::move(reply->text);
}

// Reads the lightweight call's stream: the last text of the answer, the stream's error, usage
// and cost.
struct LightweightStream {
    std::string answer;
    std::optional<ModelError> failure;
    agent::RunFacts facts;
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;
    bool stopped_reading = false;

    // True when the run should end.
    bool feed(std::string_view line) {
        if (stopped_reading || failure) return false;
        if (!core::is_valid_utf8(line)) {
            stopped_reading = true;
            return false;
        }
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded() || !event.is_object()) return false;
        facts.note(event);
        // An API error worded as an assistant message: its result follows.
        if (event.contains("error") && event.value("type", std::string()) == "assistant") return false;
        auto result = event.find("result");
        const bool has_result = result != event.end() && result->is_string();
        if (facts.is_error) {
            // An error reported by the stream is not an answer to store as a key fact or summary.
            failure = ModelError(fmt::format("claude CLI stream error: {}", facts.reason()), agent::classify_run(facts, {}));
            return true;
        }
        if (event.value("type", std::string()) == "result") {
            if (auto u = event.find("usage"); u != event.end()) usage = TokenUsage::from_json(*u);
            cost_usd = result_cost_usd(event);
        }
        if (has_result && !result->get_ref<const std::string&>().empty()) answer = result->get<std::string>();
        auto type = event.find("type");
        if (type == event.end() || !type->is_string() || *type != "assistant") return false;
        auto message = event.find("message");
        if (message == event.end() || !message->is_object()) return false;
        auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return false;
        for (const auto& block : *content) {
            if (!block.is_object()) continue;
            auto bt = block.find("type");
            auto text = block.find("text");
            if (bt != block.end() && bt->is_string() && *bt == "text" && text != block.end() && text->is_string() &&
                !text->get_ref<const std::string&>().empty())
                answer = text->get<std::string>();
        }
        return false;
    }
};

std::expected<core::Command, ModelError> lightweight_command_blocking(const std::string& prompt, const std::string& model,
                                                                      const std::filesystem::path& home, const CallOptions& options) {
    auto program = detail::locate_claude(options);
    if (!program) return std::unexpected(ModelError(std::string("claude CLI not found in PATH"), CallOutcome::BinaryMissing));
    const auto api_key = api_key_if_any_blocking(home);
    auto command = core::async_command_for(*program);
    command.args = agent::claude_args(agent::ClaudeRoute::Lightweight, {.model = model});
    if (api_key) command.set_env("ANTHROPIC_API_KEY", *api_key);
    command.remove_env("CLAUDECODE");
    command.input(prompt);
    // Read only for the program's refusals; the limit keeps a chatty child from filling memory.
    command.stderr_mode = core::Command::Output::Capture;
    command.stderr_capture_limit = 8192;
    command.time_limit(options.hard_timeout);
    command.exit_wait_after_output = options.exit_wait_after_output;
    return command;
}

// The answer, or the error, of a finished lightweight run. An answer still has its cost to book.
TextResult lightweight_outcome(const core::Result<core::ProcessOutput>& out, const LightweightStream& read, const CallOptions& options) {
    if (!out) return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", out.error().to_string()), CallOutcome::Transport));
    if (read.failure) return std::unexpected(*read.failure);
    if (out->status.cancelled && options.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (out->status.timed_out && read.answer.empty())
        return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, no output)", detail::seconds_text(options.hard_timeout)),
                                          CallOutcome::TimedOut));
    if (read.facts.assistant_error)
        return std::unexpected(ModelError(fmt::format("claude CLI assistant error: {}", read.facts.reason()),
                                          agent::classify_run(read.facts, out->stderr_text)));
    if (!read.answer.empty()) return read.answer;
    if (!out->status.success()) {
        auto outcome = agent::classify_run(read.facts, out->stderr_text);
        if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
        return std::unexpected(ModelError(fmt::format("claude CLI exited with {}", out->status.describe()), outcome));
    }
    return std::unexpected(ModelError(std::string("Empty response from lightweight CLI call")));
}

}  // namespace

boost::asio::awaitable<TextResult> spawn_claude_cli_with_env(ModelRequest request) {
    request.route = detail::reply_route(request.options);
    co_return co_await run_fresh(std::move(request));
}

boost::asio::awaitable<TextResult> call_claude_cli_lightweight(ModelRequest request) {
    const auto& prompt = request.prompt;
    const auto& model = request.model;
    const auto& home = request.home;
    auto& options = request.options;
    auto prepare = [&] { return lightweight_command_blocking(prompt, model, home, options); };
    auto command = co_await core::on_blocking_pool(prepare);
    if (!command) co_return std::unexpected(std::move(command.error()));
    std::stop_source end_run;
    command->stop = end_run.get_token();
    std::stop_callback on_gateway_stop(options.stop, [&end_run] { end_run.request_stop(); });
    LightweightStream read;
    auto on_line = [&](std::string_view line) {
        if (read.feed(line)) end_run.request_stop();
    };
    auto out = co_await core::async_run_process_streaming(std::move(*command), on_line);
    auto answer = lightweight_outcome(out, read, options);
    if (answer) {
        auto book = [&] {
            detail::record_reply_cost(options, TurnContext{}, model, read.usage, read.cost_usd, stores::RequestType::Chat, "lightweight");
        };
        co_await core::on_blocking_pool(book);
    }
    co_return answer;
}

}  // namespace vellomar::gateway::model
