// The fake `claude` that later suites drive: what it logs, prints and exits with.
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

using vellomar::test::TempHome;

namespace {

// Each test starts the fake program as a child process with an argument list and environment it
// chooses, then checks captured standard output, exit status and the JSON log the child writes
// into a temporary home. Most tests go through the blocking helper, which drains the pipe, reaps
// the child and returns both results together. The two tests about timing call the spawning helper
// directly, so they own the returned pid and descriptor and must reap and close them.
struct Run {
    // Stays -1 when the child could not be started or died from a signal, so it can't be mistaken
    // for a real exit code, which is 0 to 255.
    int exit_code = -1;
    std::string out;
};

std::string fake_path() { return (vellomar::test::build_dir() / "tests/fakes/claude").string(); }

// Spawns the fake with exactly `env` as its environment. Its standard input is /dev/null, never
// the test's: print mode without a prompt argument reads it, and a suite run in a terminal would
// have it wait there for ever.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int* out_fd) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy dup2 makes on its
    // standard output lacks the flag and survives. The parent must also drop its own write end, or
    // reading would never reach end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // These arrays only borrow pointers into args and env, which outlive the spawn call. Both need
    // a terminating null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const std::string path = fake_path();
    // posix_spawn takes the path as given, without a PATH search, so "claude" in argv[0] can't
    // start an installed program.
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Reads to end of file before waiting: a child with more output than the pipe holds would block on
// writing, and waiting first would deadlock.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Run r;
    int fd = -1;
    const pid_t pid = spawn(args, env, &fd);
    EXPECT_GT(pid, 0) << fake_path();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

// Expects one JSON object per line; a malformed line makes parse throw, which fails the calling
// test.
std::vector<nlohmann::json> log_lines(const TempHome& home) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(home.read("claude.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

}  // namespace

// Run from a terminal nobody types at (the suite's own standard input, here a terminal of its own),
// a run that reads its prompt from standard input still ends.
TEST(FakeClaude, NeverWaitsOnTheTerminalTheSuiteRunsIn) {
    // O_NOCTTY stops the new terminal from becoming the test process's controlling terminal. The
    // master stays open until the child is reaped, because closing it would end a blocked read and
    // hide the hang.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(terminal, STDIN_FILENO);
    int out = -1;
    // The terminal is standard input only during this call, and is swapped back before any
    // assertion can leave the test early.
    const pid_t pid = spawn({"claude", "-p"}, {}, &out);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    // Polls with WNOHANG for up to 60 seconds, so a hanging child becomes a failed check instead
    // of a stuck suite.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); !ended && std::chrono::steady_clock::now() < until;) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the fake waited on the terminal for its prompt";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out);
    ::close(terminal);
    ::close(master);
}

TEST(FakeClaude, LogsArgumentsAndEnvironmentAndPrintsTheDefaultStream) {
    TempHome home;
    const std::string log = "FAKE_CLAUDE_LOG=" + (home / "claude.log").string();
    // Covers characters JSON must escape, multi-byte text and the byte 0xff, which is never valid
    // UTF-8 and is expected back as U+FFFD.
    const std::string odd = "ODD=quote \" backslash \\ newline \n tab \t bell \a 日本 \xff end";
    // The last argument starts like an option but follows "--", so it must be logged whole as a
    // single argument.
    auto r = run({"claude", "-p", "--output-format", "stream-json", "--", "-p is text here"}, {log, odd, "EMPTY="});
    EXPECT_EQ(r.exit_code, 0);

    // The real program's events of a turn: init, the answer, the result.
    std::istringstream out(r.out);
    std::string init, answer, result;
    std::getline(out, init);
    std::getline(out, answer);
    std::getline(out, result);
    EXPECT_EQ(nlohmann::json::parse(init)["type"], "system");
    EXPECT_EQ(nlohmann::json::parse(answer)["message"]["content"][0]["text"], "ok");
    const auto res = nlohmann::json::parse(result);
    EXPECT_EQ(res["type"], "result");
    EXPECT_EQ(res["is_error"], false);
    EXPECT_EQ(res["result"], "ok");

    run({"claude", "second"}, {log});
    const auto lines = log_lines(home);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["argv"], nlohmann::json({"claude", "-p", "--output-format", "stream-json", "--", "-p is text here"}));
    EXPECT_EQ(lines[0]["env"]["ODD"], "quote \" backslash \\ newline \n tab \t bell \a 日本 \uFFFD end");
    EXPECT_EQ(lines[0]["env"]["EMPTY"], "");
    // Exactly the three variables passed in, which shows nothing leaks from the test's own
    // environment.
    EXPECT_EQ(lines[0]["env"].size(), 3u);
    EXPECT_FALSE(lines[0]["cwd"].get<std::string>().empty());
    // The first run's line is still there, so the log is appended to. A flat list of strings
    // builds a JSON array here.
    EXPECT_EQ(lines[1]["argv"], nlohmann::json({"claude", "second"}));
}

TEST(FakeClaude, CannedStreamAndExitCode) {
    TempHome home;
    // The second line is not JSON on purpose: the canned stream must come out byte for byte,
    // unparsed.
    const std::string stream = "{\"type\":\"result\",\"is_error\":true,\"error\":\"rate limit\"}\nnot json\n";
    home.write("stream.jsonl", stream);
    auto r = run({"claude", "-p", "hi"},
                 {"FAKE_CLAUDE_STREAM=" + (home / "stream.jsonl").string(), "FAKE_CLAUDE_EXIT=3"});
    EXPECT_EQ(r.out, stream);
    EXPECT_EQ(r.exit_code, 3);

    // A named but missing stream gives a distinct exit code and no output, not the default answer.
    r = run({"claude", "-p", "hi"}, {"FAKE_CLAUDE_STREAM=" + (home / "missing.jsonl").string()});
    EXPECT_EQ(r.exit_code, 97);
    EXPECT_EQ(r.out, "");
}

TEST(FakeClaude, AuthStatusAnswersFromItsFileOrAsNotLoggedIn) {
    TempHome home;
    home.write("auth.json", R"({"loggedIn": true, "subscriptionType": "max"})");
    const std::string auth = "FAKE_CLAUDE_AUTH=" + (home / "auth.json").string();
    for (const auto& args : {std::vector<std::string>{"claude", "auth", "status", "--json"},
                             std::vector<std::string>{"claude", "auth", "status"}}) {
        auto r = run(args, {auth});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, R"({"loggedIn": true, "subscriptionType": "max"})");
    }
    // Without a file it answers as the real program does with no login (held to the recording by
    // the real program's suite).
    auto r = run({"claude", "auth", "status", "--json"}, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["loggedIn"], false);
}

