/*
 * Answers one terminal chat turn by trying accounts until one replies, drawing tool activity and
 * text while the run is under way. call_with_streaming() blocks on its own event loop and runs
 * rotate_streaming(), which gives walk_accounts() a callable that makes one
 * call_claude_streaming() run for an account. That run prepares a command, shows its events
 * through show_stream_event() and lets read_run() turn the end into a success or a failure with
 * its bill. Text shown through the sinks and the answer returned are separate paths, and bills
 * leave only through options.billed.
 */
#include "agent/streaming_call.hpp"

#include "agent/account_walk.hpp"
#include "agent/claude_command.hpp"
#include "agent/finished_run.hpp"
#include "agent/print_stream.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace vellomar::agent {

namespace {

constexpr std::string_view STREAMING_CALL_TARGET = "vellomar_agent::streaming_call";
// Back to the first column, then the ANSI sequence that erases to the end of the line, so the next
// output overwrites the status.
constexpr std::string_view CLEAR_LINE = "\r\033[K";

// Without a sink the status goes to standard error, which keeps it out of anything read from
// standard output.
void write_status(const StatusSink& status, std::string_view text) {
    if (status) {
        status(text);
        return;
    }
    // Written by length, since a string_view need not end in a null character.
    std::fwrite(text.data(), 1, text.size(), stderr);
    // Status lines mostly lack a line feed, so the flush makes them appear at once even where the
    // stream is buffered.
    std::fflush(stderr);
}

void show_tool_use(const nlohmann::json& block, StreamView& view, const StatusSink& status) {
    const auto* name_text = core::text_member(block, "name");
    const std::string name = name_text != nullptr ? *name_text : "unknown";
    // Only a view, not a copy, so it has to be used up while the event is still alive.
    std::optional<std::string_view> detail;
    // The first key holding text wins: a Bash call with command "ls -la" and a description shows
    // "Running command: ls -la". The last key here is description, where extract_tool_detail() has
    // query.
    if (auto input = block.find("input"); input != block.end())
        for (auto key : {"file_path", "path", "command", "pattern", "description"})
            if (const auto* t = core::text_member(*input, key)) {
                detail = core::utf8::first_chars(*t, TOOL_DETAIL_CHARS);
                break;
            }
    // A repeat without a detail would redraw the same line; a repeat with one is drawn, as its
    // detail may be new.
    if (!detail && view.last_tool == name) return;
    view.last_tool = name;
    const auto label = tool_label(name);
    // Starts by clearing the line and ends without a line feed, so successive tools replace each
    // other in one dimmed line.
    write_status(status, detail ? fmt::format("\r\033[K  \033[2m{}: {}\033[0m", label, *detail)
                                : fmt::format("\r\033[K  \033[2m{}…\033[0m", label));
}

}  // namespace

// Exact, case-sensitive lookup with a general label for unlisted names. The views returned point
// at string literals, so they stay valid after the call.
std::string_view tool_label(std::string_view name) {
    struct Row {
        std::string_view name, label;
    };
    static constexpr Row ROWS[] = {
        {"Read", "Reading"},        {"read", "Reading"},        {"Edit", "Editing"},          {"edit", "Editing"},
        {"Write", "Writing"},       {"write", "Writing"},       {"Grep", "Searching"},        {"grep", "Searching"},
        {"search", "Searching"},    {"Glob", "Finding files"},  {"glob", "Finding files"},    {"Bash", "Running command"},
        {"bash", "Running command"}, {"Agent", "Spawning agent"}, {"agent", "Spawning agent"},
    };
    for (const auto& row : ROWS)
        if (row.name == name) return row.label;
    return "Using tool";
}

// Draws from assistant messages alone and keeps nothing between calls but view.last_tool, so one
// view must serve a whole run.
void show_stream_event(const nlohmann::json& event, StreamView& view, const StatusSink& status, const TextSink& text) {
    const auto* type = core::text_member(event, "type");
    if (type == nullptr || *type != "assistant") return;
    auto message = event.find("message");
    if (message == event.end() || !message->is_object()) return;
    // The program words its API errors as an assistant message: an error, never the agent's words.
    const bool words = text && !event.contains("error");
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return;
    for (const auto& block : *content) {
        const auto* block_type = core::text_member(block, "type");
        if (block_type == nullptr) continue;
        // Not bound to words: tool activity is drawn even with no text sink or in a message that
        // carries an error.
        if (*block_type == "tool_use") {
            show_tool_use(block, view, status);
        } else if (*block_type == "text" && words) {
            // Each block is passed on whole and in order, so the user may see interim texts that
            // are not part of the answer returned at the end.
            if (const auto* said = core::text_member(block, "text"); said != nullptr && !said->empty()) text(*said);
        }
    }
}

