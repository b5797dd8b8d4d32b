// The fresh `claude` child of a reply, and the lightweight one-question call.
#include "core/async.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/run_support.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::gateway::model {

namespace {

using detail::CHANNEL_REPLY_TARGET;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Raises StillWorking each time `interval` passes without a line: a timer on the event loop, so a
// waiting run holds no thread. Its calls and the reader's ToolUse calls go through one lock, so
// the callback never runs twice at once; the callbacks only queue their sending, so the lock is
// short. After stop() it raises nothing more.
class SilenceWatch {
public:
    SilenceWatch(const asio::any_io_executor& ex, ProgressCallback progress, std::shared_ptr<std::mutex> progress_mu,
                 std::chrono::milliseconds interval) {
        if (!progress || !*progress) return;
        state_ = std::make_shared<State>(asio::make_strand(ex), std::move(progress), std::move(progress_mu), interval);
        state_->deadline = (Clock::now() + interval).time_since_epoch().count();
        asio::co_spawn(state_->strand, watch(state_), asio::detached);
    }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // From any thread.
    void heard() {
        if (state_) state_->deadline = (Clock::now() + state_->interval).time_since_epoch().count();
    }

    asio::awaitable<void> stop() {
        if (!state_) co_return;
        auto end = [s = state_]() -> asio::awaitable<void> {
            s->done = true;
            s->timer.cancel();
            co_return;
        };
        // On the watch's strand: once this ran, the watch is not inside a call and makes no other.
        co_await asio::co_spawn(state_->strand, std::move(end), asio::use_awaitable);
    }

private:
    struct State {
        State(asio::strand<asio::any_io_executor> s, ProgressCallback p, std::shared_ptr<std::mutex> mu, std::chrono::milliseconds i)
            : strand(s), timer(s), progress(std::move(p)), progress_mu(std::move(mu)), interval(i) {}
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        ProgressCallback progress;
        std::shared_ptr<std::mutex> progress_mu;
        std::chrono::milliseconds interval;
        std::atomic<Clock::rep> deadline{0};  // moved by heard() from the reading side
        bool done = false;                    // only on the strand
    };

    static Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

    static asio::awaitable<void> watch(std::shared_ptr<State> s) {
        boost::system::error_code ec;
        while (!s->done) {
            auto due = s->deadline.load();
            s->timer.expires_at(at(due));
            co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (s->done) break;
            due = s->deadline.load();
            if (Clock::now() < at(due)) continue;
            // A line heard meanwhile moved the deadline: nothing to raise.
            const auto next = (at(due) + s->interval).time_since_epoch().count();
            if (!s->deadline.compare_exchange_strong(due, next)) continue;
            std::lock_guard call(*s->progress_mu);
            (*s->progress)(ProgressEvent::still_working());
        }
    }

