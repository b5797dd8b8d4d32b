#include "cli_runtime/session.hpp"

#include "cli_runtime/claude_screen.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <thread>

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view SESSION_TARGET = "vellomar_cli_runtime::session";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Duration DRAIN_SLICE = 300ms;
constexpr Duration INTERACTIVE_READ_SLICE = 3s;
constexpr Duration SHUTDOWN_GRACE = 3s;
constexpr Duration SHUTDOWN_POLL = 100ms;
constexpr std::size_t DIAGNOSTIC_TAIL_CHARS = 2048;
constexpr std::string_view DRAIN_NEEDLE = "\xEF\xBF\xBDVELLOMAR_DRAIN_NEVER_EMIT\xEF\xBF\xBD";
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
// How long a screen read waits for output before it looks again (the transcript is read then).
constexpr Duration PUMP_SLICE = 50ms;
// A first retry that waits this long waits for the service, not for the program's own back-off
// (under a second before its first retry): the service refused the request for now and said
// when to come back.
constexpr Duration SERVICE_WAIT_AT_LEAST = 2s;
constexpr Duration FLUSH_SLICE = 5ms;
// How long a turn has to stop after its interrupt key before its session is ended.
constexpr Duration INTERRUPT_GRACE = 2s;
constexpr Duration INTERRUPT_SETTLE = 300ms;
constexpr std::string_view INTERRUPT_KEY = "\x1b";
// The program may draw a dialog a moment before it listens for its keys, longer on a busy
// machine, and drop what comes in between: keys it has drawn nothing for by then are sent again.
// A redraw comes within milliseconds of a key it took.
constexpr Duration DIALOG_KEYS_AGAIN = 5s;
// Deletes the input box's line: an interrupted prompt the program put back there.
constexpr std::string_view CLEAR_LINE_KEY = "\x15";

// Marks the session unhealthy unless the invocation got to its successful end: an error, a
// timeout and a caller that gave up midway all count as failures.
class CancelHealthGuard {
public:
    explicit CancelHealthGuard(std::atomic<bool>& unhealthy) : unhealthy_(unhealthy) {}
    ~CancelHealthGuard() {
        if (!disarmed_) unhealthy_ = true;
    }
    CancelHealthGuard(const CancelHealthGuard&) = delete;
    CancelHealthGuard& operator=(const CancelHealthGuard&) = delete;
    void disarm() { disarmed_ = true; }

private:
    std::atomic<bool>& unhealthy_;
    bool disarmed_ = false;
};

class InFlightGuard {
public:
    explicit InFlightGuard(std::atomic<bool>& flag) : flag_(flag) {}
    ~InFlightGuard() { flag_ = false; }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;

private:
    std::atomic<bool>& flag_;
};

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

}  // namespace

std::string SessionError::message() const {
    switch (kind) {
    case Kind::Pty: return pty ? pty->message() : "PTY I/O error";
    case Kind::Busy: return "session is currently handling another request";
    case Kind::Shutdown: return "session has been shut down";
    case Kind::MalformedFrame: return "CLI returned malformed frame (no sentinel match)";
    case Kind::CliError: return "CLI reported error: " + text;
    case Kind::InvokeTimeout: return "invoke timed out after " + format_secs(timeout);
    case Kind::BootTimeout: return "boot timed out after " + format_secs(timeout);
    case Kind::ChildExited:
        return fmt::format("child process exited during invoke (exit_code={})",
                           exit_code ? std::to_string(*exit_code) : std::string("None"));
    case Kind::UnknownCli: return "unknown CLI kind: " + text;
    case Kind::Dialog: return "claude stopped at a dialog " + text;
    case Kind::FirstRun: return "claude has not finished its first-run set-up " + text;
    case Kind::Stopped: return text.empty() ? std::string("the turn was stopped") : "the turn was stopped; " + text;
    case Kind::Transcript: return "session transcript: " + text;
    }
    return text;
}

std::string defuse_typed_text(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && c != '\n' && c != '\t') continue;
        clean += c;
    }
    clean = neutralize_markers(clean);
    const std::string_view body = core::utf8::trim_start(clean);
    if (!body.empty() && (body.front() == '!' || body.front() == '/' || body.front() == '#')) clean.insert(0, " ");
    return clean;
}

