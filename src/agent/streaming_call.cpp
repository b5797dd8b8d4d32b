#include "agent/streaming_call.hpp"

#include "agent/account_rotation.hpp"
#include "agent/claude_args.hpp"
#include "agent/prompt_file.hpp"

#include "core/async.hpp"
#include "core/claude_locate.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vellomar::agent {

namespace {

constexpr std::string_view STREAMING_CALL_TARGET = "vellomar_agent::streaming_call";
constexpr std::string_view CLEAR_LINE = "\r\033[K";

void write_status(const StatusSink& status, std::string_view text) {
    if (status) {
        status(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

const std::string* text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
}

void show_tool_use(const nlohmann::json& block, StreamState& state, const StatusSink& status) {
    const auto* name_text = text_member(block, "name");
    const std::string name = name_text != nullptr ? *name_text : "unknown";
    std::optional<std::string_view> detail;
    if (auto input = block.find("input"); input != block.end())
        for (auto key : {"file_path", "path", "command", "pattern", "description"})
            if (const auto* t = text_member(*input, key)) {
                detail = core::utf8::first_chars(*t, TOOL_DETAIL_CHARS);
                break;
            }
    if (!detail && state.last_tool == name) return;
    state.last_tool = name;
    const auto label = tool_label(name);
    write_status(status, detail ? fmt::format("\r\033[K  \033[2m{}: {}\033[0m", label, *detail)
                                : fmt::format("\r\033[K  \033[2m{}…\033[0m", label));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    const auto lower = core::utf8::ascii_lower(text);
    for (auto p : phrases)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

// "1800", or "0.3" for limits below a second (tests).
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}", static_cast<double>(d.count()) / 1000.0); }

}  // namespace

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

void extract_usage(const nlohmann::json* usage, StreamState& state) {
    if (usage == nullptr || !usage->is_object()) return;
    if (auto in = count_member(*usage, "input_tokens")) state.input_tokens = *in;
    if (auto out = count_member(*usage, "output_tokens")) state.output_tokens = *out;
}

void handle_stream_event(const nlohmann::json& event, StreamState& state, const StatusSink& status) {
    const auto* type = text_member(event, "type");
    if (type == nullptr) return;
    if (*type == "result") {
        auto is_error = event.find("is_error");
        if (is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
            // A failed run, whatever the exit status says: the rotator must hear of it as one.
            const auto* error = text_member(event, "error");
            const auto* result = text_member(event, "result");
            const std::string& why = error != nullptr ? *error : result != nullptr && !result->empty() ? *result : "Unknown error";
            state.reported_error = fmt::format("[error] {}", why);
            state.answer = *state.reported_error;
        } else {
            if (auto cost = event.find("total_cost_usd"); cost != event.end() && cost->is_number() && cost->get<double>() >= 0.0)
                state.cost_usd = cost->get<double>();
            state.reported_error.reset();
            if (const auto* result = text_member(event, "result"); result != nullptr && !result->empty()) state.answer = *result;
        }
        if (auto usage = event.find("usage"); usage != event.end()) extract_usage(&*usage, state);
        return;
    }
    if (*type != "assistant") return;
    auto message_it = event.find("message");
    const nlohmann::json* message = message_it != event.end() && message_it->is_object() ? &*message_it : nullptr;
    if (message == nullptr) {
        if (state.input_tokens == 0) extract_usage(nullptr, state);
        return;
    }
    if (auto content = message->find("content"); content != message->end() && content->is_array()) {
        for (const auto& block : *content) {
            const auto* block_type = text_member(block, "type");
            if (block_type == nullptr) continue;
            if (*block_type == "text") {
                if (const auto* text = text_member(block, "text")) state.answer = *text;
            } else if (*block_type == "tool_use") {
                show_tool_use(block, state, status);
            }
        }
    }
    if (state.input_tokens == 0) {
        auto usage = message->find("usage");
        extract_usage(usage != message->end() ? &*usage : nullptr, state);
    }
}

bool is_billing_error(std::string_view text) {
    return contains_any(text, {"credit", "balance", "billing", "payment", "402", "insufficient_quota"});
}

bool is_rate_limit_error(std::string_view text) {
    return contains_any(text, {"rate limit", "rate-limit", "ratelimit", "429", "usage limit", "overloaded", "capacity limit"});
}

std::uint64_t cost_cents(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    const auto in = saturating_mul(input_tokens, 300);
    const auto out = saturating_mul(output_tokens, 1500);
    const auto sum = in > std::numeric_limits<std::uint64_t>::max() - out ? std::numeric_limits<std::uint64_t>::max() : in + out;
    return sum / 1'000'000;
}

std::expected<RunSuccess, RunFailure> call_claude_streaming(std::string_view system_prompt, std::string_view message,
                                                            std::string_view model, const core::CapabilitiesConfig& caps,
                                                            const AccountEnv& account, const StreamingOptions& options) {
    auto program = options.locate_claude ? options.locate_claude() : core::which_claude();
    if (!program) return std::unexpected(RunFailure{std::string(CLAUDE_NOT_FOUND), true, CallOutcome::BinaryMissing});

    std::optional<PromptFile> prompt_file;
    if (!system_prompt.empty()) {
        std::string error;
        auto created = PromptFile::create(options.temp_dir, system_prompt, error);
        // The prompt never goes on the command line, where every local user can read it.
        if (!created) return std::unexpected(RunFailure{fmt::format("failed to write the system prompt file: {}", error), true});
        prompt_file.emplace(std::move(*created));
    }

    auto command = core::async_command_for(std::move(*program));
    // Each line typed is a run of its own, never resumed: it leaves no transcript behind.
    ClaudeArgsRequest request{.model = std::string(model), .caps = caps, .message = std::string(message)};
    if (prompt_file) request.system_prompt_file = prompt_file->path();
    command.args = claude_args(ClaudeRoute::TerminalChat, request);
    if (caps.browser_via_bash) command.set_env("VELLOMAR_BROWSER_VIA_BASH", "1");
    for (const auto& [name, value] : account.env) {
        if (value.empty()) command.remove_env(name);
        else command.set_env(name, value);
    }
    command.remove_env("CLAUDECODE");
    // Kept for the program's refusals (running as root), which come before any stream.
    command.stderr_mode = core::Command::Output::Capture;
    command.stderr_capture_limit = 8192;
    command.time_limit(options.hard_timeout);
    command.exit_wait_after_output = options.exit_wait_after_output;
    command.stop = options.stop;

    StreamState state;
    RunFacts facts;
    auto on_line = [&](std::string_view line) {
        line = core::utf8::trim(line);
        if (line.empty()) return;
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        facts.note(event);
        handle_stream_event(event, state, options.status);
        if (!options.text) return;
        const auto* type = text_member(event, "type");
        auto message = event.find("message");
        if (type == nullptr || *type != "assistant" || message == event.end() || !message->is_object()) return;
        // The program words its API errors as an assistant message: an error, never the agent's words.
        if (event.contains("error")) return;
        auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return;
        for (const auto& block : *content) {
            const auto* block_type = text_member(block, "type");
            const auto* text = block_type != nullptr && *block_type == "text" ? text_member(block, "text") : nullptr;
            if (text != nullptr && !text->empty()) options.text(*text);
        }
    };
    auto out = core::run_process_streaming(command, on_line);
    if (!out)
        return std::unexpected(RunFailure{fmt::format("claude CLI spawn error: {}", out.error().to_string()), true, CallOutcome::Transport});
    const auto& exit = out->status;

    if (exit.cancelled) return std::unexpected(RunFailure{"claude CLI run cancelled", true, CallOutcome::Stopped});
    if (exit.timed_out) {
        const auto secs = seconds_text(options.hard_timeout);
        log::warn(STREAMING_CALL_TARGET, "claude CLI hard timeout ({}s) — killing process", secs);
        if (state.answer.empty())
            return std::unexpected(RunFailure{fmt::format("claude CLI hard timeout ({}s, no output)", secs), false, CallOutcome::TimedOut});
    }
    const auto outcome = classify_run(facts, out->stderr_text);
    // The program's own words for the failure (a run out of turns names it only in "errors").
    const bool named = facts.result_text || !facts.errors.empty() || facts.assistant_error;
    if (state.reported_error && !named) return std::unexpected(RunFailure{*state.reported_error, false, outcome});
    if (state.reported_error || facts.assistant_error)
        return std::unexpected(RunFailure{fmt::format("[error] {}", facts.reason()), false, outcome});
    if (exit.code == 0 || !state.answer.empty()) {
        auto answer = core::utf8::trim(state.answer);
        if (answer.empty()) return std::unexpected(RunFailure{"Empty response from claude CLI"});
        write_status(options.status, CLEAR_LINE);
        const auto charge = state.cost_usd ? static_cast<std::uint64_t>(*state.cost_usd * 100.0 + 0.5)
                                           : cost_cents(state.input_tokens, state.output_tokens);
        return RunSuccess{std::string(answer), charge, state.cost_usd, state.input_tokens, state.output_tokens};
    }
    if (exit.lingered) {
        const auto secs = seconds_text(options.exit_wait_after_output);
        return std::unexpected(
            RunFailure{fmt::format("claude CLI did not exit within {}s after its output ended", secs), false, CallOutcome::Transport});
    }
    const auto stderr_line = core::utf8::trim(core::utf8::first_chars(out->stderr_text, 400));
    if (outcome == CallOutcome::RefusedAsRoot)
        return std::unexpected(RunFailure{fmt::format("claude CLI exit {}: {}", exit.code.value_or(-1), stderr_line), false, outcome});
    return std::unexpected(RunFailure{stderr_line.empty() ? fmt::format("claude CLI exit {}", exit.code.value_or(-1))
                                                          : fmt::format("claude CLI exit {}: {}", exit.code.value_or(-1), stderr_line),
                                      false, CallOutcome::Transport});
}

std::expected<std::string, ModelError> call_with_streaming(std::string_view system_prompt, std::string_view message,
                                                            std::string_view model, AccountRotator& rotator,
                                                            const core::CapabilitiesConfig& caps,
                                                            const StreamingOptions& options) {
    AccountRotation rotation(rotator);
    while (auto account = rotation.next()) {
        const auto attempt = rotation.attempts() - 1;
        if (attempt > 0)
            write_status(options.status, fmt::format("\r\033[K  \033[33m[retry]\033[0m Trying account '{}' ({})…\n", account->account_id,
                                                     account->auth_method == AuthMethod::OAuth ? "OAuth" : "API Key"));
        auto run = call_claude_streaming(system_prompt, message, model, caps, *account, options);
        if (run) {
            rotation.succeeded(*account, run->cost_cents);
            if (options.answered) options.answered(*run, *account);
            return std::move(run->answer);
        }
        // Not the account's doing: blaming it would push a good account out of rotation, and
        // another account would fail the same way.
        ModelError error(std::move(run.error().text), run.error().outcome);
        if (run.error().local || !blames_account(error.outcome)) {
            rotation.note_error(std::move(error));
            break;
        }
        rotation.failed(*account, error);
        log::emit(log::Level::Warn, STREAMING_CALL_TARGET, "Account failed",
                  {{"account", account->account_id}, {"attempt", std::to_string(attempt)}, {"error", error}});
    }
    if (rotation.attempts() == 0) rotation.note_error(std::string(NO_ACCOUNTS));
    return std::unexpected(rotation.exhausted());
}

boost::asio::awaitable<std::expected<std::string, std::string>> async_call_with_streaming(
    std::string system_prompt, std::string message, std::string model, std::shared_ptr<AccountRotator> rotator,
    core::CapabilitiesConfig caps, StreamingOptions options) {
    // By reference: the coroutine frame outlives the blocking work it awaits.
    co_return co_await core::on_blocking_pool(
        [&] { return call_with_streaming(system_prompt, message, model, *rotator, caps, options); });
}

}  // namespace vellomar::agent
