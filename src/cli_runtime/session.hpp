// One long-lived interactive CLI program on a pseudo-terminal, serving one prompt at a time. It
// gets the program past its start screens, types each prompt, cuts the answer out of the stream
// and tracks its own health so the pool can reuse it or replace it. The calls block, except
// async_invoke, which waits on the caller's event loop.
#pragma once

#include "cli_runtime/envelope.hpp"
#include "cli_runtime/pty.hpp"
#include "cli_runtime/screen.hpp"
#include "cli_runtime/transcript.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {
class PromptFile;
}  // namespace vellomar::agent

namespace vellomar::cli_runtime {

struct ClaudeScreen;

struct SpawnOpts {
    std::string agent_id;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    Duration boot_timeout = std::chrono::seconds(45);
    Duration invoke_timeout = std::chrono::seconds(180);
    std::map<std::string, std::string> env;
    // On: `env` is the program's whole environment, rather than this process's with `env` over it.
    bool env_clear = false;
    // The owner-only file of the system prompt that `args` names, kept while the session lives.
    std::shared_ptr<const agent::PromptFile> system_prompt_file;
    std::uint16_t rows = 24;
    std::uint16_t cols = 200;
    bool interactive = true;
    bool skip_trust_answer = false;
    CliKind cli_kind = CliKind::Claude;
};

struct SessionError {
    // Dialog: a dialog nobody here can answer (a permission prompt); FirstRun: the program's
    // first-run set-up is not done (its start screens, or it ended saying so); Stopped: the
    // caller's stop ended the turn; Transcript: the session's transcript cannot be read, or the
    // turn wrote more to it than a turn may.
    enum class Kind {
        Pty, Busy, Shutdown, MalformedFrame, CliError, InvokeTimeout, BootTimeout, ChildExited, UnknownCli, Dialog,
        FirstRun, Stopped, Transcript
    };
    Kind kind;
    std::optional<PtyError> pty;
    // CliError, UnknownCli, Transcript; Dialog and FirstRun: the screen's title and what to do;
    // Stopped: empty when the program stopped at its interrupt key (the session is fit for the
    // next turn), else how its session was ended instead
    std::string text;
    Duration timeout{};
    std::optional<std::uint32_t> exit_code;
    // CliError from the program's error record: its code, status and type.
    std::optional<TranscriptError> api;

    static SessionError of(Kind k) { return {k, std::nullopt, {}, {}, std::nullopt, std::nullopt}; }
    static SessionError from(PtyError e) { return {Kind::Pty, std::move(e), {}, {}, std::nullopt, std::nullopt}; }
    std::string message() const;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// What is typed into an interactive program: C0 controls other than line feed and tab removed
// (an escape could end the bracketed paste early or drive the interface), sentinels made
// inert, and a leading "!", "/" or "#" pushed behind a space so it cannot open a shell, a slash
// command or the memory prompt. Sent as one bracketed paste.
std::string defuse_typed_text(std::string_view text);

class PtySession : public std::enable_shared_from_this<PtySession> {
public:
    static SessionResult<std::shared_ptr<PtySession>> spawn(SpawnOpts options);
    // The same, a `claude` session's boot awaited on the event loop.
    static boost::asio::awaitable<SessionResult<std::shared_ptr<PtySession>>> async_spawn(SpawnOpts options);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    SessionResult<std::string> invoke(std::string_view prompt, std::optional<Duration> timeout = std::nullopt);
    // The same awaited on the event loop: a `claude` session's turn holds no thread while the
    // program works (other kinds' turns go to the blocking pool).
    // A stop request ends a `claude` turn: the program's interrupt key, and the session's end
    // when the turn has not stopped 2 s later; the turn then fails as Stopped.
    boost::asio::awaitable<SessionResult<std::string>> async_invoke(std::string prompt, std::optional<Duration> timeout = std::nullopt,
                                                                    std::stop_token stop = {});
    bool is_healthy() const;
    void mark_unhealthy() { unhealthy_ = true; }
    bool is_in_flight() const { return in_flight_; }
    bool is_cancelled() const { return cancelled_; }
    bool is_child_alive() const { return pty_.is_alive(); }
    std::chrono::steady_clock::time_point last_used() const;
    void shutdown();
    std::uint32_t pid() const { return pty_.pid().value_or(0); }
    // Prompts answered so far: a session that has answered one already holds the conversation.
    unsigned turns_answered() const { return turns_answered_; }
    // What the last turn's requests to the model used, as its transcript recorded them (a
    // `claude` session's; empty for other kinds), a failed turn's too (stopped, past its limit,
    // at a dialog: the requests it made before): read after the turn, under the same permit.
    const std::vector<core::TokenUsage>& turn_usage() const { return turn_usage_; }
    // The `claude` conversation this session writes its transcript under.
    const std::string& conversation_id() const { return conversation_id_; }
    const std::string& agent_id() const { return agent_id_; }

private:
    PtySession(const SpawnOpts& options, PtyHandle pty);
    // The program started on its terminal, not yet past its start screens.
    static SessionResult<std::shared_ptr<PtySession>> start(const SpawnOpts& options);
    SessionResult<void> boot(const SpawnOpts& options);
    void log_spawned() const;