PtySession::PtySession(const SpawnOpts& options, PtyHandle pty)
    : agent_id_(options.agent_id),
      invoke_timeout_(options.invoke_timeout),
      pty_(std::move(pty)),
      last_used_(Clock::now()),
      interactive_(options.interactive),
      cli_kind_(options.cli_kind),
      claude_interface_(options.interactive && options.cli_kind == CliKind::Claude) {
    if (pty_.pid()) child_group_ = pty_.child_group();
    if (claude_interface_) {
        screen_ = std::make_unique<Screen>(options.rows, options.cols);
        config_dir_ = claude_config_dir(options.env);
    }
}

PtySession::~PtySession() = default;

SessionResult<std::shared_ptr<PtySession>> PtySession::start(const SpawnOpts& options) {
    std::vector<std::string> args = options.args;
    // The `claude` interface is read through its transcript, named by a conversation id of our
    // own; other interactive kinds are told to wrap their answers in markers.
    const bool claude_interface = options.interactive && options.cli_kind == CliKind::Claude;
    const std::string conversation_id = claude_interface ? core::uuid_v4() : std::string();
    if (claude_interface) {
        args.emplace_back("--session-id");
        args.push_back(conversation_id);
    } else if (options.interactive) {
        inject_protocol_args(args, options.cli_kind);
    }
    std::map<std::string, std::string> env = options.env;
    env.try_emplace("TERM", "xterm-256color");
    env["NO_COLOR"] = "1";
    PtyCommand command(options.program);
    command.with_args(std::move(args));
    command.rows = options.rows;
    command.cols = options.cols;
    if (options.cwd) command.with_cwd(*options.cwd);
    command.env = std::move(env);
    command.env_clear = options.env_clear;
    command.echo = options.interactive;
    auto pty = PtyHandle::spawn(command);
    if (!pty) return std::unexpected(SessionError::from(std::move(pty.error())));

    std::shared_ptr<PtySession> session(new PtySession(options, std::move(*pty)));
    session->conversation_id_ = conversation_id;
    session->prompt_file_ = options.system_prompt_file;
    return session;
}

SessionResult<void> PtySession::boot(const SpawnOpts& options) {
    if (claude_interface_) return claude_boot(options.boot_timeout, options.skip_trust_answer);
    if (options.interactive) return interactive_boot_dance(options.boot_timeout, options.skip_trust_answer);
    return wait_boot(options.boot_timeout);
}

void PtySession::log_spawned() const {
    log::emit(log::Level::Info, SESSION_TARGET, "pty session spawned",
              {{"agent_id", agent_id_}, {"cli", std::string(cli_kind_name(cli_kind_))}, {"pid", std::to_string(pid())}});
}

SessionResult<std::shared_ptr<PtySession>> PtySession::spawn(SpawnOpts options) {
    auto session = start(options);
    if (!session) return session;
    if (auto booted = (*session)->boot(options); !booted) return std::unexpected(std::move(booted.error()));
    (*session)->log_spawned();
    return session;
}

boost::asio::awaitable<SessionResult<std::shared_ptr<PtySession>>> PtySession::async_spawn(SpawnOpts options) {
    auto session = start(options);
    if (!session) co_return session;
    auto& s = **session;
    // Only the `claude` interface's boot is read off the screen on the event loop; the others'
    // drains block.
    auto booted = s.claude_interface_ ? co_await s.async_claude_boot(options.boot_timeout, options.skip_trust_answer)
                                      : co_await core::on_blocking_pool([&] { return s.boot(options); });
    if (!booted) co_return std::unexpected(std::move(booted.error()));
    s.log_spawned();
    co_return session;
}

SessionResult<void> PtySession::wait_boot(Duration boot_timeout) {
    auto line = pty_.read_until("\n", boot_timeout);
    if (line) return {};
    switch (line.error().kind) {
    case PtyError::Kind::ReadTimeout:
        log::emit(log::Level::Debug, SESSION_TARGET, "pty boot: no banner within timeout — proceeding anyway",
                  {{"agent_id", agent_id_}});
        return {};
    case PtyError::Kind::Closed: return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
    default: return std::unexpected(SessionError::from(std::move(line.error())));
    }
}

