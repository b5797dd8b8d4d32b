// `vellomar agent run` driven through a pipe as a person would type into it, with the fake
// `claude` answering: the banner, /accounts, /quit, streamed turns and their errors.
#include "cli/commands/agent_fixture.hpp"
#include "cli/commands/command_runner.hpp"
#include "core/time.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {
namespace {

// The expected outputs end the banner with this text; what follows it belongs to the turns.
constexpr std::string_view BANNER_TAIL = "  Commands: /quit /accounts\n---\n";
// The leading line break is part of the farewell, so it follows directly after the last "---"
// line.
constexpr std::string_view GOODBYE = "\nSession ended. Goodbye!\n";

// The process that had a child started, given the child's parent: that parent, or the process
// above the child guard's two processes when they started it.
int starter_of(int parent) {
    // Climbs one parent at a time while the process is a guard. With session S starting guard A,
    // which starts guard B, which starts the child, the walk goes from B to A to S and stops
    // there. The test on e->parent keeps it from climbing to process 1 when a guard has been
    // orphaned.
    for (auto e = process_entry(parent); e && e->name == "vellomar-guard" && e->parent > 1; e = process_entry(parent)) parent = e->parent;
    return parent;
}

// The fake program logs one JSON object per line for each time it is started, so the number of
// entries is the number of runs.
std::vector<nlohmann::json> fake_runs(const TempHome& home) {
    std::vector<nlohmann::json> out;
    std::istringstream in(home.read("claude.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The session reads the given text as if it were typed and then meets the end of input. CLAUDECODE
// is set so that a test can prove it isn't handed on to the child, and the API key is removed so
// that the environment of the person running the tests can't add an account.
RunOptions session_input(const TempHome& home, std::string input) {
    RunOptions o;
    o.input = std::move(input);
    o.set = {{"FAKE_CLAUDE_LOG", (home / "claude.log").string()},
             {"FAKE_CLAUDE_STREAM", (home / "stream.jsonl").string()},
             {"CLAUDECODE", "1"}};
    o.remove = {"ANTHROPIC_API_KEY"};
    return o;
}

TEST(AgentSession, BannerTurnAccountsAndQuit) {
    TempHome home;
    write_fixture_home(home);
    home.write("config.toml", "[[accounts]]\nid = \"k1\"\napi_key = \"sk-one\"\n");
    // The tool call in the second line must not appear on standard output, and the result text is
    // empty, so the answer shown can only come from the assistant message.
    home.write("stream.jsonl",
               R"({"type":"system","subtype":"init"})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"SOUL.md"}}]}})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello from the agent"}]}})" "\n"
               R"({"type":"result","is_error":false,"result":"","usage":{"input_tokens":10,"output_tokens":5}})" "\n");
    // The blank lines must not start a turn. "--help hello" is a message despite its dashes,
    // "/quit" is recognised with spaces around it, and the line after it must never reach the
    // model.
    auto r = run_vellomar({"agent", "run", "alpha"}, session_input(home, "\n   \n--help hello\n/accounts\n  /quit  \nnever sent\n"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("\nVellomar: Alpha is ready!\n  Model: claude-sonnet-4-6\n  Accounts: 1 available (0 OAuth + 1 API Key)\n") +
                         std::string(BANNER_TAIL) + "[Alpha]: Hello from the agent\n---\n" +
                         "  \033[32m●\033[0m k1 [API Key] — 1 requests\n---\n" + std::string(GOODBYE));
    // Standard error is a pipe: no status line, and nothing that would redraw one.
    EXPECT_EQ(r.err, "\n");

    // The probe for a default login, then the one turn, the message on its standard input.
    auto runs = fake_runs(home);
    // Two runs prove that of the six input lines just one became a turn.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["argv"], nlohmann::json({(fakes_dir() / "claude").string(), "auth", "status", "--json"}));
    EXPECT_EQ(runs[1]["stdin"], "--help hello");
    // The message may travel on standard input only, because the arguments of a process can be
    // seen by other processes on the machine.
    for (const auto& arg : runs[1]["argv"]) EXPECT_EQ(arg.get<std::string>().find("hello"), std::string::npos) << arg;
    EXPECT_EQ(runs[1]["prompt_file"]["mode"], "600");
    // The text comes from the fixture's IDENTITY.md, which shows that the agent's files end up in
    // the prompt file.
    EXPECT_NE(runs[1]["prompt_file"]["text"].get<std::string>().find("I am Alpha."), std::string::npos);
    for (const auto& run : runs) EXPECT_FALSE(run["env"].contains("CLAUDECODE"));
    // The key is the one from config.toml, since the variable was removed from the session's own
    // environment.
    EXPECT_EQ(runs[1]["env"]["ANTHROPIC_API_KEY"], "sk-one");
}

