#include "cli_runtime/oneshot.hpp"
#include "cli_runtime/session.hpp"
#include "fixtures.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <thread>

#include <csignal>

#include <poll.h>
#include <linux/sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar::cli_runtime;
using namespace vellomar::cli_runtime::test;
using namespace std::chrono_literals;
using vellomar::test::TempHome;

namespace {

PtyHandle spawn_sh(const std::string& script) {
    PtyCommand cmd("/bin/sh");
    cmd.with_args({"-c", script});
    auto h = PtyHandle::spawn(cmd);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
}

// A terminal's program holds its terminal and nothing else of ours: a socket this process
// opened without close-on-exec does not reach it.
TEST(Pty, TheProgramInheritsNothingButItsTerminal) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 3);
    auto h = spawn_sh(fmt::format("readlink /proc/self/fd/{} || echo none; echo END", sock));
    auto got = h.read_until("END", 10s);
    ::close(sock);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->find("socket:"), std::string::npos) << *got;
    EXPECT_NE(got->find("none"), std::string::npos) << *got;
}

// A terminal's program goes with the gateway that started it, though it ignores the hang-up its
// terminal's end sends (the child guard kills its session's group).
TEST(Pty, TheProgramDiesWithAKilledParent) {
    const auto parent = vellomar::test::fork_stand_in([](int report) {
        if (!vellomar::core::child_guard::start()) ::_exit(2);
        auto h = spawn_sh("trap '' HUP; echo \"pid=$$.\"; exec sleep 600");
        auto line = h.read_until(".", 10s);
        if (!line) ::_exit(4);
        vellomar::test::report_line(report, line->substr(line->find("pid=") + 4));
        ::pause();
    });
    ASSERT_GT(parent.pid, 0);
    const int program = std::stoi(vellomar::test::read_report_line(parent.report));
    ::close(parent.report);
    ASSERT_TRUE(vellomar::test::process_running(program));
    ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent.pid, nullptr, 0), parent.pid);
    EXPECT_TRUE(vellomar::test::process_gone(program)) << "the terminal's program outlived its parent";
}

TEST(Pty, ReadUntilAcrossChunksAndAfterExit) {
    auto h = spawn_sh("printf 'abc-NEE'; sleep 0.1; printf 'DLE-rest'; sleep 0.2");
    auto got = h.read_until("NEEDLE", 5s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "abc-");
    // The text after the needle is left for the next reader, even once the child has gone.
    std::this_thread::sleep_for(400ms);
    auto rest = h.read_until("rest", 0s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "-");
    auto closed = h.read_until("x", 2s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, PtyError::Kind::Closed);
    EXPECT_FALSE(h.is_alive());
}

TEST(Pty, ZeroTimeoutWithoutMatchTimesOutCarryingZero) {
    auto h = spawn_sh("sleep 5");
    auto r = h.read_until("never", 0s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PtyError::Kind::ReadTimeout);
    EXPECT_EQ(r.error().message(), "read timed out after 0s");
    h.shutdown();
    EXPECT_FALSE(h.is_alive());
    auto w = h.write_all("late");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, PtyError::Kind::Closed);
}

TEST(Pty, SplitAndInvalidUtf8) {
    // A character split across writes is held back until complete; nine bytes that never form
    // UTF-8 are delivered with replacement characters.
    auto h = spawn_sh("printf '\\303'; sleep 0.2; printf '\\251|'; printf '\\377\\377\\377\\377\\377\\377\\377\\377\\377|'; sleep 0.3");
    auto got = h.read_until("|", 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "\xC3\xA9");
    auto bad = h.read_until("|", 5s);
    ASSERT_TRUE(bad);
    std::string want;
    for (int i = 0; i < 9; ++i) want += "\xEF\xBF\xBD";
    EXPECT_EQ(*bad, want);
}

// The signals an id taker (below) got, a letter each: T for SIGTERM, R for SIGRTMIN.
int g_terms_noted = -1;
void note_term(int sig) { (void)!::write(g_terms_noted, sig == SIGTERM ? "T" : "R", 1); }

