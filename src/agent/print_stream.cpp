// The print-mode child: its wait on the event loop, the stream read as it arrives and the
// silence watch.
#include "agent/print_stream.hpp"

#include "core/fs.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"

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

namespace vellomar::agent {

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

}  // namespace

asio::awaitable<PrintRun> run_print_stream(PrintStream stream) {
    auto& command = stream.command;
    // Read for the program's refusals (running as root) and the diagnostics' tail.
    command.stderr_mode = core::Command::Output::Capture;
    command.time_limit(stream.hard_timeout);
    command.exit_wait_after_output = stream.exit_wait_after_output;
    // A failure read from the stream, or the caller's stop, ends the run at once: the stop kills
    // the child's group.
    std::stop_source end_run;
    command.stop = end_run.get_token();
    std::stop_callback on_stop(stream.stop, [&end_run] { end_run.request_stop(); });

    auto progress_mu = std::make_shared<std::mutex>();
    ProgressCallback serialized;
    if (stream.progress && *stream.progress) {
        serialized = std::make_shared<const std::function<void(ProgressEvent)>>([progress_mu, inner = stream.progress](ProgressEvent e) {
            std::lock_guard lock(*progress_mu);
            (*inner)(std::move(e));
        });
    }
    PrintRun run{core::Result<core::ProcessOutput>{}, StreamReader(serialized, std::move(stream.observe)), std::nullopt};
    auto& reader = run.reader;
    SilenceWatch silence(co_await asio::this_coro::executor, stream.progress, progress_mu, stream.silence_interval);
    const auto& debug_log = stream.debug_log;
    // On the event loop; the debug log's append is the only I/O, and only when asked for.
    auto on_line = [&](std::string_view line) {
        silence.heard();
        if (run.read_error || reader.failure()) return;
        if (!core::is_valid_utf8(line)) {
            run.read_error = "claude CLI read error: stream did not contain valid UTF-8";
            end_run.request_stop();
            return;
        }
        reader.feed(line);
        if (debug_log && reader.last_counted()) append_stream_debug(*debug_log, line);
        if (reader.failure()) end_run.request_stop();
    };
    std::exception_ptr thrown;
    try {
        run.out = co_await core::async_run_process_streaming(std::move(command), on_line);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_await silence.stop();
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(run);
}

}  // namespace vellomar::agent