TEST(AgentSession, WithoutAccountsEveryTurnFailsOnStandardError) {
    TempHome home;
    write_fixture_home(home);
    home.write("stream.jsonl", "");
    // The main agent without a name; capitals and extra words are messages, not commands.
    auto r = run_vellomar({"agent"}, session_input(home, "/QUIT\n/quit now\n"));
    // The exit status is that of the last turn, although the session itself ends normally and says
    // goodbye.
    EXPECT_EQ(r.code, 1) << "the last turn failed";
    // Each of the two failed turns still closes with its own "---" on standard output, while the
    // errors go to standard error. There is no /quit here, so the end of the input is what ends
    // the session.
    EXPECT_EQ(r.out, std::string("\nVellomar: Alpha is ready!\n  Model: claude-sonnet-4-6\n  Accounts: 0 available (0 OAuth + 0 API Key)\n"
                                 "  \033[33m[warn]\033[0m No accounts available — run `vellomar onboard` or set ANTHROPIC_API_KEY\n"
                                 // The fake answers `auth status` as the program does without a login.
                                 "  \033[33m[warn]\033[0m claude is not logged in, so agent turns have no model account. Run "
                                 "`claude auth login`, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).\n") +
                         std::string(BANNER_TAIL) + "---\n---\n" + std::string(GOODBYE));
    const std::string error =
        "\n[error]: All accounts exhausted. Last error: No accounts available. Run `vellomar onboard` or set ANTHROPIC_API_KEY\n";
    // The error appears twice, which confirms that both "/QUIT" and "/quit now" were treated as
    // messages.
    EXPECT_EQ(r.err, error + error);

    // An unknown name is refused before the banner, so standard output stays empty.
    r = run_vellomar({"agent", "run", "nobody"}, session_input(home, "hi\n"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: agent error: Agent 'nobody' not found\n");
}

TEST(AgentSession, ExpiryWarningsAndFailover) {
    TempHome home;
    write_fixture_home(home);
    home.write(".claude/.keep", "");
    const auto now = core::now_utc();
    // Gives a time relative to now as text for expires_at, so the test doesn't depend on the date
    // on which it runs.
    auto in = [&](std::chrono::hours h) { return core::to_rfc3339(now + h, core::SecondsFormat::Secs, true); };
    // The extra hour on the first login keeps the remaining time above three full days while the
    // program starts, so it is reported as 3 days. The second expired an hour ago, and the third
    // is nine days away, which is too far for a warning.
    home.write("config.toml", fmt::format(R"(
[[accounts]]
id = "soon"
type = "oauth"
label = "Soon"
email = "someone@example.com"
expires_at = "{}"
[[accounts]]
id = "gone"
type = "oauth"
expires_at = "{}"
[[accounts]]
id = "later"
type = "oauth"
expires_at = "{}"
[[accounts]]
id = "backup"
api_key = "sk-backup"
priority = 9
)",
                                          in(std::chrono::hours(24 * 3 + 1)), in(-std::chrono::hours(1)), in(std::chrono::hours(24 * 9))));
    // The logins all fail with a rate limit; the API key answers.
    home.write(".claude/fake-stream.jsonl", R"({"type":"result","is_error":true,"error":"rate limit"})" "\n");
    // The fake picks its answer by account, and for an API key the folder is named after the key,
    // so only the backup succeeds.
    home.write("accounts/sk-backup/fake-stream.jsonl", R"({"type":"result","is_error":false,"result":"backup here"})" "\n");
    auto options = session_input(home, "hi\n/accounts\n");
    options.set.emplace_back("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
    auto r = run_vellomar({"agent", "run", "alpha"}, options);
    EXPECT_EQ(r.code, 0);
    // Four accounts are configured but three are available, because the expired one doesn't count;
    // the numbers in brackets still include it. The search text runs on to "Commands:", so a
    // warning about the third login would make it fail.
    EXPECT_NE(r.out.find("  Accounts: 3 available (3 OAuth + 1 API Key)\n"
                         "  \033[33m[warn]\033[0m Account 'Soon' token expires in 3 days\n"
                         "  \033[31m[error]\033[0m Account 'gone' token EXPIRED — run `claude setup-token` to renew\n"
                         "  Commands:"),
              std::string::npos)
        << r.out;
    // After the turn the three logins are marked red with no requests to their name, and the
    // request is credited to the backup that answered. The e-mail address is shown shortened to
    // its first two letters and its domain.
    EXPECT_NE(r.out.find("[Alpha]: backup here\n---\n"
                         "  \033[31m●\033[0m Soon [OAuth] (so***@example.com) — 0 requests\n"
                         "  \033[31m●\033[0m gone [OAuth] — 0 requests\n"
                         "  \033[31m●\033[0m later [OAuth] — 0 requests\n"
                         "  \033[32m●\033[0m backup [API Key] — 1 requests\n---\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("\033[33m[retry]\033[0m Trying account 'backup' (API Key)…\n"), std::string::npos) << r.err;
}

TEST(AgentSession, AnInterruptEndsTheTurnAndItsChildToo) {
    TempHome home;
    write_fixture_home(home);
    // An OAuth login, so no default-login probe runs; its turn never ends by itself.
    home.write("config.toml", "[[accounts]]\nid = \"sub\"\ntype = \"oauth\"\n");
    // The fake waits a minute before going on, so within the test the turn can only end through
    // the interrupt.
    home.write(".claude/fake-stream.jsonl", "#sleep 60\n");
    Outcome outcome;
    // The call blocks until the session ends, so it runs on its own thread while the test looks
    // for the child. The outcome may be read only after join().
    std::thread session([&] { outcome = run_vellomar({"agent", "run", "alpha"}, session_input(home, "hi\n")); });
    std::vector<nlohmann::json> runs;
    // The log entry is the sign that the child is running. The wait is bounded at 2000 rounds of
    // 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && runs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runs = fake_runs(home);
    }
    ASSERT_EQ(runs.size(), 1u);
    const int child = runs[0]["pid"];
    // The child's direct parent may be a guard process, and the signal has to go to the session
    // itself.
    const int parent = starter_of(runs[0]["ppid"]);
    const auto start = std::chrono::steady_clock::now();
    ::kill(parent, SIGINT);
    session.join();
    // Well below the minute the fake would sleep, so passing means the child wasn't simply waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The session has to end by the signal itself and not with an ordinary exit status.
    EXPECT_EQ(outcome.signal, SIGINT);
    // Gone, or at most a zombie nobody waits for.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    // If the process is gone, the file can't be opened and the text is empty. Otherwise the state
    // letter follows the closing bracket of the program name, and Z means zombie.
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    EXPECT_TRUE(content.empty() || content.find(") Z") != std::string::npos) << content;
}

// Each text of the turn as the stream delivers it, not only the last one.
TEST(AgentSession, EveryTextOfTheTurnIsShown) {
    TempHome home;
    write_fixture_home(home);
    home.write("config.toml", "[[accounts]]\nid = \"k1\"\napi_key = \"sk-one\"\n");
    // The result line repeats the last text. It must not be printed a second time, which the exact
    // sequence up to the farewell checks.
    home.write("stream.jsonl",
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"Let me look."}]}})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"a.md"}}]}})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"It says hello."}]}})" "\n"
               R"({"type":"result","is_error":false,"result":"It says hello."})" "\n");
    auto r = run_vellomar({"agent", "run", "alpha"}, session_input(home, "read a.md\n"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(BANNER_TAIL) + "[Alpha]: Let me look.\n[Alpha]: It says hello.\n---\n" +
                         std::string(GOODBYE)),
              std::string::npos)
        << r.out;
    // A plain pipe gets no spinner.
    EXPECT_EQ(r.err.find("waiting for the answer"), std::string::npos) << r.err;
}