// A new process that takes the id `pid`, free now, and leads a process group of it, as an
// unrelated program may once the guard has reaped a child (asked of the kernel by id, as root
// may). It notes each signal on `noted[1]` and waits; it has said on it that it is ready by the
// time this returns. -1 where another process took the id first.
pid_t take_id(pid_t pid, const int noted[2]) {
    g_terms_noted = noted[1];
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
    args.set_tid_size = 1;
    const long got = ::syscall(SYS_clone3, &args, sizeof args);
    if (got == 0) {
        ::setpgid(0, 0);
        struct sigaction noting{};
        noting.sa_handler = note_term;
        // One at a time, so that the letters keep the order the signals came in.
        sigfillset(&noting.sa_mask);
        ::sigaction(SIGTERM, &noting, nullptr);
        ::sigaction(SIGRTMIN, &noting, nullptr);
        (void)!::write(noted[1], "S", 1);
        for (;;) ::pause();
    }
    if (got != pid) return -1;
    pollfd ready{noted[0], POLLIN, 0};
    char word = 0;
    if (::poll(&ready, 1, 60'000) != 1 || ::read(noted[0], &word, 1) != 1 || word != 'S') return -1;
    return pid;
}

// A pooled session's child that died, or a terminal's, was reaped by its holder at once, and its
// id may lead another process's group by the time the session is shut down: that group gets no
// signal from the session's end (neither its SIGTERM to the child's group nor the terminal's
// kill), and the kill that found the child gone says so.
TEST(Pty, AChildsEndLeavesItsIdAloneThoughAnotherTookIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing out a chosen process id needs root";
    const auto parent = vellomar::test::fork_stand_in([](int report) {
        if (!vellomar::core::child_guard::start()) ::_exit(2);
        vellomar::log::Capture logs;
        int noted[2];
        if (::pipe2(noted, O_NONBLOCK) != 0) ::_exit(4);
        for (const bool pooled : {true, false}) {
            std::shared_ptr<PtySession> session;
            std::optional<PtyHandle> terminal;
            pid_t taker = -1;
            // The child's id is taken by another process now and then before the test's can be.
            for (int attempt = 0; attempt < 5 && taker < 0; ++attempt) {
                pid_t child = -1;
                if (pooled) {
                    SpawnOpts options;
                    options.program = "/bin/sh";
                    options.args = {"-c", "echo ready"};
                    options.interactive = false;
                    options.boot_timeout = 30s;
                    auto started = PtySession::spawn(options);
                    if (!started) ::_exit(6);
                    session = *started;
                    child = static_cast<pid_t>(session->pid());
                } else {
                    PtyCommand command("/bin/sh");
                    command.with_args({"-c", "exit 0"});
                    auto spawned = PtyHandle::spawn(command);
                    if (!spawned) ::_exit(6);
                    terminal.emplace(std::move(*spawned));
                    child = static_cast<pid_t>(terminal->pid().value_or(0));
                }
                if (child <= 1 || !vellomar::test::process_gone(child)) ::_exit(7);
                taker = take_id(child, noted);
            }
            if (taker < 0) {
                vellomar::test::report_line(report, "skip");
                continue;
            }
            if (pooled) session->shutdown();
            else terminal->shutdown();
            // A signal sent after the shutdown is taken after any the shutdown sent (a real-time
            // signal comes after the standard ones): once it is noted, so is every earlier one.
            ::kill(taker, SIGRTMIN);
            std::string seen;
            bool running = true;
            for (const auto until = std::chrono::steady_clock::now() + 60s; running && seen.find('R') == std::string::npos &&
                                                                             std::chrono::steady_clock::now() < until;) {
                pollfd p{noted[0], POLLIN, 0};
                ::poll(&p, 1, 50);
                char letters[16];
                if (const auto got = ::read(noted[0], letters, sizeof letters); got > 0) seen.append(letters, static_cast<std::size_t>(got));
                running = ::waitpid(taker, nullptr, WNOHANG) == 0;
            }
            vellomar::test::report_line(report, fmt::format("{} {}", std::count(seen.begin(), seen.end(), 'T'), running ? "running" : "killed"));
            if (running) {
                ::kill(taker, SIGKILL);
                ::waitpid(taker, nullptr, 0);
            }
        }
        vellomar::test::report_line(report, logs.contains("pty: kill failed (already exited?)") ? "warned" : "not warned");
    });
    ASSERT_GT(parent.pid, 0);
    for (const char* what : {"the pooled session's shutdown", "the terminal's shutdown"}) {
        const auto line = vellomar::test::read_report_line(parent.report);
        if (line == "skip") {
            ADD_FAILURE() << what << ": another process took the id every time";
            continue;
        }
        EXPECT_EQ(line, "0 running") << what << " signalled the group that took its child's id (SIGTERMs, and whether it ran on)";
    }
    EXPECT_EQ(vellomar::test::read_report_line(parent.report), "warned") << "the kill of a gone child said nothing";
    ::close(parent.report);
    int status = 0;
    ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Pty, SpawnFailureAndChildGroup) {
    auto h = PtyHandle::spawn(PtyCommand("/nonexistent/program"));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, PtyError::Kind::SpawnChild);
    EXPECT_NE(h.error().message().find("`/nonexistent/program`"), std::string::npos);

    vellomar::log::Capture logs;
    vellomar::log::set_filter(*vellomar::log::Filter::parse("debug"));
    ChildGroup{999999}.terminate();
    vellomar::log::set_filter(vellomar::log::Filter{});
    EXPECT_TRUE(logs.contains("ESRCH")) << logs.lines().size();
}

TEST(Oneshot, CollectsEverythingAndHonoursDeadline) {
    OneshotInvocation quick("/bin/sh");
    quick.with_args({"-c", "printf 'TERM=%s NO_COLOR=%s' \"$TERM\" \"$NO_COLOR\""}).envs({{"TERM", "dumb"}});
    vellomar::core::Runtime rt(1);
    auto r = rt.block_on(oneshot_pty_invoke(quick));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "TERM=dumb NO_COLOR=1");

    OneshotInvocation slow("/bin/sh");
    slow.with_args({"-c", "sleep 30"});
    slow.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto t = rt.block_on(oneshot_pty_invoke(slow));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, PtyError::Kind::ReadTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A stop ends the run at once, even while a program the child started holds the terminal.
    TempHome home;
    const auto started = home / "started";
    OneshotInvocation held("/bin/sh");
    held.with_args({"-c", "sleep 600 & touch \"$1\"; wait", "sh", started.string()});
    held.timeout = 250s;
    std::stop_source stop;
    held.stop = stop.get_token();
    std::thread stopper([&] {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto s = rt.block_on(oneshot_pty_invoke(held));
    stopper.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, PtyError::Kind::Closed);
}

TEST(Session, BootInvokeReuseAndDefusedInput) {
    TempHome home;
    const auto log = home / "tui.log";
    auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_LOG", log.string()}}));
    ASSERT_TRUE(s) << s.error().message();
    auto& session = **s;
    auto a = session.invoke("hello there");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, "turn 1: hello there");

    // Controls are stripped (an ESC cannot end the paste), a leading "!" is pushed behind a space,
    // and the echo of a prompt quoting the marker twice is not taken for the answer.
    const std::string M(INTERACTIVE_MARKER);
    auto b = session.invoke("!rm -rf /\x1b[201~\x07 now");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b, "turn 2: !rm -rf /[201~ now");
    auto c = session.invoke("quote " + M + " and " + M + " please");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->substr(0, 13), "turn 3: quote");
    EXPECT_TRUE(session.is_healthy());

    const std::string events = read_text(log);
    // Named by a conversation id of our own, whose transcript holds the answers; no protocol text.
    EXPECT_NE(events.find("argv: [--session-id] [" + session.conversation_id() + "]"), std::string::npos) << events;
    EXPECT_EQ(events.find("VELLOMAR PROTOCOL"), std::string::npos) << events;
    EXPECT_NE(events.find("env NO_COLOR=1 TERM=xterm-256color"), std::string::npos);
    EXPECT_NE(events.find("paste:hello there"), std::string::npos);
    EXPECT_EQ(events.find("\\x1b[201~"), std::string::npos) << events;

    session.shutdown();
    EXPECT_FALSE(session.is_healthy());
    auto after = session.invoke("x");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "session has been shut down");
}