std::string PtySession::drain_window(Duration window) {
    std::string collected = pty_.drain_buffer();
    const auto start = Clock::now();
    for (;;) {
        const Duration left = time_left(start, window);
        if (left == Duration::zero()) break;
        auto got = pty_.read_until(DRAIN_NEEDLE, std::min(left, DRAIN_SLICE));
        if (got) {
            collected += *got;
            continue;
        }
        if (got.error().kind == PtyError::Kind::ReadTimeout) {
            collected += pty_.drain_buffer();
            continue;
        }
        if (got.error().kind == PtyError::Kind::Closed) collected += pty_.drain_buffer();
        break;
    }
    return collected;
}

SessionResult<void> PtySession::interactive_boot_dance(Duration boot_timeout, bool skip_trust_answer) {
    const Duration third = boot_timeout / 3;
    const std::string banner = strip_ansi(drain_window(third));
    log::emit(log::Level::Debug, SESSION_TARGET, "interactive_boot_dance: banner drained",
              {{"agent_id", agent_id_}, {"stripped_len", std::to_string(banner.size())}});
    const bool trust_prompt = banner.find("Yes,Itrustthisfolder") != std::string::npos ||
                              banner.find("trust this folder") != std::string::npos ||
                              banner.find("Quicksafetycheck") != std::string::npos;
    if (trust_prompt && !skip_trust_answer) {
        if (!pty_.is_alive()) return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
        log::emit(log::Level::Info, SESSION_TARGET, "interactive_boot_dance: trust prompt seen — sending '\\r'",
                  {{"agent_id", agent_id_}});
        if (auto w = pty_.write_all("\r"); !w) return std::unexpected(SessionError::from(std::move(w.error())));
    }
    const std::string after = strip_ansi(drain_window(third));
    const bool ready_hint = after.find("?forshortcuts") != std::string::npos ||
                            after.find("Try\"edit") != std::string::npos || after.find("Trytype") != std::string::npos;
    log::emit(log::Level::Debug, SESSION_TARGET, "interactive_boot_dance: post-trust drain complete",
              {{"agent_id", agent_id_}, {"ready_hint", ready_hint ? "true" : "false"}});
    if (!pty_.is_alive()) return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
    return {};
}

SessionResult<std::string> PtySession::invoke(std::string_view prompt, std::optional<Duration> timeout) {
    bool idle = false;
    if (!in_flight_.compare_exchange_strong(idle, true)) return std::unexpected(SessionError::of(SessionError::Kind::Busy));
    InFlightGuard in_flight(in_flight_);
    CancelHealthGuard health(unhealthy_);
    // A turn refused here made no request: nothing of the last turn's is reported as its own.
    turn_usage_.clear();
    if (auto refused = refuse_turn()) return std::unexpected(std::move(*refused));

    const Duration budget = timeout.value_or(invoke_timeout_);
    const std::string req_id = core::uuid_v4();
    SessionResult<std::string> answer;
    if (claude_interface_) {
        answer = claude_invoke(prompt, budget);
    } else if (interactive_) {
        pty_.drain_buffer();
        std::string paste(PASTE_START);
        paste += defuse_typed_text(prompt);
        paste += PASTE_END;
        if (auto w = pty_.write_all(paste); !w) return std::unexpected(SessionError::from(std::move(w.error())));
        if (auto w = pty_.write_all("\r"); !w) return std::unexpected(SessionError::from(std::move(w.error())));
        answer = collect_response_interactive(req_id, budget);
    } else {
        const std::string framed =
            frame_request(EnvelopeRequest{defuse_typed_text(prompt), req_id, ResponseFormat::Text});
        if (auto w = pty_.write_all(framed); !w) return std::unexpected(SessionError::from(std::move(w.error())));
        answer = collect_response(req_id, budget);
    }
    if (!answer) return answer;
    answered();
    health.disarm();
    return answer;
}