TEST(FakeClaude, SleepsBeforeAnswering) {
    TempHome home;
    int fd = -1;
    // The blocking helper would not return until the 30-second sleep ended, so the child is
    // spawned directly.
    const pid_t pid = spawn({"claude", "-p", "hi"},
                            {"FAKE_CLAUDE_SLEEP=30", "FAKE_CLAUDE_LOG=" + (home / "claude.log").string()}, &fd);
    ASSERT_GT(pid, 0);
    // Logged at once, then silent until killed.
    for (int i = 0; i < 500 && home.read("claude.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log_lines(home).size(), 1u);
    int status = 0;
    // Zero from waitpid with WNOHANG means the child is still running.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    char c;
    // With the child dead and no writer left, 0 means end of file with nothing buffered: it
    // printed nothing before the kill.
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
}

TEST(FakeClaude, AnswersForTheAccountItRunsUnder) {
    TempHome home;
    home.write("accounts/sk-a/fake-stream.jsonl", "{\"type\":\"result\",\"result\":\"from a\"}\n");
    home.write("accounts/sk-a/fake-exit", "4\n");
    home.write("profiles/work/fake-stream.jsonl", "{\"type\":\"result\",\"result\":\"from work\"}\n");
    home.write("profiles/work/fake-auth.json", R"({"loggedIn": true})");
    home.write("default.jsonl", "{\"type\":\"result\",\"result\":\"default\"}\n");
    const std::string accounts = "FAKE_CLAUDE_ACCOUNTS=" + (home / "accounts").string();
    const std::string fallback = "FAKE_CLAUDE_STREAM=" + (home / "default.jsonl").string();

    auto r = run({"claude", "-p"}, {accounts, fallback, "ANTHROPIC_API_KEY=sk-a"});
    EXPECT_EQ(r.out, "{\"type\":\"result\",\"result\":\"from a\"}\n");
    EXPECT_EQ(r.exit_code, 4);
    // This key has no folder under accounts, so the fallback stream and exit code 0 apply.
    r = run({"claude", "-p"}, {accounts, fallback, "ANTHROPIC_API_KEY=sk-b"});
    EXPECT_EQ(r.out, "{\"type\":\"result\",\"result\":\"default\"}\n");
    EXPECT_EQ(r.exit_code, 0);
    const std::string profile = "CLAUDE_CONFIG_DIR=" + (home / "profiles/work").string();
    // With an empty key, the config directory's own stream wins over the fallback.
    r = run({"claude", "-p"}, {accounts, fallback, profile, "ANTHROPIC_API_KEY="});
    EXPECT_EQ(r.out, "{\"type\":\"result\",\"result\":\"from work\"}\n");
    r = run({"claude", "auth", "status", "--json"}, {profile});
    EXPECT_EQ(r.out, R"({"loggedIn": true})");
}

TEST(FakeClaude, StreamDirectivesAndThePromptFile) {
    TempHome home;
    // "#repeat 3" yields three x lines, the "#stderr" text stays out of the captured output, and
    // "never" is lost because "#close" comes before it.
    home.write("stream.jsonl", "#repeat 3\nx\n#stderr on stderr\n#sleep 0.01\ny\n#close\nnever\n#sleep 0.01\n");
    home.write("prompt.txt", "be brief");
    // Set explicitly so the logged mode, "600", does not depend on the umask.
    std::filesystem::permissions(home / "prompt.txt", std::filesystem::perms(0600));
    const std::string log = "FAKE_CLAUDE_LOG=" + (home / "claude.log").string();
    auto r = run({"claude", "--system-prompt-file", (home / "prompt.txt").string(), "--", "hi"},
                 {log, "FAKE_CLAUDE_STREAM=" + (home / "stream.jsonl").string()});
    EXPECT_EQ(r.out, "x\nx\nx\ny\n");
    EXPECT_EQ(r.exit_code, 0);
    const auto lines = log_lines(home);
    ASSERT_EQ(lines.size(), 1u);
    // A list made up of pairs that start with a string builds a JSON object, not an array.
    EXPECT_EQ(lines[0]["prompt_file"], nlohmann::json({{"mode", "600"}, {"text", "be brief"}}));
}