TEST(Session, TrustDialogAnsweredYesUnlessSkipped) {
    // "settling": the program undoes the first answer and draws its dialog again, to the rows the
    // answer was sent on; the boot answers again, once it has seen the drawing.
    for (const std::string trust : {"1", "settling"}) {
        TempHome home;
        const auto log = home / "tui.log";
        auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_LOG", log.string()}, {"FAKE_TUI_TRUST", trust}}));
        ASSERT_TRUE(s) << trust << ": " << s.error().message();
        const auto events = read_text(log);
        EXPECT_NE(events.find("trust-answered"), std::string::npos) << events;
        EXPECT_EQ(events.find("trust-redrawn") != std::string::npos, trust == "settling") << events;
        auto a = (*s)->invoke("after trust");
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(*a, "turn 1: after trust");
        (*s)->shutdown();
    }
    {  // Keys the dialog dropped (drawn before it listened, on a busy machine) are sent again.
        TempHome home;
        const auto log = home / "tui.log";
        auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_LOG", log.string()}, {"FAKE_TUI_TRUST", "1"}, {"FAKE_TUI_TRUST_DEAF_MS", "1000"}}));
        ASSERT_TRUE(s) << s.error().message() << "\n" << read_text(log);
        EXPECT_NE(read_text(log).find("trust-answered"), std::string::npos) << read_text(log);
        (*s)->shutdown();
    }
    {  // Left unanswered, the dialog holds the boot to its budget.
        auto opts = tui_opts({{"FAKE_TUI_TRUST", "1"}});
        opts.skip_trust_answer = true;
        opts.boot_timeout = 1s;
        auto s = PtySession::spawn(opts);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "boot timed out after 1s");
    }
}

