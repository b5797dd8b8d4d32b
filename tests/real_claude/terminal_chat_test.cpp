// `vellomar agent`, the terminal chat, with the real `claude` answering through the streaming
// fake: with the key exported and with the key in config.toml, a failing model and a run that
// reaches its turn limit; and `vellomar doctor` on what the program says about its login and
// about root. Tests that run as root set IS_SANDBOX=1 in the program's environment (claude_env);
// the doctor's root case leaves it out on purpose.
#include "real_claude/real_claude.hpp"

#include "stores/cost_telemetry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

namespace vellomar::test::real {
namespace {

struct Chat {
    ProgramRun run;
    std::vector<SeenRequest> requests;  // the fake's, for the chat's marker
};

// One line typed into `vellomar agent`, then /quit.
Chat chat(const TempHome& home, const std::string& marker, std::map<std::string, std::string> env) {
    Chat c;
    c.run = run_program({vellomar_bin().string(), "agent"}, env, marker + " hello\n/quit\n", home.path());
    c.requests = model_fake().requests_with(marker);
    return c;
}

TEST(RealTerminalChat, AnswersWithTheKeyExportedAndWithTheKeyInConfig) {
    TempHome exported, configured;
    onboard(exported.path());
    onboard(configured.path());
    std::ofstream(configured.path() / "config.toml", std::ios::app) << "\n[api]\nanthropic_api_key = \"sk-ant-from-config\"\n";
    model_fake().when("[chat-exported]", StreamScript::say("Answer on the exported key."));
    model_fake().when("[chat-config]", StreamScript::say("Answer on the key of config.toml."));

    auto from_config = vellomar_env(configured.path(), "");
    auto runs = std::async(std::launch::async, [&] { return chat(configured, "[chat-config]", from_config); });
    const auto a = chat(exported, "[chat-exported]", vellomar_env(exported.path(), "sk-ant-exported"));
    const auto b = runs.get();

    for (const auto* c : {&a, &b}) {
        EXPECT_EQ(c->run.exit_code, 0) << c->run.err;
        EXPECT_NE(c->run.out.find("Accounts: 1 available (0 OAuth + 1 API Key)"), std::string::npos) << c->run.out;
        EXPECT_EQ(c->run.out.find("Not logged in"), std::string::npos) << c->run.out;
        ASSERT_FALSE(c->requests.empty()) << c->run.out << c->run.err;
    }
    EXPECT_NE(a.run.out.find("[Nimo]: Answer on the exported key.\n"), std::string::npos) << a.run.out;
    EXPECT_EQ(a.requests.front().header("x-api-key").value_or(""), "sk-ant-exported");
    EXPECT_NE(b.run.out.find("[Nimo]: Answer on the key of config.toml.\n"), std::string::npos) << b.run.out;
    EXPECT_EQ(b.requests.front().header("x-api-key").value_or(""), "sk-ant-from-config");
}

// The line typed reaches the program on its standard input: while the model works on it, no
// process's command line holds it, and the answer is the one given to it.
TEST(RealTerminalChat, TheLineTypedIsOnNoCommandLine) {
    TempHome home;
    onboard(home.path());
    std::mutex mu;
    std::size_t asked = 0;
    std::vector<std::string> seen;
    auto script = StreamScript::say("Answered from standard input.");
    script.before_answer = [&](const SeenRequest&) {
        auto found = command_lines_with("[chat-stdin]");
        std::lock_guard lock(mu);
        ++asked;
        seen.insert(seen.end(), found.begin(), found.end());
    };
    model_fake().when("[chat-stdin]", script);
    const auto c = chat(home, "[chat-stdin]", vellomar_env(home.path()));
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_NE(c.run.out.find("[Nimo]: Answered from standard input.\n"), std::string::npos) << c.run.out << c.run.err;
    std::lock_guard lock(mu);
    EXPECT_GE(asked, 1u);
    EXPECT_EQ(seen, std::vector<std::string>{});
}

// A 429 with the service's retry-after is told as a rate limit with when the account is tried
// again, at the program's first retry report rather than after its retries.
TEST(RealTerminalChat, ARateLimitIsToldWithTheServicesWait) {
    TempHome home;
    onboard(home.path());
    model_fake().when("[chat-429-wait]", StreamScript::fail_retry_after(429, 30));
    const auto c = chat(home, "[chat-429-wait]", vellomar_env(home.path()));
    EXPECT_EQ(c.run.exit_code, 1) << c.run.err;
    EXPECT_EQ(c.requests.size(), 1u) << "the program was not left to ask again";
    EXPECT_NE(c.run.err.find("API Error: Request rejected (429), the service takes it again in "), std::string::npos) << c.run.err;
    EXPECT_NE(c.run.err.find("is rate-limited, tried again at "), std::string::npos) << c.run.err;
    EXPECT_EQ(c.run.err.find("claude CLI exit"), std::string::npos) << c.run.err;
}

// A model that fails, a run cut at its turn limit or an empty answer: the service is asked once
// per account and the session goes on. Each is an error on standard error, never an answer; what
// the service billed for it (the requests of a run cut short, both of an empty answer the program
// asked for again) is booked once at the program's own cost, and a refused request books nothing.
TEST(RealTerminalChat, AFailingModelOrATurnLimitIsNoAnswer) {
    struct Case {
        std::string marker;
        StreamScript script;
        bool billed = false;
    };
    const std::vector<Case> cases = {
        {"[chat-429]", StreamScript::fail(429)},
        {"[chat-529]", StreamScript::fail(529)},
        {"[chat-401]", StreamScript::fail(401)},
        {"[chat-400]", StreamScript::fail(400)},
        {"[chat-max-turns]", StreamScript::loop_tool("ToolSearch", {{"query", "select:Read"}, {"max_results", 1}}), true},
        {"[chat-empty]", StreamScript::say(""), true},
    };
    std::vector<std::unique_ptr<TempHome>> homes;
    std::vector<std::future<Chat>> runs;
    for (const auto& c : cases) {
        model_fake().when(c.marker, c.script);
        homes.push_back(std::make_unique<TempHome>());
        onboard(homes.back()->path());
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return chat(*homes[i], cases[i].marker, vellomar_env(homes[i]->path())); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].marker);
        const auto c = runs[i].get();
        EXPECT_FALSE(c.requests.empty()) << c.run.err;
        // The session goes on to /quit, and its exit status says that its last turn failed.
        EXPECT_EQ(c.run.exit_code, 1) << c.run.err;
        EXPECT_NE(c.run.out.find("Session ended. Goodbye!"), std::string::npos) << c.run.out;
        // The failure is shown as an error, never as the agent's words.
        EXPECT_EQ(c.run.out.find("[Nimo]:"), std::string::npos) << c.run.out;
        EXPECT_NE(c.run.err.find("[error]: "), std::string::npos) << c.run.err;
        auto ledger = stores::CostTelemetry::open(homes[i]->path() / "cost_telemetry.db");
        ASSERT_TRUE(ledger) << ledger.error();
        const auto rows = (*ledger)->recent_records(10).value_or(std::vector<stores::CostRecord>{});
        if (!cases[i].billed) {
            EXPECT_EQ(rows.size(), 0u);
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << "booked once";
        EXPECT_EQ(rows[0].agent_id, "nimo");
        EXPECT_EQ(rows[0].route, "terminal_chat");
        EXPECT_EQ(rows[0].input_tokens, 1200 * c.requests.size()) << "every request the fake answered";
        // The program's own figure for the run (its total_cost_usd, at the ledger's precision).
        EXPECT_EQ(rows[0].cost_millicents, c.requests.size() * stores::estimated_cost_millicents(core::TokenUsage{1200, 0, 0, 24}));
    }
}

// What `vellomar doctor` says of the real program's login: the exported key passes and names
// it; no login is "NOT logged in" with the fix, unless config.toml holds a key.
TEST(RealDoctor, SaysWhatTheProgramSaysOfItsLogin) {
    struct Case {
        std::string name, key, config, want;
    };
    const std::vector<Case> cases = {
        {"exported key", "sk-ant-doctor", "", "  [PASS] Claude Code: Found at {}, authenticated with an API key (ANTHROPIC_API_KEY)\n"},
        {"no login", "", "", "  [FAIL] Claude Code: Found at {}, but NOT logged in. Run: claude auth login, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml)\n"},
        {"key in config.toml", "", "\n[api]\nanthropic_api_key = \"sk-ant-doctor\"\n",
         "  [PASS] Claude Code: Found at {}, not logged in; agent turns use the API key of config.toml ([api])\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        onboard(home.path());
        if (!c.config.empty()) std::ofstream(home.path() / "config.toml", std::ios::app) << c.config;
        const auto run = run_program({vellomar_bin().string(), "doctor"}, vellomar_env(home.path(), c.key));
        auto want = c.want;
        want.replace(want.find("{}"), 2, real_claude().string());
        EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
        if (c.name == "no login") {
            EXPECT_NE(run.out.find("claude auth login"), std::string::npos);
            EXPECT_NE(run.out.find("export ANTHROPIC_API_KEY"), std::string::npos) << run.out;
        }
    }
}

// The way out of the root refusal is named where a person looks: the doctor and the start
// banner. Both run here as root without IS_SANDBOX (on purpose), then with it.
TEST(RealDoctor, AsRootWithoutIsSandboxItSaysTurnsCannotSkipPermissions) {
    TempHome home;
    onboard(home.path());
    auto env = vellomar_env(home.path());
    env.erase("IS_SANDBOX");
    const auto doctor = run_program({vellomar_bin().string(), "doctor"}, env);
    const std::string line = "  [WARN] Root: Running as root without IS_SANDBOX=1: agent turns cannot skip permissions as root";
    if (::geteuid() != 0) {
        EXPECT_EQ(doctor.out.find("[WARN] Root"), std::string::npos) << doctor.out;
        return;
    }
    EXPECT_NE(doctor.out.find(line), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("Run Vellomar as a normal user, or set IS_SANDBOX=1 where the machine is itself a sandbox."),
              std::string::npos)
        << doctor.out;
    env["IS_SANDBOX"] = "1";
    const auto sandboxed = run_program({vellomar_bin().string(), "doctor"}, env);
    EXPECT_EQ(sandboxed.out.find("[WARN] Root"), std::string::npos) << sandboxed.out;
}

// Run as an unprivileged user, the program skips permissions without IS_SANDBOX, and the doctor
// has nothing to say about root. The user's home is its own; the program is linked into it,
// since root's home is closed to other users.
TEST(RealUnprivileged, TheProgramSkipsPermissionsWithoutIsSandboxAndTheDoctorIsQuiet) {
    TempHome base;
    namespace fs = std::filesystem;
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto user_home = base.path() / "user";
    fs::create_directories(user_home / "bin");
    fs::permissions(user_home / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    std::error_code ec;
    fs::create_hard_link(fs::canonical(real_claude()), user_home / "bin" / "claude", ec);
    if (ec) fs::copy_file(fs::canonical(real_claude()), user_home / "bin" / "claude", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_hard_link(vellomar_bin(), user_home / "bin" / "vellomar", ec);
    if (ec) fs::copy_file(vellomar_bin(), user_home / "bin" / "vellomar", ec);
    ASSERT_FALSE(ec) << ec.message();
    // As root the run drops to nobody; a suite run by a normal user is unprivileged already.
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(user_home.c_str(), 65534, 65534), 0);

    model_fake().when("[unprivileged]", StreamScript::say("Answered as nobody."));
    auto env = real_claude_env(user_home, model_fake().base_url());
    env["ANTHROPIC_API_KEY"] = "sk-ant-unprivileged";
    env["PATH"] = (user_home / "bin").string() + ":" + env["PATH"];
    const auto as_nobody =
        root ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"} : std::vector<std::string>{};
    auto argv = as_nobody;
    for (const auto& a : {(user_home / "bin" / "claude").string(), std::string("-p"), std::string("--output-format"),
                          std::string("stream-json"), std::string("--verbose"), std::string("--dangerously-skip-permissions"),
                          std::string("--"), std::string("[unprivileged] hi")})
        argv.push_back(a);
    const auto run = run_program(argv, env, {}, user_home);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(result_event(run.out).value("result", ""), "Answered as nobody.");

    env["VELLOMAR_HOME"] = (user_home / ".vellomar").string();
    env["VELLOMAR_LOG"] = "off";
    auto doctor = as_nobody;
    doctor.push_back((user_home / "bin" / "vellomar").string());
    doctor.push_back("doctor");
    const auto checked = run_program(doctor, env, {}, user_home);
    EXPECT_NE(checked.out.find("[PASS] Claude Code"), std::string::npos) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("[WARN] Root"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace vellomar::test::real