    SessionResult<void> wait_boot(Duration boot_timeout);
    SessionResult<void> interactive_boot_dance(Duration boot_timeout, bool skip_trust_answer);
    std::string drain_window(Duration window);
    SessionResult<std::string> collect_response(const std::string& req_id, Duration budget);
    SessionResult<std::string> collect_response_interactive(const std::string& req_id, Duration budget);
    // The `claude` interface: readiness and dialogs read off the screen model, answers out of the
    // session's transcript.
    SessionResult<void> pump(Duration wait);
    // What a pump's read brought: fed to the screen, and the screen's replies sent back.
    SessionResult<void> take_output(PtyResult<std::string> got);
    SessionResult<void> claude_boot(Duration budget, bool skip_trust_answer);
    boost::asio::awaitable<SessionResult<void>> async_claude_boot(Duration budget, bool skip_trust_answer);
    // What the boot last sent the folder-trust dialog: on what screen, after how many of the
    // program's drawings, and when.
    struct TrustAnswered {
        bool sent = false;
        std::vector<std::string> rows;
        std::uint64_t draws = 0;
        std::chrono::steady_clock::time_point at;
    };
    // After each pump of the boot: ready, or the boot's error; none while it is still starting
    // (a folder-trust dialog is answered on each new screen, and again where the program drew
    // its dialog anew without taking the answer, or drew nothing at all for a while).
    std::optional<SessionResult<void>> claude_boot_step(std::chrono::steady_clock::time_point start, Duration budget,
                                                        bool skip_trust_answer, TrustAnswered& answered);
    SessionResult<std::string> claude_invoke(std::string_view prompt, Duration budget);
    boost::asio::awaitable<SessionResult<std::string>> async_claude_invoke(std::string_view prompt, Duration budget,
                                                                           std::stop_token stop);
    // The interrupt key for a turn under way; true once the program shows it stopped and its
    // input box is empty again (the program puts an unanswered prompt back there).
    boost::asio::awaitable<bool> async_interrupt_turn();
    // What was appended to the transcript since the turn began, read on.
    std::optional<SessionResult<std::string>> transcript_turn_end();
    // A turn that ended without its end record (stopped, timed out, at a dialog, its child gone)
    // was still billed for the requests it made: their usage as the transcript holds it so far.
    void note_unfinished_usage(const SessionError& error);
    // Types the prompt; the transcript's length before it, where the turn's lines start.
    SessionResult<std::uint64_t> claude_send(std::string_view prompt);
    // After each pump: the turn's end (its answer or error) once the transcript or the screen
    // shows one, or the budget has run out; none while it is still under way.
    std::optional<SessionResult<std::string>> claude_turn_end(std::uint64_t offset, std::chrono::steady_clock::time_point start,
                                                              Duration budget);
    // The checks before a turn, with the turn's guards held by the caller.
    std::optional<SessionError> refuse_turn() const;
    // A turn that answered: counted and stamped.
    void answered();
    SessionError dialog_error(const ClaudeScreen& seen) const;
    // Opens the transcript once the program has made it; the error when it cannot be read.
    std::optional<SessionError> open_transcript();
    SessionError exited_error() const;
    void diagnostic_dump_on_timeout(std::string_view raw, const std::string& req_id, Duration budget) const;

    std::string agent_id_;
    Duration invoke_timeout_;
    PtyHandle pty_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex last_used_mu_;
    std::chrono::steady_clock::time_point last_used_;
    std::mutex child_group_mu_;
    std::optional<ChildGroup> child_group_;
    bool interactive_;
    CliKind cli_kind_;
    std::atomic<bool> in_flight_{false};
    std::atomic<bool> unhealthy_{false};
    std::atomic<unsigned> turns_answered_{0};
    bool claude_interface_ = false;
    std::unique_ptr<Screen> screen_;
    std::string conversation_id_;
    std::filesystem::path config_dir_;
    std::optional<TranscriptFile> transcript_;
    // The turn's start in the transcript, and what it has appended so far (bounded).
    std::uint64_t turn_offset_ = 0;
    std::string turn_bytes_;
    std::size_t turn_bytes_read_ = 0;
    std::vector<core::TokenUsage> turn_usage_;
    // The system prompt's owner-only file, removed with the last of its owners.
    std::shared_ptr<const agent::PromptFile> prompt_file_;
};

}  // namespace vellomar::cli_runtime
