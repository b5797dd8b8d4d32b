// `status` and `doctor` against homes in several states, a fake `claude` and a fake Docker
// daemon: every line they print, their exit status (the doctor's is 1 when a check fails), and
// that neither creates a home it only looks at.
#include "cli/commands/agent_fixture.hpp"
#include "cli/commands/command_runner.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/fake_docker.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/home_lock.hpp"
#include "core/image_version.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"
#include "support/free_port.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NO_DOCKER_SOCKET = "/nonexistent/vellomar-test/docker.sock";
// The fake engine's one answer to every request, an image's inspection among them: `labels`
// are the image's labels.
std::string docker_answer(const nlohmann::json& labels) {
    const auto body = nlohmann::json{{"Id", "sha256:image"}, {"Config", {{"Labels", labels}}}}.dump();
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/json\r\n\r\n{}", body.size(), body);
}
// Images of this vellomar.
const std::string DOCKER_OK = docker_answer({{"vellomar.version", std::string(core::image_version())}});
const std::string DOCKER_500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

std::string claude_path() { return (fakes_dir() / "claude").string(); }

TEST(Status, SummarisesTheInstallation) {
    struct Case {
        std::string_view what;
        bool fixture;
        std::optional<std::string> docker_answer;  // none: no daemon at the socket
        std::optional<std::string> docker_host;    // overrides the socket
        std::string config, agents, docker;
    };
    const Case cases[] = {
        {"empty home", false, std::nullopt, std::nullopt, "not found", "0",
         fmt::format("not reachable (cannot connect to {}: No such file or directory)", NO_DOCKER_SOCKET)},
        {"set up, daemon answers", true, DOCKER_OK, std::nullopt, "found", "3 (broken: broken)", "connected"},
        {"daemon refuses", true, DOCKER_500, std::nullopt, "found", "3 (broken: broken)",
         "not reachable (unexpected answer from {sock}: HTTP/1.1 500 Internal Server Error)"},
        {"unusable DOCKER_HOST", false, std::nullopt, "tcp://127.0.0.1:2375", "not found", "0",
         "not available (unsupported DOCKER_HOST 'tcp://127.0.0.1:2375': only unix:// sockets are supported)"},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.fixture) {
            write_fixture_home(home);
            home.write("config.toml", "[general]\n");
        }
        const auto sock = home.path() / "docker.sock";
        std::optional<FakeDocker> docker;
        RunOptions options;
        if (c.docker_answer) {
            docker.emplace(sock, *c.docker_answer);
            options.set.emplace_back("DOCKER_HOST", docker->host());
        }
        if (c.docker_host) options.set.emplace_back("DOCKER_HOST", *c.docker_host);
        auto r = run_vellomar({"status"}, options);
        EXPECT_EQ(r.code, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fmt::format("Vellomar Status\n========================================\nHome:    {}\n"
                                     "Config:  {}\nAgents:  {}\nDocker:  {}\nGateway: not running (start it with `vellomar gateway`)\n",
                                     home.path().string(), c.config, c.agents,
                                     fmt::format(fmt::runtime(c.docker), fmt::arg("sock", sock.string()))))
            << c.what;
    }
}