boost::asio::awaitable<SessionResult<std::string>> PtySession::async_invoke(std::string prompt, std::optional<Duration> timeout,
                                                                            std::stop_token stop) {
    if (!claude_interface_) {
        auto self = shared_from_this();
        co_return co_await core::on_blocking_pool([&] { return self->invoke(prompt, timeout); });
    }
    bool idle = false;
    if (!in_flight_.compare_exchange_strong(idle, true)) co_return std::unexpected(SessionError::of(SessionError::Kind::Busy));
    // Held by the frame: a turn whose caller is gone (the frame destroyed) leaves the session
    // unhealthy, as one cut short does.
    InFlightGuard in_flight(in_flight_);
    CancelHealthGuard health(unhealthy_);
    turn_usage_.clear();
    if (auto refused = refuse_turn()) co_return std::unexpected(std::move(*refused));
    auto answer = co_await async_claude_invoke(prompt, timeout.value_or(invoke_timeout_), std::move(stop));
    // A turn that failed with the program still fit for the next message keeps the session (and
    // the conversation it holds): one it stopped at its interrupt key, one cut off at its limit
    // the same way (otherwise marked unhealthy there), one the service refused with an error
    // the program recorded and showed.
    if (!answer) {
        const auto& e = answer.error();
        if ((e.kind == SessionError::Kind::Stopped && e.text.empty()) || e.kind == SessionError::Kind::InvokeTimeout ||
            e.kind == SessionError::Kind::CliError)
            health.disarm();
        co_return answer;
    }
    answered();
    health.disarm();
    co_return answer;
}

std::optional<SessionError> PtySession::refuse_turn() const {
    if (cancelled_) return SessionError::of(SessionError::Kind::Shutdown);
    if (!pty_.is_alive()) return SessionError::of(SessionError::Kind::ChildExited);
    return std::nullopt;
}

void PtySession::answered() {
    ++turns_answered_;
    std::lock_guard lock(last_used_mu_);
    last_used_ = Clock::now();
}

SessionResult<void> PtySession::pump(Duration wait) { return take_output(pty_.read_some(wait)); }

SessionResult<void> PtySession::take_output(PtyResult<std::string> got) {
    if (!got) {
        if (got.error().kind == PtyError::Kind::ReadTimeout) return {};
        if (got.error().kind == PtyError::Kind::Closed) return std::unexpected(exited_error());
        return std::unexpected(SessionError::from(std::move(got.error())));
    }
    screen_->feed(*got);
    if (auto replies = screen_->take_replies(); !replies.empty())
        if (auto w = pty_.write_all(replies); !w) return std::unexpected(SessionError::from(std::move(w.error())));
    return {};
}

SessionError PtySession::dialog_error(const ClaudeScreen& seen) const {
    SessionError e = SessionError::of(seen.kind == ClaudeScreen::Kind::FirstRun ? SessionError::Kind::FirstRun : SessionError::Kind::Dialog);
    e.text = fmt::format("\"{}\": {}", seen.title, dialog_advice(seen));
    return e;
}

// A child that ended with a notice on screen (it cannot reach its service, the folder is not
// trusted) is reported by that notice.
SessionError PtySession::exited_error() const {
    const auto seen = read_claude_screen(screen_->rows());
    if (seen.kind == ClaudeScreen::Kind::Dialog || seen.kind == ClaudeScreen::Kind::FirstRun) return dialog_error(seen);
    return SessionError::of(SessionError::Kind::ChildExited);
}