    std::shared_ptr<State> state_;
};

// Appends one line to claude_stream.log (0600: the stream holds the whole conversation).
void append_stream_debug(const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A log left by an older version may be readable by others; it is not any more.
    (void)::fchmod(fd, 0600);
    std::string out(line);
    out += '\n';
    (void)core::write_all(fd, out);
    ::close(fd);
}

// At most the last 2048 bytes, starting on a character.
std::string stderr_kept(std::string_view raw) {
    std::string text = core::utf8_lossy(raw);
    if (text.size() <= STDERR_KEEP_BYTES) return text;
    return text.substr(core::utf8::ceil_boundary(text, text.size() - STDERR_KEEP_BYTES));
}

struct FreshRun : detail::RunRequest {
    ProgressCallback progress;
};

// What the blocking steps make ready for one fresh run: the command, and the prompt file it
// names, which must outlive the child.
struct FreshStart {
    core::Command command;
    std::optional<PromptFile> prompt_file;
    std::optional<std::filesystem::path> debug_log;
};

std::expected<FreshStart, ModelError> prepare_fresh_blocking(const FreshRun& run) {
    const auto& options = run.options;
    auto program = detail::locate_claude(options);
    if (!program) return std::unexpected(std::string("claude CLI not found in PATH"));
    FreshStart start{core::async_command_for(*program), std::nullopt, std::nullopt};
    auto& command = start.command;
    const auto caps = run.caps.value_or(core::CapabilitiesConfig{});
    if (run.agent_dir) {
        // Without the hook the agent could write outside its own files: no run rather than an
        // unguarded one.
        if (auto error = detail::install_hook(*run.agent_dir, options)) {
            log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Failed to install agent-file-guard hook — refusing to spawn",
                      {{"agent_dir", run.agent_dir->string()}, {"error", *error}});
            return std::unexpected(fmt::format("claude CLI spawn error: agent-file-guard hook: {}", *error));
        }
        command.cwd = *run.agent_dir;
    }
    EnvMap env = reply_child_env(run.account_env, caps, run.home);
    auto prompt_file = detail::system_prompt_file(run, "claude CLI spawn error");
    if (!prompt_file) return std::unexpected(std::move(prompt_file.error()));
    command.args = build_claude_cli_args(run.model, run.resume_session, caps, run.agent_dir,
                                         *prompt_file ? std::optional((*prompt_file)->path()) : std::nullopt);
    if (*prompt_file) start.prompt_file.emplace(std::move(**prompt_file));
    detail::add_turn_env(run.ctx, env);
    for (const auto& [name, value] : env) {
        if (value.empty()) command.remove_env(name);
        else command.set_env(name, value);
    }
    command.remove_env("CLAUDECODE");
    command.input(run.prompt);
    command.stderr_mode = core::Command::Output::Capture;
    command.time_limit(options.hard_timeout);
    command.exit_wait_after_output = options.exit_wait_after_output;
    if (core::env::text("VELLOMAR_STREAM_DEBUG") == "1")
        start.debug_log = run.home / "claude_stream.log";
    return start;
}

// The reply, or the error, that a finished fresh run's output and stream amount to. A reply
// still has its cost to book.
TextResult fresh_outcome(const FreshRun& run, const core::Result<core::ProcessOutput>& out, const StreamReader& reader,
                         const std::optional<std::string>& read_error) {
    const auto& options = run.options;
    if (!out) return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", out.error().to_string()), CallOutcome::Transport));
    const auto& status = out->status;
    const std::string kept_stderr = stderr_kept(out->stderr_text);
    if (read_error) return std::unexpected(ModelError(*read_error, CallOutcome::Transport));
    if (reader.failure()) {
        const auto& failure = *reader.failure();
        if (!reader.failed_in_result()) return std::unexpected(failure);
        const auto trimmed = core::utf8::trim(kept_stderr);
        if (trimmed.empty()) return std::unexpected(failure);
        return std::unexpected(failure.reworded(fmt::format("{} | stderr: {}", failure.text(), core::truncate_bytes(trimmed, STDERR_SUFFIX_BYTES))));
    }
    // Ended by the gateway's stop: nobody's fault, and no answer.
    if (status.cancelled && options.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (auto unfinished = reader.unfinished_failure(kept_stderr)) return std::unexpected(std::move(*unfinished));
    const int exit_code = status.code.value_or(-1);
    auto diagnostics = [&] {
        return reader.diagnostics().render(exit_code, core::utf8::first_chars(kept_stderr, STDERR_TAIL_CHARS));
    };
    if (status.timed_out) {
        const auto secs = detail::seconds_text(options.hard_timeout);
        log::warn(CHANNEL_REPLY_TARGET, "claude CLI hard timeout ({}s) — killing process", secs);
        if (reader.candidate().empty())
            return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, no output)", secs), CallOutcome::TimedOut));
        log::warn(CHANNEL_REPLY_TARGET, "claude CLI hard timeout — returning partial result ({} chars)",
                  core::utf8::count_chars(reader.candidate()));
    } else if (!status.success()) {
        // A child that ended its output with an answer but did not exit has still answered.
        const bool answered_then_lingered = status.lingered && !core::utf8::trim(reader.candidate()).empty();
        if (!answered_then_lingered) {
            auto outcome = agent::classify_run(reader.facts(), kept_stderr);
            if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
            return std::unexpected(ModelError(fmt::format("claude CLI exit {} ({})", exit_code, diagnostics()), outcome));
        }
    }
    const auto text = core::utf8::trim(reader.candidate());
    if (text.empty()) return std::unexpected(ModelError(fmt::format("Empty response from claude CLI ({})", diagnostics())));
    return std::string(text);
}