// Standard error on a terminal: a spinner while the turn waits (unless NO_COLOR says no), and the
// first text on standard output while the model is still at work on the rest.
TEST(AgentSession, OnATerminalASpinnerWaitsAndTextShowsAsItArrives) {
    // Both rounds do the same, except that NO_COLOR is set in the second one.
    for (const bool no_color : {false, true}) {
        TempHome home;
        write_fixture_home(home);
        home.write("config.toml", "[[accounts]]\nid = \"k1\"\napi_key = \"sk-one\"\n");
        // The first pause gives the spinner time to appear; the second opens a gap in which the
        // first text has to be on standard output already.
        home.write("stream.jsonl",
                   "#sleep 0.5\n"
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"first part"}]}})" "\n"
                   "#sleep 2\n"
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"second part"}]}})" "\n"
                   R"({"type":"result","is_error":false,"result":"second part"})" "\n");
        int master = -1, slave = -1;
        // Only standard error is connected to the terminal. Standard input and output stay pipes,
        // so text on standard output can be told apart from the spinner.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        // The binary and the search path are worked out before the fork, so that the child only
        // has to use them.
        const std::string binary = vellomar_binary();
        const std::string path = fakes_dir().string() + ":/usr/bin:/bin";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(slave, 2);
            // The child has its copies on 0, 1 and 2 by now. If it kept in[1], it would hold its
            // own input open and never see the end of it.
            for (int fd : {in[0], in[1], out[0], out[1], slave, master}) ::close(fd);
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("VELLOMAR_LOG", "off", 1);
            ::setenv("TERM", "xterm", 1);
            ::setenv("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").c_str(), 1);
            // The variable is removed explicitly in the other round, because it might be inherited
            // from the environment of the test run.
            no_color ? ::setenv("NO_COLOR", "1", 1) : ::unsetenv("NO_COLOR");
            for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDECODE", "FAKE_CLAUDE_LOG", "FAKE_CLAUDE_AUTH"}) ::unsetenv(name);
            ::execl(binary.c_str(), binary.c_str(), "agent", "run", "alpha", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(slave);
        // Sends one message and leaves the pipe open, so the session stays alive until the test
        // closes its end.
        ASSERT_EQ(::write(in[1], "hi\n", 3), 3);

        std::string stdout_text, terminal;
        bool early_checked = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Runs until standard output reaches its end, which is possible because the parent has
        // closed its own copy of the write end. The deadline of 60 seconds keeps a hanging session
        // from blocking this loop.
        for (bool out_open = true; out_open && std::chrono::steady_clock::now() < until;) {
            // Both sources are drained together, so the session can't stall on a full buffer in
            // one while the test waits for the other.
            pollfd fds[] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
            ::poll(fds, 2, 100);
            char buf[4096];
            if (fds[1].revents & POLLIN)
                if (const auto n = ::read(master, buf, sizeof buf); n > 0) terminal.append(buf, n);
            // Once the writer has closed an empty pipe, only POLLHUP is reported, so it has to
            // lead to a read as well; that read returns 0 and ends the loop.
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                const auto n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) out_open = false;
                else stdout_text.append(buf, n);
            }
            // Looked at after each read and acted on once. The line must arrive while the second
            // part is still missing, which would fail if output were held back until the end of
            // the turn.
            if (!early_checked && stdout_text.find("[Alpha]: first part\n") != std::string::npos) {
                // The rest of the turn is still two seconds away.
                EXPECT_EQ(stdout_text.find("second part"), std::string::npos) << stdout_text;
                early_checked = true;
                ::close(in[1]);  // the session ends after this turn
            }
        }
        // Covers the case in which the first text never came, so the input is closed exactly once
        // either way and the child can end.
        if (!early_checked) ::close(in[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        ::close(master);
        EXPECT_TRUE(early_checked) << stdout_text;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(stdout_text.find("[Alpha]: first part\n[Alpha]: second part\n---\n"), std::string::npos) << stdout_text;
        // Compares two truth values: the spinner text has to be present without NO_COLOR and
        // absent with it.
        EXPECT_EQ(terminal.find("waiting for the answer") != std::string::npos, !no_color) << terminal;
    }
}

}  // namespace
}  // namespace vellomar::test