TEST(Session, FailuresMarkUnhealthy) {
    {  // An answer that never comes: the whole budget, one diagnostic line, unhealthy.
        vellomar::log::Capture logs;
        auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_MODE", "silent"}}));
        ASSERT_TRUE(s);
        auto r = (*s)->invoke("anything", 400ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invoke timed out after 0.4s");
        EXPECT_FALSE((*s)->is_healthy());
        EXPECT_TRUE(logs.contains("invoke timed out — screen follows:"));
        (*s)->shutdown();
    }
    // A turn that ends otherwise than with an answer ends at once, saying how.
    struct Ending {
        const char* mode;
        std::string message;  // its start
    };
    for (const auto& [mode, message] :
         {Ending{"die", "child process exited during invoke (exit_code=None)"},
          Ending{"logged_out", "CLI reported error: Not logged in \u00b7 Please run /login"},
          Ending{"permission", "claude stopped at a dialog \"Auto mode can't check actions in this session\": the agent's "
                               "session asked for permission"}}) {
        auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_MODE", mode}}));
        ASSERT_TRUE(s) << mode;
        auto r = (*s)->invoke("anything", 300s);
        ASSERT_FALSE(r) << mode;
        EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
        EXPECT_FALSE((*s)->is_healthy());
        (*s)->shutdown();
    }
    {  // A second caller while one invocation runs gets Busy and changes nothing.
        auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_DELAY_MS", "400"}}));
        ASSERT_TRUE(s);
        auto session = *s;
        std::thread first([&] { EXPECT_TRUE(session->invoke("slow")); });
        std::this_thread::sleep_for(100ms);
        auto busy = session->invoke("second");
        first.join();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind, SessionError::Kind::Busy);
        EXPECT_TRUE(session->is_healthy());
        session->shutdown();
    }
}

}  // namespace