// What a gateway that died left behind says nothing runs: its process is gone, and the record
// goes with the look.
TEST(Status, AGatewayThatDiedIsNotRunning) {
    TempHome home;
    home.write("gateway.json", R"({"pid":2147483646,"bind":"127.0.0.1","port":18789,"bots":["Telegram channel: 1 bot(s) polling"]})");
    auto r = run_vellomar({"status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.ends_with("Gateway: not running (start it with `vellomar gateway`)\n")) << r.out;
    EXPECT_FALSE(fs::exists(home / "gateway.json"));
}

// A gateway of the home (a process holding its lock) without a child guard is named by the
// doctor as a warning; with its guard, or with no gateway at all, the doctor says nothing of it.
TEST(Doctor, SaysWhenTheHomesGatewayRunsWithoutAChildGuard) {
    for (const bool guarded : {false, true}) {
        TempHome home;
        write_fixture_home(home);
        const auto gateway = fork_stand_in([&](int report) {
            auto lock = core::take_home_lock(home.path(), "http://127.0.0.1:1");
            if (!lock || (guarded && !core::child_guard::start())) ::_exit(2);
            report_line(report, "ready");
            for (;;) ::pause();
        });
        ASSERT_EQ(read_report_line(gateway.report), "ready");
        const auto r = run_vellomar({"doctor"});
        ::kill(gateway.pid, SIGKILL);
        ::waitpid(gateway.pid, nullptr, 0);
        ::close(gateway.report);
        const auto line = fmt::format("  [WARN] Child guard: The gateway (pid {}) runs without a child guard: what its turns start may "
                                      "outlive it\n",
                                      gateway.pid);
        EXPECT_EQ(r.out.find(line) != std::string::npos, !guarded) << r.out;
        EXPECT_EQ(r.out.find("Child guard"), guarded ? std::string::npos : r.out.find(line) + 9) << r.out;
    }
    TempHome idle;
    write_fixture_home(idle);
    EXPECT_EQ(run_vellomar({"doctor"}).out.find("Child guard"), std::string::npos);
}

TEST(Doctor, ReportsEveryCheckAndFailsWhenOneFails) {
    enum class Home { Empty, NoAgents, Fixture, AgentsIsAFile };
    const std::string missing_auth = "/nonexistent/" + std::string(80, 'x') + "/auth.json";
    const std::string broken_fixture =
        std::string("fake claude: cannot use FAKE_CLAUDE_AUTH=") + missing_auth + ": No such file or directory";
    struct Case {
        std::string_view what;
        Home home;
        bool claude_on_path;
        std::optional<std::string> auth;  // what `claude auth status --json` prints
        std::optional<std::string> auth_file;  // FAKE_CLAUDE_AUTH as given
        std::string_view exit = "0";
        bool docker = false;
        std::vector<std::string> lines;
        std::string closing;
        bool engine_program = true;  // a `docker` program on PATH, whether or not its engine answers
        std::optional<std::string> engine_answer;  // when the engine answers, unless DOCKER_OK
    };
    const std::string docker_down = fmt::format(
        "  [WARN] Docker: Docker installed but not reachable: cannot connect to {}: No such file or directory",
        NO_DOCKER_SOCKET);
    const std::string found = "Found at " + claude_path();
    // Only a failure that onboarding mends sends the person to it; the others say what fixes each.
    const std::string login_fix =
        "Some checks failed. What fixes them:\n  Claude Code: Run `claude auth login` as the user the gateway runs as, or "
        "export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).";
    const std::string no_claude_fix =
        "Some checks failed. What fixes them:\n  Config file: Run `vellomar onboard` to create config.toml.\n  Agents: Run "
        "`vellomar onboard` for the main agent, or mend the agent.toml files named above.\n  Claude Code: Run `make install` "
        "(or `make run`) in Vellomar's source folder: it installs Claude Code into ~/.local/share/vellomar/claude. Or install "
        "your own claude and put it on PATH. Then run `{home}/.local/share/vellomar/claude/node_modules/.bin/claude auth login`, "
        "or add an API key on the Accounts page.";
    const Case cases[] = {
        {"empty home", Home::Empty, false, std::nullopt, std::nullopt, "0", false,
         {"  [FAIL] Config file: Missing. Run `vellomar onboard` to create.",
          "  [FAIL] Agents: Agents directory not found. Run `vellomar onboard`.",
          "  [FAIL] Claude Code: claude CLI not found (searched PATH, then the usual install places). `make install` "
          "or `make run` in Vellomar's source folder installs Claude Code into ~/.local/share/vellomar/claude",
          docker_down},
         no_claude_fix},
        {"a home not set up, and nothing else wrong", Home::Empty, true, R"({"loggedIn":true})", std::nullopt, "0", true,
         {"  [FAIL] Config file: Missing. Run `vellomar onboard` to create.",
          "  [FAIL] Agents: Agents directory not found. Run `vellomar onboard`.", "  [PASS] Claude Code: " + found + ", authenticated",
          "  [PASS] Docker: Docker daemon is reachable.",
          "  [PASS] Container images: vellomar-agent:latest and vellomar-computer-use:latest are present"},
         "Some checks failed. Run `vellomar onboard` to fix."},
        // Images of an older vellomar, or of one before images carried a version, are named with the fix.
        {"images of an older vellomar", Home::NoAgents, true, R"({"loggedIn":true})", std::nullopt, "0", true,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: Agents directory exists but no valid agents found.",
          "  [PASS] Claude Code: " + found + ", authenticated", "  [PASS] Docker: Docker daemon is reachable.",
          fmt::format("  [WARN] Container images: Older than this vellomar ({}): vellomar-agent:latest (built by vellomar 1.0.0), "
                      "vellomar-computer-use:latest (built by vellomar 1.0.0). Build them again: vellomar container build-images",
                      core::image_version())},
         "No check failed; 2 checks gave a warning (see WARN above).", true, docker_answer({{"vellomar.version", "1.0.0"}})},
        {"images with no version", Home::NoAgents, true, R"({"loggedIn":true})", std::nullopt, "0", true,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: Agents directory exists but no valid agents found.",
          "  [PASS] Claude Code: " + found + ", authenticated", "  [PASS] Docker: Docker daemon is reachable.",
          fmt::format("  [WARN] Container images: Older than this vellomar ({}): vellomar-agent:latest (built by a vellomar before "
                      "images carried a version), vellomar-computer-use:latest (built by a vellomar before images carried a "
                      "version). Build them again: vellomar container build-images",
                      core::image_version())},
         "No check failed; 2 checks gave a warning (see WARN above).", true, docker_answer(nlohmann::json::object())},
        {"neither engine installed", Home::NoAgents, true, R"({"loggedIn":true})", std::nullopt, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml",
          "  [WARN] Agents: Agents directory exists but no valid agents found.", "  [PASS] Claude Code: " + found + ", authenticated",
          fmt::format("  [WARN] Docker: Neither Docker nor Podman is installed (no docker or podman on PATH, no engine at {}). "
                      "Container mode won't work.",
                      NO_DOCKER_SOCKET)},
         "No check failed; 2 checks gave a warning (see WARN above).", false},
        {"no agents, all else well", Home::NoAgents, true, R"({"loggedIn":true,"subscriptionType":"max"})",
         std::nullopt, "0", true,
         {"  [PASS] Config file: Found at {home}/config.toml",
          "  [WARN] Agents: Agents directory exists but no valid agents found.",
          "  [PASS] Claude Code: " + found + ", authenticated", "  [PASS] Docker: Docker daemon is reachable.",
          "  [PASS] Container images: vellomar-agent:latest and vellomar-computer-use:latest are present"},
         "No check failed; 1 check gave a warning (see WARN above)."},
        {"agents, spaced JSON", Home::Fixture, true, "{\n  \"loggedIn\": true\n}\n", std::nullopt, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: 3 agent(s) found; broken: {home}/agents/broken ({broken})",
          "  [PASS] Claude Code: " + found + ", authenticated", docker_down},
         "No check failed; 2 checks gave a warning (see WARN above)."},
        {"line break after the colon", Home::Fixture, true, "{\"loggedIn\":\ntrue}", std::nullopt, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: 3 agent(s) found; broken: {home}/agents/broken ({broken})",
          "  [FAIL] Claude Code: " + found + ", but NOT logged in. Run: claude auth login, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml)", docker_down},
         login_fix},
        {"logged out", Home::Fixture, true, R"({"loggedIn":false})", std::nullopt, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: 3 agent(s) found; broken: {home}/agents/broken ({broken})",
          "  [FAIL] Claude Code: " + found + ", but NOT logged in. Run: claude auth login, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml)", docker_down},
         login_fix},
        // What the real program answers without a login: the JSON on standard output, exit 1.
        {"not logged in, as the program says it", Home::Fixture, true, R"({"loggedIn": false, "authMethod": "none"})", std::nullopt,
         "1", false,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: 3 agent(s) found; broken: {home}/agents/broken ({broken})",
          "  [FAIL] Claude Code: " + found + ", but NOT logged in. Run: claude auth login, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml)", docker_down},
         login_fix},
        {"an exported key", Home::Fixture, true,
         R"({"loggedIn": true, "authMethod": "api_key", "apiKeySource": "ANTHROPIC_API_KEY"})", std::nullopt, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml", "  [WARN] Agents: 3 agent(s) found; broken: {home}/agents/broken ({broken})",
          "  [PASS] Claude Code: " + found + ", authenticated with an API key (ANTHROPIC_API_KEY)", docker_down},
         "No check failed; 2 checks gave a warning (see WARN above)."},
        {"auth check fails", Home::AgentsIsAFile, true, std::nullopt, missing_auth, "0", false,
         {"  [PASS] Config file: Found at {home}/config.toml",
          "  [WARN] Agents: Could not scan agents: agent error: failed to read agents directory {home}/agents: Not a "
          "directory",
          "  [WARN] Claude Code: " + found + ", auth check failed: " + broken_fixture.substr(0, 100), docker_down},
         "No check failed; 3 checks gave a warning (see WARN above)."},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.home != Home::Empty) home.write("config.toml", "[general]\n");
        if (c.home == Home::NoAgents) fs::create_directories(home.path() / "agents");
        if (c.home == Home::Fixture) write_fixture_home(home);
        if (c.home == Home::AgentsIsAFile) home.write("agents", "");
        RunOptions options{.fake_claude_on_path = c.claude_on_path};
        // PATH holds nothing of the machine's: the fake claude when the case wants it, and a
        // `docker` program when the case has an engine installed.
        const auto programs = home.path() / "programs";
        fs::create_directories(programs);
        if (c.engine_program) {
            home.write("programs/docker", "#!/bin/sh\nexit 1\n");
            fs::permissions(programs / "docker", fs::perms::owner_all);
        }
        options.remove = {"ANTHROPIC_API_KEY"};
        const auto log = home.path() / "claude.log";
        // IS_SANDBOX=1: the suite runs as root, and the root warning has its own test.
        options.set = {{"FAKE_CLAUDE_EXIT", std::string(c.exit)}, {"FAKE_CLAUDE_LOG", log.string()}, {"CLAUDECODE", "1"},
                       {"IS_SANDBOX", "1"},
                       {"PATH", c.claude_on_path ? fakes_dir().string() + ":" + programs.string() : programs.string()}};
        if (c.auth) {
            home.write("auth.json", *c.auth);
            options.set.emplace_back("FAKE_CLAUDE_AUTH", (home.path() / "auth.json").string());
        }
        if (c.auth_file) options.set.emplace_back("FAKE_CLAUDE_AUTH", *c.auth_file);
        std::optional<FakeDocker> docker;
        if (c.docker) {
            docker.emplace(home.path() / "docker.sock", c.engine_answer.value_or(DOCKER_OK));
            options.set.emplace_back("DOCKER_HOST", docker->host());
        }

        auto r = run_vellomar({"doctor"}, options);
        std::string want = "Vellomar Doctor\n========================================\n";
        for (const auto& line : c.lines)
            want += fmt::format(fmt::runtime(line), fmt::arg("home", home.path().string()),
                                fmt::arg("broken", broken_reason(home))) +
                    "\n";
        // Below the checks, which claude agent turns run and how to pick another.
        if (c.claude_on_path)
            want += "\nclaude: " + claude_path() + " (the first found on PATH, then in the usual install places; put "
                    "another first on PATH to use it)\n";
        want += fmt::format("\n{}\n", fmt::format(fmt::runtime(c.closing), fmt::arg("home", home.path().string())));
        EXPECT_EQ(r.code, c.closing.starts_with("Some checks failed") ? 1 : 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, want) << c.what;

        if (c.claude_on_path) {
            // The child is asked exactly this, and never sees that it runs inside a claude session.
            auto entry = nlohmann::json::parse(read_file(log));
            EXPECT_EQ(entry["argv"], nlohmann::json({claude_path(), "auth", "status", "--json"})) << c.what;
            EXPECT_FALSE(entry["env"].contains("CLAUDECODE")) << c.what;
            EXPECT_TRUE(entry["env"].contains("FAKE_CLAUDE_LOG")) << c.what;
        }
    }
}