std::optional<SessionResult<void>> PtySession::claude_boot_step(Clock::time_point start, Duration budget, bool skip_trust_answer,
                                                                  TrustAnswered& answered) {
    const auto rows = screen_->rows();
    const auto seen = read_claude_screen(rows);
    switch (seen.kind) {
    case ClaudeScreen::Kind::Ready:
        log::emit(log::Level::Debug, SESSION_TARGET, "claude session ready",
                  {{"agent_id", agent_id_},
                   {"boot_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())}});
        return SessionResult<void>{};
    case ClaudeScreen::Kind::Dialog:
    case ClaudeScreen::Kind::FirstRun: return std::unexpected(dialog_error(seen));
    case ClaudeScreen::Kind::TrustDialog: {
        if (skip_trust_answer) break;
        const auto keys = trust_dialog_keys(rows);
        if (!keys) break;
        // The program draws its dialog once and, a moment later, again with its own choice
        // selected: keys it took in between moved the selection and were then undone, the
        // Enter among them not taken, and the rows can be the very ones the keys were sent on.
        // Keys that choose "Yes" wherever the selection is go again once it has drawn since;
        // others wait for the screen to change, as does an answer whose "Yes" is on screen.
        // Keys it dropped without drawing anything go again after a while.
        const bool changed = !answered.sent || rows != answered.rows;
        const bool redrawn = screen_->draws() != answered.draws;
        const bool dropped = answered.sent && !changed && !redrawn && Clock::now() - answered.at >= DIALOG_KEYS_AGAIN;
        const bool send = dropped || (keys->repeatable ? !answered.sent || (!keys->yes_selected && (changed || redrawn)) : changed);
        if (!send) break;
        log::emit(log::Level::Info, SESSION_TARGET,
                  dropped ? "claude session: the folder-trust dialog did not take its keys — sending them again"
                          : "claude session: answering the folder-trust dialog",
                  {{"agent_id", agent_id_}});
        if (auto w = pty_.write_all(keys->keys); !w) return std::unexpected(SessionError::from(std::move(w.error())));
        answered = {.sent = true, .rows = rows, .draws = screen_->draws(), .at = Clock::now()};
        break;
    }
    case ClaudeScreen::Kind::Starting: break;
    }
    if (time_left(start, budget) == Duration::zero()) {
        log::emit(log::Level::Warn, SESSION_TARGET, "claude session: no input prompt within the boot budget — screen follows:\n" +
                                                        screen_->text(),
                  {{"agent_id", agent_id_}});
        SessionError e = SessionError::of(SessionError::Kind::BootTimeout);
        e.timeout = budget;
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

SessionResult<void> PtySession::claude_boot(Duration budget, bool skip_trust_answer) {
    const auto start = Clock::now();
    TrustAnswered answered;
    for (;;) {
        if (auto p = pump(PUMP_SLICE); !p) return std::unexpected(std::move(p.error()));
        if (auto end = claude_boot_step(start, budget, skip_trust_answer, answered)) return std::move(*end);
    }
}

boost::asio::awaitable<SessionResult<void>> PtySession::async_claude_boot(Duration budget, bool skip_trust_answer) {
    const auto start = Clock::now();
    TrustAnswered answered;
    for (;;) {
        if (auto p = take_output(co_await pty_.async_read_some(PUMP_SLICE)); !p) co_return std::unexpected(std::move(p.error()));
        if (auto end = claude_boot_step(start, budget, skip_trust_answer, answered)) co_return std::move(*end);
    }
}

SessionResult<std::uint64_t> PtySession::claude_send(std::string_view prompt) {
    if (auto failed = open_transcript()) return std::unexpected(std::move(*failed));
    turn_offset_ = transcript_ ? transcript_->size() : 0;
    turn_bytes_.clear();
    turn_bytes_read_ = 0;
    turn_usage_.clear();
    std::string paste;
    // Whatever the input box still holds (a stopped prompt put back) would go out with this one.
    if (const auto typed = input_box_text(screen_->rows()); typed && !typed->empty()) paste += CLEAR_LINE_KEY;
    paste += PASTE_START;
    paste += defuse_typed_text(prompt);
    paste += PASTE_END;
    // The interface takes the paste whole before it reads the Enter that follows it.
    paste += '\r';
    if (auto w = pty_.write_all(paste); !w) return std::unexpected(SessionError::from(std::move(w.error())));
    return turn_offset_;
}

std::optional<SessionError> PtySession::open_transcript() {
    if (transcript_) return std::nullopt;
    const auto path = find_transcript(config_dir_, conversation_id_);
    if (!path) return std::nullopt;
    auto opened = TranscriptFile::open(*path);
    if (!opened) {
        SessionError e = SessionError::of(SessionError::Kind::Transcript);
        e.text = std::move(opened.error());
        return e;
    }
    transcript_ = std::move(*opened);
    return std::nullopt;
}

std::optional<SessionResult<std::string>> PtySession::transcript_turn_end() {
    auto failed = [](std::string text) {
        SessionError e = SessionError::of(SessionError::Kind::Transcript);
        e.text = std::move(text);
        return std::optional<SessionResult<std::string>>(std::unexpected(std::move(e)));
    };
    if (auto error = open_transcript()) return std::unexpected(std::move(*error));
    if (!transcript_) return std::nullopt;
    // Whatever was put in its place is not read: the turn's records would never come.
    if (!transcript_->still_at_path()) return failed("it was replaced while the session ran");
    if (!transcript_->read_from(turn_offset_, turn_bytes_))
        return failed(fmt::format("the turn wrote more than {} MiB to it", TRANSCRIPT_TURN_LIMIT >> 20));
    // Only complete lines are read, and only when more of them came.
    const auto end = turn_bytes_.rfind('\n');
    if (end == std::string::npos || end + 1 == turn_bytes_read_) return std::nullopt;
    turn_bytes_read_ = end + 1;
    auto turn = read_turn(std::string_view(turn_bytes_).substr(0, turn_bytes_read_));
    if (!turn.finished) return std::nullopt;
    turn_usage_ = std::move(turn.usage);
    if (turn.error) {
        SessionError e = SessionError::of(SessionError::Kind::CliError);
        e.text = turn.error->text;
        e.api = std::move(*turn.error);
        return std::unexpected(std::move(e));
    }
    return std::move(turn.answer);
}

void PtySession::note_unfinished_usage(const SessionError& error) {
    // A finished turn's usage was read with its end; a turn whose transcript could not be trusted
    // has none to read.
    if (error.kind == SessionError::Kind::CliError || error.kind == SessionError::Kind::Transcript) return;
    if (open_transcript() || !transcript_ || !transcript_->still_at_path()) return;
    (void)transcript_->read_from(turn_offset_, turn_bytes_);
    const auto end = turn_bytes_.rfind('\n');
    if (end == std::string::npos) return;
    turn_usage_ = read_turn(std::string_view(turn_bytes_).substr(0, end + 1)).usage;
}

std::optional<SessionResult<std::string>> PtySession::claude_turn_end(std::uint64_t, Clock::time_point start, Duration budget) {
    if (auto end = transcript_turn_end()) return end;
    const auto rows = screen_->rows();
    // The program would wait out the service's `retry-after` and ask again, minutes of silence
    // for the chat: the turn ends here with the wait, as the print route's does at the stream's
    // retry report, and the walk tries the next account now.
    if (auto wait = api_retry_report(rows); wait && *wait >= SERVICE_WAIT_AT_LEAST) {
        SessionError e = SessionError::of(SessionError::Kind::CliError);
        e.text = fmt::format("API Error: Request rejected (429), the service takes it again in {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
        e.api = TranscriptError{e.text, std::string("rate_limit"), 429, std::string("rate_limit_error"), std::nullopt, *wait};
        return std::unexpected(std::move(e));
    }
    const auto seen = read_claude_screen(rows);
    if (seen.kind == ClaudeScreen::Kind::Dialog || seen.kind == ClaudeScreen::Kind::TrustDialog || seen.kind == ClaudeScreen::Kind::FirstRun)
        return std::unexpected(dialog_error(seen));
    if (time_left(start, budget) == Duration::zero()) {
        log::emit(log::Level::Warn, SESSION_TARGET, "invoke timed out — screen follows:\n" + screen_->text(), {{"agent_id", agent_id_}});
        SessionError e = SessionError::of(SessionError::Kind::InvokeTimeout);
        e.timeout = budget;
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

SessionResult<std::string> PtySession::claude_invoke(std::string_view prompt, Duration budget) {
    auto offset = claude_send(prompt);
    if (!offset) return std::unexpected(std::move(offset.error()));
    const auto start = Clock::now();
    std::optional<SessionResult<std::string>> end;
    while (!end) {
        if (auto p = pump(PUMP_SLICE); !p) {
            end = std::unexpected(std::move(p.error()));
            break;
        }
        end = claude_turn_end(*offset, start, budget);
    }
    if (!*end) note_unfinished_usage(end->error());
    // What the turn wrote is not kept while the session waits for its next one.
    std::string().swap(turn_bytes_);
    return std::move(*end);
}

// The wait for the program's output is on the event loop; the typing (which waits while the
// terminal's input is full) and each look at the transcript are short turns on the blocking pool.
boost::asio::awaitable<SessionResult<std::string>> PtySession::async_claude_invoke(std::string_view prompt, Duration budget,
                                                                                   std::stop_token stop) {
    auto offset = co_await core::on_blocking_pool([&] { return claude_send(prompt); });
    if (!offset) co_return std::unexpected(std::move(offset.error()));
    const auto start = Clock::now();
    std::optional<SessionResult<std::string>> end;
    // Once the screen shows the turn over, its records reach the transcript on the program's next
    // write (it batches them, some 50-100 ms later): looked for often until then.
    bool seen_under_way = false;
    while (!end) {
        if (stop.stop_requested()) {
            SessionError e = SessionError::of(SessionError::Kind::Stopped);
            if (!co_await async_interrupt_turn()) {
                log::emit(log::Level::Warn, SESSION_TARGET, "claude session: the turn did not stop at its interrupt key — ending the session",
                          {{"agent_id", agent_id_}});
                e.text = "it did not stop at the interrupt key within 2s, so its session was ended";
            }
            end = std::unexpected(std::move(e));
            break;
        }
        const bool under_way = turn_under_way(screen_->rows());
        seen_under_way = seen_under_way || under_way;
        const Duration slice = seen_under_way && !under_way ? FLUSH_SLICE : PUMP_SLICE;
        if (auto p = take_output(co_await pty_.async_read_some(slice)); !p) {
            end = std::unexpected(std::move(p.error()));
            break;
        }
        end = co_await core::on_blocking_pool([&] { return claude_turn_end(*offset, start, budget); });
        // A turn past its limit, or one waiting for the service's leave to ask again, is ended as
        // a stop is, so its session can serve the next message.
        const bool timed_out = end && !*end && end->error().kind == SessionError::Kind::InvokeTimeout;
        const bool waits_for_service = end && !*end && end->error().api && end->error().api->retry_after;
        if ((timed_out || waits_for_service) && !co_await async_interrupt_turn()) {
            log::emit(log::Level::Warn, SESSION_TARGET, "claude session: the timed-out turn did not stop at its interrupt key — ending the session",
                      {{"agent_id", agent_id_}});
            unhealthy_ = true;
        }
    }
    if (!*end) co_await core::on_blocking_pool([&] { note_unfinished_usage(end->error()); });
    // What the turn wrote is not kept while the session waits for its next one.
    std::string().swap(turn_bytes_);
    co_return std::move(*end);
}

boost::asio::awaitable<bool> PtySession::async_interrupt_turn() {
    if (!pty_.write_all(INTERRUPT_KEY)) co_return false;
    const auto start = Clock::now();
    std::vector<std::string> cleared_on;
    // The program puts an unanswered prompt back into the input box a moment after the turn has
    // stopped: the box counts as empty once the screen has been quiet for a while.
    std::optional<Clock::time_point> empty_since;
    while (time_left(start, INTERRUPT_GRACE) > Duration::zero()) {
        auto got = co_await pty_.async_read_some(PUMP_SLICE);
        const bool drew = got.has_value();
        if (!take_output(std::move(got))) co_return false;
        const auto rows = screen_->rows();
        const auto typed = turn_under_way(rows) ? std::nullopt : input_box_text(rows);
        if (!typed || !typed->empty()) {
            empty_since.reset();
            // Once per drawing of the box, so a slow redraw is not sent a run of keys.
            if (typed && rows != cleared_on) {
                if (!pty_.write_all(CLEAR_LINE_KEY)) co_return false;
                cleared_on = rows;
            }
            continue;
        }
        if (!empty_since || drew) empty_since = Clock::now();
        if (Clock::now() - *empty_since >= INTERRUPT_SETTLE) co_return true;
    }
    co_return false;
}

SessionResult<std::string> PtySession::collect_response_interactive(const std::string& req_id, Duration budget) {
    const auto start = Clock::now();
    std::string acc = pty_.drain_buffer();
    if (auto a = try_extract_interactive_answer(acc)) return std::move(*a);
    for (;;) {
        const Duration left = time_left(start, budget);
        if (left == Duration::zero()) {
            diagnostic_dump_on_timeout(acc, req_id, budget);
            SessionError e = SessionError::of(SessionError::Kind::InvokeTimeout);
            e.timeout = budget;
            return std::unexpected(std::move(e));
        }
        auto got = pty_.read_until(INTERACTIVE_MARKER, std::min(left, INTERACTIVE_READ_SLICE));
        if (got) {
            acc += *got;
            acc += INTERACTIVE_MARKER;
            if (auto a = try_extract_interactive_answer(acc)) return std::move(*a);
            continue;
        }
        switch (got.error().kind) {
        case PtyError::Kind::ReadTimeout:
            if (auto more = pty_.drain_buffer(); !more.empty()) {
                acc += more;
                if (auto a = try_extract_interactive_answer(acc)) return std::move(*a);
            }
            continue;
        case PtyError::Kind::Closed: return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
        default: return std::unexpected(SessionError::from(std::move(got.error())));
        }
    }
}

SessionResult<std::string> PtySession::collect_response(const std::string& req_id, Duration budget) {
    const auto start = Clock::now();
    std::string acc = pty_.drain_buffer();
    auto frame = parse_frame(acc);
    while (!frame) {
        const Duration left = time_left(start, budget);
        SessionError timeout_error = SessionError::of(SessionError::Kind::InvokeTimeout);
        timeout_error.timeout = budget;
        if (left == Duration::zero()) return std::unexpected(timeout_error);
        auto got = pty_.read_until(SENTINEL_SUFFIX, left);
        if (!got) {
            if (got.error().kind == PtyError::Kind::ReadTimeout) return std::unexpected(timeout_error);
            if (got.error().kind == PtyError::Kind::Closed)
                return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
            return std::unexpected(SessionError::from(std::move(got.error())));
        }
        acc += *got;
        acc += SENTINEL_SUFFIX;
        frame = parse_frame(acc);
        if (frame && !acc.empty()) {
            acc += pty_.drain_buffer();
            log::emit(log::Level::Debug, SESSION_TARGET, "discarding tail bytes after frame match (Phase 2 will re-buffer)",
                      {{"leftover", std::to_string(acc.size())}});
        }
    }
    if (frame->id != req_id) {
        log::emit(log::Level::Warn, SESSION_TARGET,
                  frame->kind == FrameKind::Rsp ? "response uuid mismatch — treating as malformed"
                                                : "error uuid mismatch — treating as malformed",
                  {{"req_id", frame->id}, {"expected_id", req_id}});
        return std::unexpected(SessionError::of(SessionError::Kind::MalformedFrame));
    }
    if (frame->kind == FrameKind::Err) {
        SessionError e = SessionError::of(SessionError::Kind::CliError);
        e.text = std::move(frame->payload);
        return std::unexpected(std::move(e));
    }
    return std::move(frame->payload);
}

void PtySession::diagnostic_dump_on_timeout(std::string_view raw, const std::string& req_id, Duration budget) const {
    const std::string clean = strip_ansi(raw);
    const std::size_t chars = core::utf8::count_chars(clean);
    const std::size_t tail_from =
        chars > DIAGNOSTIC_TAIL_CHARS ? core::utf8::advance_chars(clean, 0, chars - DIAGNOSTIC_TAIL_CHARS) : 0;
    const std::string_view tail = std::string_view(clean).substr(tail_from);
    std::string rsp(RSP_PREFIX);
    rsp += req_id;
    rsp += SENTINEL_SUFFIX;
    log::emit(log::Level::Warn, SESSION_TARGET, "invoke timed out — stripped buffer tail follows:\n" + std::string(tail),
              {{"req_id", req_id},
               {"deadline_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count())},
               {"raw_bytes", std::to_string(raw.size())},
               {"stripped_chars", std::to_string(chars)},
               {"sentinel_occurrences_in_tail", std::to_string(count_occurrences(tail, rsp))}});
}

bool PtySession::is_healthy() const { return !cancelled_ && pty_.is_alive() && !unhealthy_; }

std::chrono::steady_clock::time_point PtySession::last_used() const {
    std::lock_guard lock(last_used_mu_);
    return last_used_;
}

void PtySession::shutdown() {
    if (cancelled_.exchange(true)) return;
    {
        std::lock_guard lock(child_group_mu_);
        if (child_group_) child_group_->terminate();
    }
    for (const auto until = Clock::now() + SHUTDOWN_GRACE; Clock::now() < until;) {
        if (!pty_.is_alive()) {
            log::emit(log::Level::Debug, SESSION_TARGET, "pty session: child exited within grace period",
                      {{"agent_id", agent_id_}});
            break;
        }
        std::this_thread::sleep_for(SHUTDOWN_POLL);
    }
    pty_.shutdown();
    log::emit(log::Level::Info, SESSION_TARGET, "pty session shut down",
              {{"agent_id", agent_id_}, {"cli", std::string(cli_kind_name(cli_kind_))}});
}

}  // namespace vellomar::cli_runtime