namespace {

// A framed CLI in a few lines of shell: it answers each request with an error frame, under the
// request's id or, with WRONG_ID set, under another one.
TEST(Session, FramedRepliesErrorsAndForeignIds) {
    const std::string script =
        "while IFS= read -r line; do case \"$line\" in =====VELLOMAR.REQ.*) id=${line#=====VELLOMAR.REQ.}; "
        "id=${id%.MARK=====}; [ -n \"$WRONG_ID\" ] && id=$WRONG_ID; "
        "printf '=====VELLOMAR.ERR.%s.MARK=====\\nboom\\n=====VELLOMAR.ERR.%s.MARK=====\\n' \"$id\" \"$id\";; "
        "esac; done";
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    for (const auto& c : {Case{{}, "CLI reported error: boom"},
                          Case{{{"WRONG_ID", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}},
                               "CLI returned malformed frame (no sentinel match)"}}) {
        SpawnOpts o;
        o.agent_id = "framed";
        o.program = "/bin/sh";
        o.args = {"-c", script};
        o.interactive = false;
        o.cli_kind = CliKind::Codex;
        o.boot_timeout = 200ms;
        o.env = c.env;
        auto s = PtySession::spawn(o);
        ASSERT_TRUE(s) << s.error().message();
        auto r = (*s)->invoke("question", 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_FALSE((*s)->is_healthy());
        (*s)->shutdown();
    }
}

}  // namespace

namespace {

// Where the fake (and the real program) keeps a session's transcript: the config folder's
// projects/<working folder, every other character a dash>/<session id>.jsonl.
std::filesystem::path transcript_of(const SpawnOpts& o, const PtySession& s) {
    std::string folder = o.cwd->string();
    for (char& c : folder)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return std::filesystem::path(o.env.at("CLAUDE_CONFIG_DIR")) / "projects" / folder / (s.conversation_id() + ".jsonl");
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// What a turn used is read from its transcript request by request: the program records an
// answer a block at a time, each record with the usage known by then, and its own error answer
// used nothing.
TEST(Transcript, ATurnsUsageIsEachRequestsLastRecord) {
    using vellomar::core::TokenUsage;
    auto assistant = [](std::string id, int out, std::string text = "x") {
        return fmt::format(R"({{"type":"assistant","message":{{"id":{},"usage":{{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":{}}},)"
                           R"("content":[{{"type":"text","text":"{}"}}]}}}})",
                           id, out, text);
    };
    const std::string end = R"({"type":"system","subtype":"turn_duration"})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<TokenUsage> want;
    };
    const Case cases[] = {
        {"one request in two blocks", {assistant("\"m1\"", 1), assistant("\"m1\"", 30), end}, {{10, 5, 0, 30}}},
        {"a tool call, then the answer", {assistant("\"m1\"", 7), R"({"type":"user","message":{"content":"tool result"}})", assistant("\"m2\"", 9), end},
         {{10, 5, 0, 7}, {10, 5, 0, 9}}},
        {"an id that is no text counts alone", {assistant("5", 3), assistant("5", 4), end}, {{10, 5, 0, 3}, {10, 5, 0, 4}}},
        {"the program's error answer", {R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","message":{"id":"e","usage":{"input_tokens":0,"output_tokens":0},"content":"429"}})"},
         {}},
        {"records after the turn's end are the next turn's", {assistant("\"m1\"", 2), end, assistant("\"m2\"", 3)}, {{10, 5, 0, 2}}},
    };
    for (const auto& c : cases) {
        std::string appended;
        for (const auto& line : c.lines) appended += line + "\n";
        const auto turn = read_turn(appended);
        EXPECT_TRUE(turn.finished) << c.name;
        EXPECT_EQ(turn.usage, c.want) << c.name;
    }
}