namespace {

namespace asio = boost::asio;

using RunResult = std::expected<RunSuccess, RunFailure>;

// The terminal chat's command from the one command maker: each line typed is a run of its own,
// never resumed, in the program's own working folder, under the chosen account.
std::expected<ClaudeCommand, RunFailure> prepare_run(std::string_view system_prompt, std::string_view message, std::string_view model,
                                                     const core::CapabilitiesConfig& caps, const AccountEnv& account,
                                                     const StreamingOptions& options) {
    // Views are copied into strings here, so the request does not depend on the caller's buffers.
    // Designated initialisers must keep the order in which the fields are declared.
    auto made = make_claude_command({.route = ClaudeRoute::TerminalChat,
                                     .args = {.model = std::string(model), .caps = caps},
                                     .system_prompt = std::string(system_prompt),
                                     .prompt = std::string(message),
                                     .account_env = account.env,
                                     .locate = options.locate_claude,
                                     .temp_dir = options.temp_dir});
    if (made) return std::move(*made);
    // Nothing the account did: the run could not be prepared here.
    if (made.error().outcome == CallOutcome::BinaryMissing)
        return std::unexpected(RunFailure{std::string(CLAUDE_NOT_FOUND), true, CallOutcome::BinaryMissing});
    // The true marks the failure as local, the same field read_run() fills from error.local. Other
    // preparation errors keep their own text, while a missing program gets the fixed one above.
    return std::unexpected(RunFailure{std::move(made.error().text), true, made.error().outcome});
}

// What a finished run amounts to, read as every print route's run is (the terminal chat's row).
RunResult read_run(const PrintRun& run, const StreamingOptions& options) {
    auto read = read_finished_run(run, run_reading(ClaudeRoute::TerminalChat),
                                  {.hard_timeout = options.hard_timeout,
                                   .exit_wait_after_output = options.exit_wait_after_output,
                                   .stop = options.stop,
                                   .log_target = STREAMING_CALL_TARGET});
    if (!read) {
        auto& error = read.error();
        // The bill goes along with the failure, because a run that failed may still have cost
        // something; rotate_streaming() needs it to report that.
        RunFailure failure{std::move(error.text), error.local, error.outcome, RunBill{error.cost_usd, error.usage}};
        failure.retry_after = error.retry_after;
        return std::unexpected(std::move(failure));
    }
    // Reached on success only: it wipes the last tool line so that it does not linger beside the
    // answer. After a failure, the notice for the next account clears the line itself.
    write_status(options.status, CLEAR_LINE);
    return RunSuccess{std::move(read->text), read->cost_usd, read->usage};
}

// The parameters are views and references, and the coroutine's frame copies none of what they
// refer to. The caller must keep it all alive until the coroutine ends, which
// call_with_streaming() does by blocking.
asio::awaitable<std::expected<std::string, ModelError>> rotate_streaming(std::string_view system_prompt, std::string_view message,
                                                                          std::string_view model, AccountRotator& rotator,
                                                                          const core::CapabilitiesConfig& caps,
                                                                          const StreamingOptions& options) {
    // With no accounts there is nothing to walk, so this case gets its own outcome and no notice
    // is raised.
    if (rotator.count() == 0) co_return std::unexpected(ModelError{fmt::format("All accounts exhausted. Last error: {}", NO_ACCOUNTS), CallOutcome::NoAccounts});
    // The coroutine made here reads its captures through the closure, so attempt has to outlive
    // each run; it does, as a local of this frame across the co_await of the walk.
    auto attempt = [&](const AccountEnv& account, std::size_t) -> asio::awaitable<ModelResult> {
        auto run = co_await call_claude_streaming(std::string(system_prompt), std::string(message), std::string(model), caps, account,
                                                  options);
        if (run) co_return ClaudeReply{std::move(run->answer), run->usage, run->cost_usd};
        // Carries the failure over field by field. A field added to RunFailure must be copied here
        // too, or the walk and the notices below will not see it.
        ModelError error{std::move(run.error().text), run.error().outcome};
        error.local = run.error().local;
        error.retry_after = run.error().retry_after;
        error.usage = run.error().bill.usage;
        error.cost_usd = run.error().bill.cost_usd;
        co_return std::unexpected(std::move(error));
    };
    WalkNotices notices;
    // The first account, i = 0, goes unannounced; from i = 1 on the user sees which account is
    // tried. The text ends in a line feed, so unlike a tool line it stays on the screen.
    notices.before = [&](const AccountEnv& account, std::size_t i) {
        if (i > 0)
            write_status(options.status, fmt::format("\r\033[K  \033[33m[retry]\033[0m Trying account '{}' ({})…\n", account.account_id,
                                                     account.auth_method == AuthMethod::OAuth ? "OAuth" : "API Key"));
        return true;
    };
    std::size_t attempts = 0;
    // The count also rises for failures that carry no AccountFailure and are not logged, so logged
    // numbers can skip: if the first failure is such a one, the next is logged as attempt 1. It is
    // held by reference and lives in this frame for the whole walk.
    notices.failed = [&attempts](const AccountEnv& account, std::optional<AccountFailure> failure, const ModelError& error) {
        if (failure)
            log::emit(log::Level::Warn, STREAMING_CALL_TARGET, "Account failed",
                      {{"account", account.account_id}, {"attempt", std::to_string(attempts)}, {"error", error.text}});
        ++attempts;
    };
    // A failed run's bill is told once, then cleared, as an answer's is.
    notices.unanswered = [&](const AccountEnv& account, ModelError& error) -> asio::awaitable<void> {
        // The report must come before the resets below, which empty the fields it reads. The
        // account passed is the one that ran, so the cost is booked to it and not to the one that
        // answers later.
        if (error.billed() && options.billed) options.billed(RunBill{error.cost_usd, error.usage}, account);
        error.usage.reset();
        error.cost_usd.reset();
        co_return;
    };
    notices.answered = [&](const AccountEnv& account, const ClaudeReply& reply) -> asio::awaitable<void> {
        // Unlike the failure case there is no billed() test, so the receiver may get a bill with
        // neither cost nor usage.
        if (options.billed) options.billed(RunBill{reply.cost_usd, reply.usage}, account);
        co_return;
    };
    // The size passed is that of the user's message alone, in bytes, without the system prompt.
    auto reply = co_await walk_accounts(rotator, message.size(), attempt, std::move(notices));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Only the text goes on; usage and cost were handed out in the answered notice.
    co_return std::move(reply->text);
}

}  // namespace