// With API keys to run the turns, a `claude` that is not logged in needs no `claude auth login`:
// the doctor says what runs the turns instead, and suggests nothing that would not help.
TEST(Doctor, APIKeyAccountsStandInForALogin) {
    TempHome home;
    write_fixture_home(home);
    home.write("config.toml", "[general]\n\n[[accounts]]\nid = \"team\"\ntype = \"api_key\"\nanthropic_api_key_enc = \"sealed\"\n");
    home.write("auth.json", R"({"loggedIn":false})");
    RunOptions options;
    options.remove = {"ANTHROPIC_API_KEY"};
    options.set = {{"FAKE_CLAUDE_AUTH", (home.path() / "auth.json").string()}};
    auto r = run_vellomar({"doctor"}, options);
    EXPECT_NE(r.out.find("  [PASS] Claude Code: Found at " + claude_path() +
                         ", not logged in; turns run with 1 API key (Accounts page or ANTHROPIC_API_KEY)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("claude auth login"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0) << r.out;

    // An OAuth account alone is no key: the login is still what is missing.
    home.write("config.toml", "[general]\n\n[[accounts]]\nid = \"me\"\ntype = \"oauth\"\noauth_token_enc = \"sealed\"\n");
    r = run_vellomar({"doctor"}, options);
    EXPECT_NE(r.out.find("NOT logged in. Run: claude auth login"), std::string::npos) << r.out;
}

// An agent whose settings file cannot carry the file guard does not run its turns: the doctor
// fails and names the agent and the file, and reading them never waits on a FIFO.
TEST(Doctor, NamesTheAgentsWhoseFileGuardCannotBeInstalled) {
    TempHome home;
    write_fixture_home(home);
    home.write("config.toml", "[general]\n");
    home.write("agents/alpha/.claude/settings.json", "{\"permissions\": \"\xff\"}");
    fs::create_directories(home.path() / "agents/gamma-dir/.claude/settings.json");
    fs::create_directories(home.path() / "agents/beta/.claude");
    ASSERT_EQ(::mkfifo((home.path() / "agents/beta/.claude/settings.json").c_str(), 0600), 0);
    RunOptions options;
    options.set = {{"IS_SANDBOX", "1"}};
    auto r = run_vellomar({"doctor"}, options);
    const auto agents = home.path() / "agents";
    const std::string want = fmt::format(
        "\n  [FAIL] File guard: Cannot be installed, the agent's turns do not run: agent 'alpha': {0}/alpha/.claude/settings.json "
        "is not valid UTF-8 text; agent 'beta': {0}/beta/.claude/settings.json is not a regular file; agent 'gamma': "
        "{0}/gamma-dir/.claude/settings.json is a folder, not a file\n",
        agents.string());
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
}

// A settings file the agent's program reads that switches hooks off (the agent's own or the
// user's) fails the check, named beside those that cannot carry the guard, with what to do.
TEST(Doctor, NamesTheSettingsFilesThatSwitchTheFileGuardOff) {
    TempHome home;
    write_fixture_home(home);
    home.write("config.toml", "[general]\n");
    home.write("agents/alpha/.claude/settings.json", "[]");
    home.write("agents/beta/.claude/settings.local.json", R"({"disableAllHooks": true})");
    home.write("user/settings.json", R"({"disableAllHooks": true})");
    RunOptions options;
    options.set = {{"IS_SANDBOX", "1"}, {"CLAUDE_CONFIG_DIR", (home.path() / "user").string()}};
    auto r = run_vellomar({"doctor"}, options);
    const auto agents = home.path() / "agents";
    const auto user = (home.path() / "user/settings.json").string();
    const std::string off = " sets \"disableAllHooks\", which switches the file guard off (the agent does not run until the file is "
                            "mended or removed)";
    const std::string want = fmt::format(
        "\n  [FAIL] File guard: Cannot be installed, the agent's turns do not run: agent 'alpha': {0}/alpha/.claude/settings.json "
        "is not a JSON object. Switched off, the agent's turns do not run: agent 'beta': {0}/beta/.claude/settings.local.json{1}; "
        "agent 'gamma': {2}{1}\n",
        agents.string(), off, user);
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Take \"disableAllHooks\" out of the settings files named as switching it off"), std::string::npos) << r.out;
}

