#include "cli/commands/agent_interactive.hpp"
#include "core/log.hpp"

#include "agent/claude_args.hpp"
#include "agent/runner.hpp"
#include "stores/cost_telemetry.hpp"
#include "cli/home.hpp"
#include "cli/commands/term_style.hpp"
#include "core/subprocess_guard.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string_view>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <stop_token>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

constexpr std::string_view NO_AGENTS = "No agents found. Run `vellomar onboard` first.";

// `claude` runs in a process group of its own, out of reach of the terminal's Ctrl-C: were the
// signal to end this process as usual, the turn would end only by the child guard's hand, with
// nothing of it written down. So SIGINT and SIGTERM go to one thread, which stops the turn (the
// child's group is killed), waits for the child to be gone, and then lets the signal end the
// process as it would have. A death this cannot see (`kill -9`, the terminal closed) is the
// guard's.
class InterruptGuard {
public:
    InterruptGuard() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        // Blocked before the thread starts, so every later thread (and no child) inherits it.
        pthread_sigmask(SIG_BLOCK, &signals_, &old_);
        watcher_ = std::thread([this] { watch(); });
    }
    ~InterruptGuard() {
        done_ = true;
        watcher_.join();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

private:
    static bool has_children() { return core::child_guard::live_children() > 0; }

    void watch() {
        const timespec tick{0, 100'000'000};
        while (!done_) {
            const int sig = sigtimedwait(&signals_, nullptr, &tick);
            if (sig < 0) continue;
            stop_.request_stop();
            for (int i = 0; i < 50 && has_children(); ++i) {
                const timespec pause{0, 100'000'000};
                nanosleep(&pause, nullptr);
            }
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            std::raise(sig);
        }
    }

    sigset_t signals_{};
    sigset_t old_{};
    std::stop_source stop_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// Shows on standard error that a turn is waiting for the model. A terminal only: in a file or a
// pipe the frames would be noise, and NO_COLOR or TERM=dumb ask for plain output.
class TurnSpinner {
public:
    TurnSpinner() : enabled_(commands::colour_stderr()) {
        if (enabled_) thread_ = std::thread([this] { spin(); });
    }
    ~TurnSpinner() {
        if (!enabled_) return;
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    TurnSpinner(const TurnSpinner&) = delete;
    TurnSpinner& operator=(const TurnSpinner&) = delete;

    // Returns once the spinner's line is cleared, so what the caller writes next stands alone.
    void set_busy(bool busy) {
        if (!enabled_) return;
        std::lock_guard lock(mu_);
        if (busy_ == busy) return;
        busy_ = busy;
        if (!busy) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        wake_.notify_all();
    }

private:
    void spin() {
        static constexpr std::string_view FRAMES[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
        std::unique_lock lock(mu_);
        for (std::size_t frame = 0; !ending_; ++frame) {
            if (busy_) {
                std::fprintf(stderr, "\r\033[K\033[2m%.*s waiting for the answer…\033[0m",
                             static_cast<int>(FRAMES[frame % std::size(FRAMES)].size()), FRAMES[frame % std::size(FRAMES)].data());
                std::fflush(stderr);
                wake_.wait_for(lock, std::chrono::milliseconds(100));
            } else {
                wake_.wait(lock, [this] { return busy_ || ending_; });
            }
        }
    }

    const bool enabled_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace

CommandResult agent_interactive(const Cli& cli) {
    std::optional<std::string> name;
    if (const auto& sub = std::get<cli::commands::Agent>(cli.command).command)
        name = std::get<agent_commands::Run>(*sub).name;
    const auto home = vellomar_home();
    auto runner = agent::AgentRunner::create(home);
    if (!runner) {
        std::error_code ec;
        if (!std::filesystem::exists(home / "agents", ec)) return std::unexpected(CommandError(std::string(NO_AGENTS)));
        return std::unexpected(CommandError(runner.error()));
    }
    // Before any child: the turn's `claude` and all it starts go with this process,
    // however it ends.
    if (auto guarded = core::child_guard::start(); !guarded)
        log::emit(log::Level::Warn, "vellomar_cli::agent", "Child guard not started — claude may outlive this chat",
                  {{"error", guarded.error()}});
    InterruptGuard interrupts;
    TurnSpinner spinner;
    agent::SessionOptions options;
    options.streaming.stop = interrupts.token();
    options.busy = [&spinner](bool busy) { spinner.set_busy(busy); };
    options.status_line = ::isatty(STDERR_FILENO) == 1;
    bool last_turn_failed = false;
    options.last_turn_failed = &last_turn_failed;
    // Every answered turn is booked in the ledger the dashboard's pages read, once, at the
    // program's own cost; the file is opened on the first answer.
    std::shared_ptr<stores::CostTelemetry> ledger;
    options.booked = [&ledger, &home](const std::string& agent_id, const agent::RunSuccess& run, const agent::AccountEnv& account) {
        if (!ledger) {
            auto opened = stores::CostTelemetry::open(home / "cost_telemetry.db");
            if (!opened) return;
            ledger = std::move(*opened);
        }
        ledger->record(agent_id, stores::RequestType::Chat, "",
                       stores::RunCost{run.usage, run.cost_usd, account.account_id, std::string(agent::route_name(agent::ClaudeRoute::TerminalChat))});
    };
    // The log goes on in the file; the terminal is the conversation's.
    const log::QuietTerminal quiet;
    auto ran = runner->run_interactive(name, {std::cin, std::cout, std::cerr}, options);
    if (!ran) return std::unexpected(CommandError(ran.error()));
    // An error is an error, not the agent's words: it was shown on standard error, and the
    // command fails.
    if (last_turn_failed) return std::unexpected(CommandError::exit_quietly(1));
    return {};
}

}  // namespace vellomar::cli::commands