// One run on the event loop: nothing waits for the child but its stream and its exit.
asio::awaitable<std::expected<RunSuccess, RunFailure>> call_claude_streaming(std::string system_prompt, std::string message,
                                                                            std::string model, core::CapabilitiesConfig caps,
                                                                            AccountEnv account, StreamingOptions options) {
    // The parameters are taken by value so that they live in this coroutine's frame while it is
    // suspended. A preparation error returns before any child is started.
    auto prepared = prepare_run(system_prompt, message, model, caps, account, options);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto command = prepared->print_command();
    // Kept for the program's refusals (running as root), which come before any stream.
    command.stderr_capture_limit = 8192;
    // New for each run, so the first tool of a retry is drawn even if the previous account's run
    // ended on the same one.
    StreamView view;
    // Captures locals of this frame by reference, which holds because the run is awaited below,
    // before they go.
    auto observe = [&](const nlohmann::json& event) { show_stream_event(event, view, options.status, options.text); };
    // progress stays empty because observe already draws the tools; setting both would report them
    // twice.
    auto run = co_await run_print_stream({.command = std::move(command),
                                          .hard_timeout = options.hard_timeout,
                                          .exit_wait_after_output = options.exit_wait_after_output,
                                          .stop = options.stop,
                                          .progress = {},
                                          .silence_interval = {},
                                          .observe = observe,
                                          .debug_log = {}});
    co_return read_run(run, options);
}

std::expected<std::string, ModelError> call_with_streaming(std::string_view system_prompt, std::string_view message,
                                                            std::string_view model, AccountRotator& rotator,
                                                            const core::CapabilitiesConfig& caps,
                                                            const StreamingOptions& options) {
    // One event loop for the turn: the child is awaited on it, no thread sits in a wait.
    core::Runtime runtime(1);
    // Blocks the calling thread until the walk is over, and that keeps the borrowed arguments
    // valid. Called from a coroutine, it would stall that coroutine's own loop for the whole turn.
    return runtime.block_on(rotate_streaming(system_prompt, message, model, rotator, caps, options));
}

}  // namespace vellomar::agent