TEST(Doctor, GivesUpOnAClaudeThatDoesNotAnswer) {
    TempHome home;
    home.write("auth.json", R"({"loggedIn":true})");
    ::setenv("FAKE_CLAUDE_AUTH", (home.path() / "auth.json").c_str(), 1);
    ::setenv("FAKE_CLAUDE_SLEEP", "30", 1);
    auto check = cli_doctor::check_claude_code(claude_path(), std::chrono::milliseconds(300));
    ::unsetenv("FAKE_CLAUDE_SLEEP");
    ::unsetenv("FAKE_CLAUDE_AUTH");
    EXPECT_EQ(check.status, core::CheckStatus::Warn);
    EXPECT_EQ(check.detail, "Found at " + claude_path() + ", auth check did not finish within 0.3 seconds");
}

// A config.toml that exists but does not parse is a failed check with the parser's message (it
// names the line and column), not "found".
TEST(StatusAndDoctor, ReportAConfigFileThatDoesNotParse) {
    TempHome home;
    const std::string text = "[general]\nlog_level = \"warn\"\ndefault_agent = \n";
    home.write("config.toml", text);
    auto parsed = core::toml_tree::parse(text);
    ASSERT_FALSE(parsed);
    const auto message = parsed.error().detail();
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;

    auto doctor = run_vellomar({"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find(fmt::format("\n  [FAIL] Config file: {} does not parse: {}\n",
                                          (home.path() / "config.toml").string(), message)),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("\nSome checks failed."), std::string::npos) << doctor.out;

    auto status = run_vellomar({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(status.out.find(fmt::format("\nConfig:  does not parse ({})\n", message)), std::string::npos)
        << status.out;
}

// Runs as nobody (as root) with a copy of the program that nobody can reach, in `base`.
void run_as_nobody(TempHome& base, RunOptions& options) {
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(base / "bin");
    fs::permissions(base / "bin", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto copy = base / "bin" / "vellomar";
    std::error_code ec;
    fs::create_hard_link(vellomar_binary(), copy, ec);
    if (ec) fs::copy_file(vellomar_binary(), copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    options.binary = copy.string();
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// A home the user cannot write (one that `sudo vellomar` made root's, say): the start says which
// folder and what failed, and the doctor fails a check that names it. As root, where every folder
// is writable, the runs are made as nobody with a copy of the program it can reach.
TEST(StatusAndDoctor, AHomeThatCannotBeWrittenIsNamed) {
    TempHome base;
    const bool root = ::geteuid() == 0;
    RunOptions options;
    if (root) ASSERT_NO_FATAL_FAILURE(run_as_nobody(base, options));
    // Folders of root's (0755) that nobody may not write, or, for a normal user, folders made
    // read-only.
    const auto read_only = [&](const fs::path& dir) {
        fs::create_directories(dir);
        fs::permissions(dir, root ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec
                                  : fs::perms::owner_read | fs::perms::owner_exec);
    };
    const auto closed = base / "closed";
    read_only(closed);
    const auto unmade = closed / ".vellomar";
    const auto made = base / "made" / ".vellomar";
    read_only(made);
    read_only(base / "made");
    struct Case {
        fs::path home;
        std::string start_error, doctor_line;
    };
    const Case cases[] = {
        {unmade, fmt::format("cannot create directory {}: Permission denied", unmade.string()),
         fmt::format("  [FAIL] Home: {} cannot be made: {} is not writable: Permission denied", unmade.string(), closed.string())},
        {made, fmt::format("cannot create directory {}/logs: Permission denied", made.string()),
         fmt::format("  [FAIL] Home: {} is not writable: Permission denied", made.string())},
    };
    for (const auto& c : cases) {
        options.set = {{"VELLOMAR_HOME", c.home.string()}, {"HOME", base.path().string()}};
        auto start = run_vellomar({"run", "--yes"}, options);
        EXPECT_EQ(start.code, 1) << c.home;
        EXPECT_TRUE(start.err.starts_with(fmt::format("[vellomar] cannot set up the home folder {}: {}\n", c.home.string(), c.start_error)))
            << start.err;
        auto doctor = run_vellomar({"doctor"}, options);
        EXPECT_EQ(doctor.code, 1) << doctor.out;
        EXPECT_NE(doctor.out.find("========\n" + c.doctor_line + "\n"), std::string::npos) << doctor.out;
        EXPECT_NE(doctor.out.find("\n  Home: Give this user write access to the folder named above"), std::string::npos) << doctor.out;
    }
    // Whoever owns them, the test's folders go with it.
    for (const auto& dir : {closed, base / "made", made}) fs::permissions(dir, fs::perms::owner_all);
}

// After one run as root in a user's home, the day's log file and an agent's .mcp.json are root's:
// the doctor and status still run every check (logging to standard error only), the Home check
// names each file with its owner and the command that gives them back, and the start refuses
// saying the same rather than failing later inside a store or a turn.
TEST(StatusAndDoctor, FilesOfAnotherUserInTheHomeAreNamedAndTheChecksStillRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user's needs root";
    TempHome base;
    RunOptions options;
    ASSERT_NO_FATAL_FAILURE(run_as_nobody(base, options));
    const auto home = base / "home";
    base.write("home/config.toml", "[general]\n");
    base.write("home/agents/main/agent.toml", agent_toml({.name = "main", .role = "main"}));
    fs::create_directories(home / "logs");
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    const auto log_file = home / "logs" / (std::string("gateway.log.") + day);
    const auto mcp = home / "agents" / "main" / ".mcp.json";
    for (const auto& f : {log_file, mcp}) {
        base.write(fs::relative(f, base.path()).string(), "{}");
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Everything else is the user's.
    for (const auto& entry : fs::recursive_directory_iterator(home))
        if (entry.path() != log_file && entry.path() != mcp) ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    options.set = {{"VELLOMAR_HOME", home.string()}, {"HOME", base.path().string()}, {"IS_SANDBOX", "1"}};
    const auto* pw = ::getpwuid(65534);
    const std::string user = pw ? pw->pw_name : "65534";
    const std::string named = fmt::format("2 of the files and folders of {} cannot be used by {}: ", home.string(), user);
    const std::string fix = fmt::format("Give them back with `sudo chown -R {}: {}`", user, home.string());

    auto doctor = run_vellomar({"doctor"}, options);
    EXPECT_EQ(doctor.code, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.err.find("logging to standard error only"), std::string::npos) << doctor.err;
    EXPECT_NE(doctor.out.find("  [FAIL] Home: " + named), std::string::npos) << doctor.out;
    for (const auto& f : {log_file, mcp})
        EXPECT_NE(doctor.out.find(f.string() + " (a file of root, mode 600)"), std::string::npos) << f << "\n" << doctor.out;
    EXPECT_NE(doctor.out.find(fix), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("[PASS] Config file"), std::string::npos) << "the other checks ran:\n" << doctor.out;
    EXPECT_NE(doctor.out.find("\n  Home: Run the `sudo chown` command named above"), std::string::npos) << doctor.out;

    auto status = run_vellomar({"status"}, options);
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.err.find("logging to standard error only"), std::string::npos) << status.err;
    EXPECT_FALSE(status.out.empty());

    auto start = run_vellomar({"run", "--yes"}, options);
    EXPECT_EQ(start.code, 1);
    EXPECT_NE(start.err.find("[vellomar] " + named), std::string::npos) << start.err;
    EXPECT_NE(start.err.find(mcp.string()), std::string::npos) << start.err;
    EXPECT_EQ(start.err.find("readonly database"), std::string::npos) << start.err;
    // With the log file given back, the start still names the .mcp.json before anything starts.
    ASSERT_EQ(::chown(log_file.c_str(), 65534, 65534), 0);
    start = run_vellomar({"run", "--yes"}, options);
    EXPECT_EQ(start.code, 1);
    EXPECT_NE(start.err.find(fmt::format("[vellomar] cannot start: 1 of the files and folders of {} cannot be used by {}: {} (a file of root",
                                         home.string(), user, mcp.string())),
              std::string::npos)
        << start.err;
    // Found while the sign-in served, the refusal came before anything after the sign-in was made.
    for (const char* later : {"sessions.db", "cron_tasks.db", "gateway.json", "agents/main/SOUL.md"})
        EXPECT_FALSE(fs::exists(home / later)) << later;
}

// Podman alone is named as what is there, with what it lacks; never "Docker installed".
TEST(Doctor, NamesPodmanWhenItIsTheEngineThere) {
    TempHome home;
    home.write("config.toml", "[general]\n");
    const auto programs = home.path() / "programs";
    fs::create_directories(programs);
    home.write("programs/podman", "#!/bin/sh\nexit 1\n");
    fs::permissions(programs / "podman", fs::perms::owner_all);
    RunOptions options;
    options.set = {{"PATH", programs.string()}, {"DOCKER_HOST", "unix://" + std::string(NO_DOCKER_SOCKET)}, {"IS_SANDBOX", "1"}};
    auto r = run_vellomar({"doctor"}, options);
    EXPECT_NE(r.out.find("  [WARN] Docker: Podman installed (no Docker); "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Docker installed"), std::string::npos) << r.out;
}

// A start refused before the home is set up (here: its port is taken) takes away the folders it
// made for it, so that the next start still sets one up; a folder that was there stays.
TEST(StatusAndDoctor, ARefusedStartLeavesNoHomeItMade) {
    TempHome base;
    const TakenLoopbackPort holder;
    ASSERT_NE(holder.port(), 0);
    const auto port = std::to_string(holder.port());
    fs::create_directories(base / "empty");
    for (const auto& [home, stays] : {std::pair{base / "new", fs::path()}, std::pair{base / "deep/er/home", fs::path()},
                                      std::pair{base / "empty", base / "empty"}}) {
        auto r = run_vellomar({"run", "--yes"}, {.set = {{"VELLOMAR_HOME", home.string()}, {"VELLOMAR_PORT", port}}});
        EXPECT_EQ(r.code, 1) << home;
        EXPECT_NE(r.err.find("port " + port + " on 127.0.0.1 is not available"), std::string::npos) << r.err;
        if (stays.empty()) {
            EXPECT_FALSE(fs::exists(home)) << home;
            EXPECT_FALSE(fs::exists(base / "deep")) << "the folders made on the way";
        } else {
            EXPECT_TRUE(fs::exists(stays)) << stays;
        }
    }
}

// On a machine without an installation both commands say so and leave nothing behind, so a
// later `run` still finds no installation and sets one up.
TEST(StatusAndDoctor, NeverCreateTheHomeTheyInspect) {
    TempHome home;
    const auto absent = home.path() / "not-set-up";
    const RunOptions options{.set = {{"VELLOMAR_HOME", absent.string()}}};
    auto status = run_vellomar({"status"}, options);
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(status.out.find("Config:  not found\n"), std::string::npos) << status.out;
    auto doctor = run_vellomar({"doctor"}, options);
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("[FAIL] Config file: Missing."), std::string::npos) << doctor.out;
    EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
}  // namespace vellomar::test