asio::awaitable<TextResult> run_fresh(FreshRun run) {
    auto prepare = [&run] { return prepare_fresh_blocking(run); };
    auto start = co_await core::on_blocking_pool(prepare);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const auto& options = run.options;
    auto& command = start->command;
    std::stop_source end_run;
    command.stop = end_run.get_token();
    std::stop_callback on_gateway_stop(options.stop, [&end_run] { end_run.request_stop(); });

    auto progress_mu = std::make_shared<std::mutex>();
    ProgressCallback serialized;
    if (run.progress && *run.progress) {
        serialized = std::make_shared<const std::function<void(ProgressEvent)>>([progress_mu, inner = run.progress](ProgressEvent e) {
            std::lock_guard lock(*progress_mu);
            (*inner)(std::move(e));
        });
    }
    StreamReader reader(serialized);
    std::optional<std::string> read_error;
    SilenceWatch silence(co_await asio::this_coro::executor, run.progress, progress_mu, options.silence_interval);
    const auto& debug_log = start->debug_log;
    // On the event loop; the debug log's append is the only I/O, and only when asked for.
    auto on_line = [&](std::string_view line) {
        silence.heard();
        if (read_error || reader.failure()) return;
        if (!core::is_valid_utf8(line)) {
            read_error = "claude CLI read error: stream did not contain valid UTF-8";
            end_run.request_stop();
            return;
        }
        reader.feed(line);
        if (debug_log && reader.last_counted()) append_stream_debug(*debug_log, line);
        if (reader.failure()) end_run.request_stop();
    };
    std::optional<core::Result<core::ProcessOutput>> out;
    std::exception_ptr thrown;
    try {
        out.emplace(co_await core::async_run_process_streaming(std::move(command), on_line));
    } catch (...) {
        thrown = std::current_exception();
    }
    co_await silence.stop();
    if (thrown) std::rethrow_exception(thrown);
    auto reply = fresh_outcome(run, *out, reader, read_error);
    if (reply) {
        auto book = [&run, &reader] {
            detail::record_reply_cost(run.options, run.ctx, run.model, reader.usage(), reader.cost_usd(), stores::RequestType::Chat,
                                      "chat_reply");
        };
        co_await core::on_blocking_pool(book);
    }
    co_return reply;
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
                                                                      const std::filesystem::path& home, const ReplyRunOptions& options) {
    auto program = detail::locate_claude(options);
    if (!program) return std::unexpected(std::string("claude CLI not found in PATH"));
    const auto api_key = api_key_if_any_blocking(home);
    auto command = core::async_command_for(*program);
    command.args = lightweight_claude_args(model);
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
TextResult lightweight_outcome(const core::Result<core::ProcessOutput>& out, const LightweightStream& read, const ReplyRunOptions& options) {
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

boost::asio::awaitable<TextResult> spawn_claude_cli_with_env(std::optional<std::filesystem::path> agent_dir,
                                                             std::optional<std::string> resume_session, std::string prompt,
                                                             std::string model, std::string system_prompt, std::filesystem::path home,
                                                             ProgressCallback progress, std::optional<core::CapabilitiesConfig> caps,
                                                             EnvMap extra_env, TurnContext ctx, ReplyRunOptions options) {
    FreshRun run{{std::move(agent_dir), std::move(resume_session), std::move(prompt), std::move(model), std::move(system_prompt),
                  std::move(home), std::move(caps), std::move(extra_env), std::move(ctx), std::move(options)},
                 std::move(progress)};
    co_return co_await run_fresh(std::move(run));
}

boost::asio::awaitable<TextResult> call_claude_cli(std::string prompt, std::string model, std::string system_prompt,
                                                   std::filesystem::path home, std::optional<std::filesystem::path> agent_dir,
                                                   ProgressCallback progress, std::optional<core::CapabilitiesConfig> caps,
                                                   TurnContext ctx, ReplyRunOptions options) {
    EnvMap no_account;
    std::optional<std::string> no_resume;
    co_return co_await spawn_claude_cli_with_env(std::move(agent_dir), std::move(no_resume), std::move(prompt), std::move(model),
                                                 std::move(system_prompt), std::move(home), std::move(progress), std::move(caps),
                                                 std::move(no_account), std::move(ctx), std::move(options));
}

boost::asio::awaitable<TextResult> call_claude_cli_lightweight(std::string prompt, std::string model, std::filesystem::path home,
                                                               ReplyRunOptions options) {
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