// Any program run as the gateway's user can replace a session's transcript or make it endless:
// the session reads the file it opened, without following a link, and only so far for one turn.
TEST(Session, TranscriptIsReadWithoutLinksAndToABound) {
    struct Case {
        std::string name;
        // Done to the transcript while the second turn waits for its answer.
        std::function<void(const std::filesystem::path&)> after_first;
        std::string error;
    };
    const auto to_dev_zero = [](const std::filesystem::path& t) {
        std::filesystem::remove(t);
        std::filesystem::create_symlink("/dev/zero", t);
    };
    // A terabyte of zeros, sparse: no line end anywhere.
    const auto endless = [](const std::filesystem::path& t) { std::filesystem::resize_file(t, std::uintmax_t{1} << 40); };
    for (const auto& c : {Case{"replaced by a link to /dev/zero", to_dev_zero, "session transcript: it was replaced while the session ran"},
                          Case{"grown by a terabyte during the turn", endless, "session transcript: the turn wrote more than 8 MiB to it"}}) {
        TempHome home;
        std::filesystem::create_directories(home / "work");
        const auto log = home / "tui.log";
        // Each answer waits for the gate, so the second one comes only after the file is changed.
        const auto gate = home / "gate";
        std::ofstream(gate).put('\n');
        auto o = tui_opts({{"FAKE_TUI_LOG", log.string()}, {"FAKE_TUI_GATE", gate.string()}, {"CLAUDE_CONFIG_DIR", (home / "config").string()}});
        o.cwd = home / "work";
        auto s = PtySession::spawn(o);
        ASSERT_TRUE(s) << s.error().message();
        vellomar::core::Runtime io(1);
        ASSERT_TRUE(io.block_on((*s)->async_invoke("first", 10s)));
        const auto transcript = transcript_of(o, **s);
        ASSERT_TRUE(std::filesystem::is_regular_file(transcript));
        std::filesystem::remove(gate);
        const long before = resident_kib();
        std::optional<SessionResult<std::string>> second;
        std::thread turn([&] { second = io.block_on((*s)->async_invoke("second", 300s)); });
        // Once the second prompt is typed, its turn's start in the file is set.
        for (int i = 0; i < 6000 && read_text(log).find("submit:second") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
        c.after_first(transcript);
        std::ofstream(gate).put('\n');
        turn.join();
        ASSERT_TRUE(second && !*second) << c.name << ": " << (second && *second ? **second : std::string("no result"));
        EXPECT_EQ(second->error().kind, SessionError::Kind::Transcript) << c.name;
        EXPECT_EQ(second->error().message(), c.error) << c.name;
        EXPECT_FALSE((*s)->is_healthy()) << c.name;
        // Nothing near the file's size was read into memory.
        EXPECT_LT(resident_kib() - before, 64 * 1024) << c.name;
        (*s)->shutdown();
    }
    {  // A link in the transcript's place from the start is never opened.
        TempHome home;
        std::filesystem::create_directories(home / "work");
        auto o = tui_opts({{"CLAUDE_CONFIG_DIR", (home / "config").string()}});
        o.cwd = home / "work";
        auto s = PtySession::spawn(o);
        ASSERT_TRUE(s) << s.error().message();
        const auto transcript = transcript_of(o, **s);
        std::filesystem::create_directories(transcript.parent_path());
        std::filesystem::create_symlink("/dev/zero", transcript);
        vellomar::core::Runtime io(1);
        auto r = io.block_on((*s)->async_invoke("hello", 300s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, SessionError::Kind::Transcript);
        EXPECT_TRUE(r.error().message().starts_with("session transcript: cannot open the session's transcript")) << r.error().message();
        (*s)->shutdown();
    }
}

// The stop of a turn whose program does not stop at its interrupt key ends the session, 2 s on.
TEST(Session, StopOfATurnThatGoesOnEndsTheSession) {
    auto s = PtySession::spawn(tui_opts({{"FAKE_TUI_MODE", "silent"}}));
    ASSERT_TRUE(s) << s.error().message();
    vellomar::core::Runtime io(1);
    std::stop_source stop;
    std::optional<SessionResult<std::string>> r;
    std::thread turn([&] { r = io.block_on((*s)->async_invoke("anything", 300s, stop.get_token())); });
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
    turn.join();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, SessionError::Kind::Stopped);
    EXPECT_EQ(r->error().message(), "the turn was stopped; it did not stop at the interrupt key within 2s, so its session was ended");
    EXPECT_FALSE((*s)->is_healthy());
    (*s)->shutdown();
}

}  // namespace
