// The one print-mode child: its wait on the event loop, the stream read as it arrives, the
// silence watch, and the end of the run turned into the answer or the error.
#include "gateway/model/print_child.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::gateway::model {

namespace {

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

using PrintResult = std::expected<ClaudeReply, ModelError>;

// The lightweight call's reading of a finished run (PrintChild::verbatim).
PrintResult verbatim_outcome(const PrintChild& child, const core::ProcessOutput& out, const StreamReader& reader,
                             const std::string& kept_stderr) {
    const auto& status = out.status;
    if (reader.failure()) return std::unexpected(*reader.failure());
    if (status.cancelled && child.options.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (status.timed_out && reader.candidate().empty())
        return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, no output)", seconds_text(child.options.hard_timeout)),
                                          CallOutcome::TimedOut));
    if (auto unfinished = reader.unfinished_failure(kept_stderr)) return std::unexpected(std::move(*unfinished));
    if (!reader.candidate().empty()) return ClaudeReply{reader.candidate(), reader.usage(), reader.cost_usd()};
    if (!status.success()) {
        auto outcome = agent::classify_run(reader.facts(), kept_stderr);
        if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
        return std::unexpected(ModelError(fmt::format("claude CLI exited with {}", status.describe()), outcome));
    }
    return std::unexpected(ModelError(std::string("Empty response from lightweight CLI call")));
}

// The answer, or the error, that a finished run's output and stream amount to.
PrintResult print_outcome(const PrintChild& child, const core::Result<core::ProcessOutput>& out, const StreamReader& reader,
                          const std::optional<std::string>& read_error) {
    if (!out) return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", out.error().to_string()), CallOutcome::Transport));
    const auto& status = out->status;
    const std::string kept_stderr = stderr_kept(out->stderr_text);
    if (read_error) return std::unexpected(ModelError(*read_error, CallOutcome::Transport));
    if (child.verbatim) return verbatim_outcome(child, *out, reader, kept_stderr);
    if (reader.failure()) {
        const auto& failure = *reader.failure();
        if (!reader.failed_in_result()) return std::unexpected(failure);
        const auto trimmed = core::utf8::trim(kept_stderr);
        if (trimmed.empty()) return std::unexpected(failure);
        return std::unexpected(failure.reworded(fmt::format("{} | stderr: {}", failure.text(), core::truncate_bytes(trimmed, STDERR_SUFFIX_BYTES))));
    }
    // Ended by the gateway's stop: nobody's fault, and no answer.
    if (status.cancelled && child.options.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (auto unfinished = reader.unfinished_failure(kept_stderr)) return std::unexpected(std::move(*unfinished));
    const int exit_code = status.code.value_or(-1);
    auto diagnostics = [&] {
        return reader.diagnostics().render(exit_code, core::utf8::first_chars(kept_stderr, STDERR_TAIL_CHARS));
    };
    const bool finished = reader.diagnostics().result_events > 0;
    if (status.timed_out) {
        const auto secs = seconds_text(child.options.hard_timeout);
        log::warn(child.log_target, "claude CLI hard timeout ({}s) — killing process", secs);
        if (reader.candidate().empty())
            return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, no output)", secs), CallOutcome::TimedOut));
        if (!child.partial_answers)
            return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, partial output: {} chars)", secs,
                                                          core::utf8::count_chars(reader.candidate())),
                                              CallOutcome::TimedOut));
        log::warn(child.log_target, "claude CLI hard timeout — returning partial result ({} chars)",
                  core::utf8::count_chars(reader.candidate()));
    } else if (!status.success()) {
        // A child that ended its output with an answer but did not exit has still answered; a
        // dispatched turn only when its run had finished.
        const bool answered_then_lingered =
            status.lingered && !core::utf8::trim(reader.candidate()).empty() && (child.partial_answers || finished);
        if (status.lingered && !answered_then_lingered)
            return std::unexpected(ModelError(fmt::format("wait error: claude CLI did not exit within {}s after its output ended",
                                                          seconds_text(child.options.exit_wait_after_output)),
                                              CallOutcome::Transport));
        if (!answered_then_lingered) {
            auto outcome = agent::classify_run(reader.facts(), kept_stderr);
            if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
            return std::unexpected(ModelError(fmt::format("claude CLI exit {} ({})", exit_code, diagnostics()), outcome));
        }
    }
    const auto text = core::utf8::trim(reader.candidate());
    if (text.empty()) return std::unexpected(ModelError(fmt::format("Empty response from claude CLI ({})", diagnostics())));
    return ClaudeReply{std::string(text), reader.usage(), reader.cost_usd()};
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) : fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

asio::awaitable<PrintResult> run_print_child(PrintChild child) {
    auto& command = child.command;
    // Read for the program's refusals (running as root) and the diagnostics' tail.
    command.stderr_mode = core::Command::Output::Capture;
    command.time_limit(child.options.hard_timeout);
    command.exit_wait_after_output = child.options.exit_wait_after_output;
    // A failure read from the stream, or the gateway's stop, ends the run at once: the stop
    // kills the child's group.
    std::stop_source end_run;
    command.stop = end_run.get_token();
    std::stop_callback on_gateway_stop(child.options.stop, [&end_run] { end_run.request_stop(); });

    auto progress_mu = std::make_shared<std::mutex>();
    ProgressCallback serialized;
    if (child.progress && *child.progress) {
        serialized = std::make_shared<const std::function<void(ProgressEvent)>>([progress_mu, inner = child.progress](ProgressEvent e) {
            std::lock_guard lock(*progress_mu);
            (*inner)(std::move(e));
        });
    }
    StreamReader reader(serialized);
    std::optional<std::string> read_error;
    SilenceWatch silence(co_await asio::this_coro::executor, child.progress, progress_mu, child.options.silence_interval);
    const auto& debug_log = child.debug_log;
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
    co_return print_outcome(child, *out, reader, read_error);
}

}  // namespace vellomar::gateway::model
