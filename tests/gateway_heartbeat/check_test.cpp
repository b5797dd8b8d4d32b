// The proactive check against the fake `claude`, and the heartbeat run around it.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/runner/running_turns.hpp"
#include "security/failsafe.hpp"
#include "gateway_heartbeat/hb_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>

#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace vellomar;
using namespace vellomar::gateway::heartbeat;
using hbtest::at;

// A proactive agent "ops" whose check runs at noon UTC, outside its 23-8 quiet hours.
struct CheckFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the runtime goes first and this directory last,
    // after everything whose paths point into it.
    test::TempHome home;
    test::ScopedEnv env;
    hbtest::Logs logs;
    // Holds the sends counted for the hourly limit. It outlives a single check, so repeated checks
    // in one test share a count; the halt test swaps in a new object to start again from none.
    std::shared_ptr<ProactiveStates> states = std::make_shared<ProactiveStates>();
    std::shared_ptr<HeartbeatEnv> hb = std::make_shared<HeartbeatEnv>();
    // A clock the tests move by hand. The hook set in SetUp reads it through `this`, so adding
    // 3600 seconds here ages earlier sends without any waiting.
    core::MonoTime mono{};
    core::Runtime rt{2};

    // Clears the settings of the fake that could leak in from outside, fixes both clocks, and
    // writes an agent that would send. A test then changes just the part it is about.
    void SetUp() override {
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        env.unset("FAKE_CLAUDE_STREAM");
        env.unset("FAKE_CLAUDE_EXIT");
        env.unset("FAKE_CLAUDE_SLEEP");
        env.unset("FAKE_CLAUDE_FIXTURE");
        hb->wall = [] { return at("2026-03-02T12:00:00+00:00"); };
        hb->mono = [this] { return mono; };
        hb->locate_claude = [] { return std::optional<std::string>(test::fake_claude_path()); };
        // A directory of its own for prompt files, so that finding it empty after a check proves
        // the prompt file was removed.
        hb->temp_dir = home / "tmp";
        std::filesystem::create_directories(home / "tmp");
        agent("enabled = true\ntimezone = \"UTC\"\nnotify_channel = \"telegram\"\nnotify_chat_id = \"42\"\n");
        home.write("agents/ops/PROACTIVE.md", "Check the disk of db-1.\n");
    }
    // Replaces the whole agent.toml. Tests call it between checks and expect the next check to
    // follow the new settings, so nothing has to be restarted.
    void agent(const std::string& proactive) { hbtest::write_agent(home, "ops", "[proactive]\n" + proactive); }
    // The answer stays in force for later runs until it is replaced or the variable is unset, so
    // several checks can share one call.
    void reply(const std::string& stream) {
        home.write("stream.txt", stream);
        env.set("FAKE_CLAUDE_STREAM", (home / "stream.txt").string());
    }
    // A finished run whose answer is `text`.
    static std::string report(const std::string& text) {
        // The dump escapes newlines inside `text`, so even an answer of several lines stays one
        // line of the stream.
        return nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text}}.dump() + "\n";
    }
    // Blocks until the check has finished, so the logs, the queue and the temp directory can be
    // examined as soon as it returns.
    void check(const std::string& id = "ops") { rt.block_on(execute_proactive_check(home.path(), id, states, hb)); }
    // One entry for each start of the fake, oldest first. A log that does not exist means nothing
    // was started and gives an empty list, which is how tests prove that no run took place.
    std::vector<nlohmann::json> runs() {
        std::vector<nlohmann::json> out;
        std::error_code ec;
        if (!std::filesystem::exists(home / "claude.log", ec)) return out;
        std::istringstream in(home.read("claude.log"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Lines are kept as raw text, not parsed, so that a test can compare the order of the keys as
    // well as their values.
    std::vector<std::string> bus_lines() {
        std::vector<std::string> out;
        std::error_code ec;
        if (!std::filesystem::exists(home / "bus_queue.jsonl", ec)) return out;
        std::istringstream in(home.read("bus_queue.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool temp_dir_empty() { return std::filesystem::is_empty(home / "tmp"); }
};

// The check's row of the argument table: the agent's own model, the program's permission mode,
// the agent's turn limit and MCP servers, the instructions in an owner-only file, no transcript
// left behind.
TEST_F(CheckFixture, TheCommandLineIsTheProactiveRowWithTheAgentsTurnsAndServers) {
    agent("enabled = true\ntimezone = \"UTC\"\nmax_turns = 12\n");
    reply(report("PROACTIVE_OK"));
    check();
    // Added between the two checks: the first run must go without the server arguments and the
    // second must pick the file up.
    home.write("agents/ops/.mcp.json", "{}");
    check();
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    auto argv = r[0]["argv"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), 3u);
    const std::vector<std::string> head = {"--no-session-persistence", "-p", "--model", "p", "--output-format", "stream-json", "--verbose",
                                           "--max-turns", "12", "--system-prompt-file"};
    const std::vector<std::string> tail = {"--", "Execute the proactive checks now."};
    // The program's path and the prompt file's path differ from run to run, so both are copied
    // from the actual arguments and the rest is compared exactly.
    auto want = std::vector<std::string>{argv[0]};
    want.insert(want.end(), head.begin(), head.end());
    // One program name and the ten entries of `head` come first, which puts the prompt file's path
    // at index 11. A shorter list gives an empty string here, so the comparison fails instead of
    // reading past the end.
    want.push_back(argv.size() > 11 ? argv[11] : "");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(argv, want);
    EXPECT_EQ(r[0]["cwd"], (home / "agents/ops").string());
    // Mode and text come from the fake's own record, taken while it ran, because the file itself
    // is gone once the check returns.
    EXPECT_EQ(r[0]["prompt_file"]["mode"], "600");
    EXPECT_NE(r[0]["prompt_file"]["text"].get<std::string>().find("<proactive_checks>\nCheck the disk of db-1.\n</proactive_checks>"),
              std::string::npos);
    EXPECT_FALSE(r[0]["env"].contains("CLAUDECODE"));
    const auto with_mcp = r[1]["argv"].get<std::vector<std::string>>();
    const std::vector<std::string> mcp = {"--mcp-config", (home / "agents/ops/.mcp.json").string(), "--strict-mcp-config"};
    // Searches for the three arguments as one unbroken run, so a path separated from its flag
    // would not pass.
    EXPECT_NE(std::search(with_mcp.begin(), with_mcp.end(), mcp.begin(), mcp.end()), with_mcp.end());
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_EQ(logs.count("Proactive check: PROACTIVE_OK (silent)"), 2u);
    EXPECT_TRUE(bus_lines().empty());
}

// The check's run is booked under the agent with the model it ran on.
TEST_F(CheckFixture, TheRunIsBookedWithTheAgentsModel) {
    auto models = std::make_shared<gateway::model::ModelContext>(gateway::model::ModelOptions{.rotator_hooks = {{}, test::no_claude()}});
    // The telemetry store must be opened before the check runs, since the booked row is read back
    // from it below.
    ASSERT_TRUE(models->telemetry.init(home.path()));
    hb->models = models;
    reply(nlohmann::json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "PROACTIVE_OK"}, {"total_cost_usd", 0.01},
                         {"usage", {{"input_tokens", 100}, {"output_tokens", 5}}}}
              .dump() +
          "\n");
    check();
    // Asks for up to five rows although one is expected, so a run booked twice would show up as a
    // wrong size.
    auto rows = models->telemetry.get()->recent_records(5);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].agent_id, "ops");
    EXPECT_EQ((*rows)[0].model, "p");
    EXPECT_EQ((*rows)[0].route, "proactive");
}

TEST_F(CheckFixture, AFailingClaudeIsLoggedWithItsExitAndErrorOutput) {
    // The change from e to f after 300 characters marks where text was cut: the message must hold
    // all 300 e's, while the stderr field must stop after 200.
    reply("#stderr " + std::string(300, 'e') + std::string(200, 'f') + "\n");
    env.set("FAKE_CLAUDE_EXIT", "1");
    check();
    const auto failed = logs.matching("Proactive Claude failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("claude CLI exit 1"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(std::string(300, 'e')), std::string::npos) << failed[0];
    // Its standard error's first 200 characters, in the field of that name.
    EXPECT_NE(failed[0].find("stderr=" + std::string(200, 'e') + " outcome="), std::string::npos) << failed[0];
    EXPECT_TRUE(bus_lines().empty());
    EXPECT_TRUE(states->by_agent.empty());  // no send counted
    EXPECT_EQ(logs.count("PROACTIVE_OK"), 0u);
    EXPECT_TRUE(temp_dir_empty());

    // An API error the program reports in its stream is a failure, not a report to send.
    env.unset("FAKE_CLAUDE_STREAM");
    // With the exit code cleared, the error in the stream is what has to make this second check
    // fail.
    env.unset("FAKE_CLAUDE_EXIT");
    env.set("FAKE_CLAUDE_FIXTURE", "api_error_429");
    check();
    env.unset("FAKE_CLAUDE_FIXTURE");
    // The captured lines add up over the test: one failure from the first check and one from this.
    EXPECT_EQ(logs.matching("Proactive Claude failed").size(), 2u);
    EXPECT_NE(logs.matching("Proactive Claude failed").back().find("RateLimit"), std::string::npos)
        << logs.matching("Proactive Claude failed").back();
    EXPECT_TRUE(bus_lines().empty());
}

// A program that cannot be started is an exec error, not a failed check of the program's.
TEST_F(CheckFixture, AProgramThatCannotStartIsAnExecError) {
    // The file exists but is plain text, so the path is found and it is the start itself that
    // fails.
    home.write("not-a-program", "plain text");
    hb->locate_claude = [path = (home / "not-a-program").string()] { return std::optional<std::string>(path); };
    check();
    const auto exec = logs.matching("Proactive exec error: claude CLI spawn error: ");
    EXPECT_EQ(exec.size(), 1u) << logs.matching("Proactive").size();
    EXPECT_EQ(logs.count("Proactive Claude failed"), 0u);
    EXPECT_TRUE(bus_lines().empty());
}

TEST_F(CheckFixture, AReportBecomesOneBusLineWithItsSixKeysInOrder) {
    // The blank lines around the text must be trimmed: the queued message below starts at "Disk"
    // and ends at "db-1".
    reply(report("\n\nDisk 95% full on db-1\n\n"));
    check();
    const auto lines = bus_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              R"({"agent_id":"ops","channel":"telegram","chat_id":"42","message":"Disk 95% full on db-1",)"
              R"("timestamp":"2026-03-02T12:00:00+00:00","type":"proactive_notification"})");
    // The closing newline lets the next appended entry begin on a line of its own.
    EXPECT_TRUE(home.read("bus_queue.jsonl").ends_with("}\n"));
    struct stat st {};
    ASSERT_EQ(::stat((home / "bus_queue.jsonl").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(logs.count("Proactive notification queued"), 1u);
}

TEST_F(CheckFixture, TheHourlyLimitCountsSendsWithoutATarget) {
    agent("enabled = true\ntimezone = \"UTC\"\nnotify_channel = \"telegram\"\n");
    reply(report("Something happened"));
    // With no chat id there is nowhere to deliver, yet these three reports use up the hour's
    // allowance. The clock stands still, so all three count at the same instant.
    for (int i = 0; i < 3; ++i) check();
    EXPECT_EQ(logs.count("Proactive notification has no target channel configured"), 3u);
    agent("enabled = true\ntimezone = \"UTC\"\nnotify_channel = \"telegram\"\nnotify_chat_id = \"42\"\n");
    check();
    EXPECT_EQ(logs.count("Proactive notification skipped: rate limit exceeded"), 1u);
    EXPECT_EQ(runs().size(), 4u);  // the run happens before the limit is asked
    EXPECT_TRUE(bus_lines().empty());
    // Exactly 3600 seconds after the three sends they no longer count, so the next report goes
    // through.
    mono += std::chrono::seconds(3600);
    check();
    EXPECT_EQ(bus_lines().size(), 1u);
}

TEST_F(CheckFixture, NothingRunsWhenDisabledQuietOrWithoutInstructions) {
    reply("report\n");
    // Noon lies between 9 and 17, so the check stops at the quiet hours.
    agent("enabled = true\ntimezone = \"UTC\"\nquiet_hours_start = 9\nquiet_hours_end = 17\n");
    std::filesystem::remove(home / "agents/ops/PROACTIVE.md");
    check();  // quiet: PROACTIVE.md is not even looked for
    EXPECT_EQ(logs.count("Proactive check skipped: quiet hours"), 1u);
    // Noon is outside the quiet hours again, so now the missing PROACTIVE.md is what stops the
    // check.
    agent("enabled = true\ntimezone = \"UTC\"\n");
    check();
    // The instructions are back but the [proactive] table is gone, so an agent that never asked
    // for checks gets none.
    hbtest::write_agent(home, "ops");
    home.write("agents/ops/PROACTIVE.md", "x");
    check();
    // A file that does not parse must end the check quietly, without an exception reaching the
    // test.
    home.write("agents/ops/agent.toml", "not toml [");
    check();
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(logs.count("Proactive check: executing"), 0u);
}

TEST_F(CheckFixture, IdsOutsideTheAgentIdRuleAreRefusedBeforeAnyPathIsBuilt) {
    // The explicit length 3 keeps the zero byte inside the id; without it the string would end at
    // "o", an acceptable id. The last entry shows that even a single dot is refused.
    for (const std::string& bad : std::vector<std::string>{"..", "a..b", "../ops", "a/b", "a\\b", std::string("o\0s", 3), "a.b"}) check(bad);
    EXPECT_EQ(logs.count("Invalid agent_id in proactive check, skipping"), 7u);
    EXPECT_TRUE(runs().empty());
}

TEST_F(CheckFixture, AClaudeThatNeverAnswersIsKilledAtTheLimit) {
    env.set("FAKE_CLAUDE_SLEEP", "60");
    hb->claude_limit = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    check();
    // The fake would sleep 60 seconds and the limit is 300 milliseconds. The bound of 20 leaves
    // room for a slow machine and still proves that the sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const auto failed = logs.matching("Proactive Claude failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("hard timeout"), std::string::npos) << failed[0];
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_TRUE(bus_lines().empty());
}

// The check is held as every model run is: a halt of every agent or of the chat it reports into
// keeps it from starting, a halt of another chat does not, and a halt while it runs ends its
// `claude` and sends nothing of it.
TEST_F(CheckFixture, AHaltRefusesTheCheckAndEndsARunningOneWithNothingSent) {
    auto failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    hb->running_turns = gateway::runner::RunningTurns::create();
    // The turns must follow the failsafe before a halt is made, because this link is what carries
    // a halt to the check.
    hb->running_turns->follow(failsafe);
    reply(report("Disk 95% full on db-1"));
    // The second scope is the agent's notify channel and chat id joined by a colon. Each halt is
    // lifted before the next, so each has to refuse the check by itself.
    for (const std::string_view scope : {security::GLOBAL_SCOPE, std::string_view("telegram:42")}) {
        failsafe->force_halt(scope, "safety word: !STOP");
        check();
        failsafe->resume(scope);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(logs.count("Proactive check not run"), 2u);
    failsafe->force_halt("telegram:43", "safety word: !STOP");
    check();
    // Stops the test if the count is off, because the thread below waits for the second run by
    // number.
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(bus_lines().size(), 1u);
    failsafe->resume("telegram:43");

    env.set("FAKE_CLAUDE_SLEEP", "60");
    // Starts with no sends counted, so the hourly limit cannot be the reason that nothing is sent.
    states = std::make_shared<ProactiveStates>();
    // check() blocks this thread, so the halt has to come from another. It waits until the log
    // shows the second run, for about 60 seconds at most (6000 waits of 10 milliseconds), and then
    // halts in either case.
    std::thread halt([&] {
        for (int i = 0; i < 6000 && runs().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
    });
    check();
    halt.join();
    ASSERT_EQ(runs().size(), 2u);
    // Signal 0 delivers nothing and just asks whether the process exists. An ended process that
    // nobody has waited for would still count as existing, so this also requires that it was
    // reaped.
    EXPECT_NE(::kill(runs()[1]["pid"].get<int>(), 0), 0) << "the halted check's claude is gone";
    EXPECT_EQ(logs.count("Proactive check ended, nothing sent"), 1u);
    EXPECT_EQ(bus_lines().size(), 1u) << "the halted check's report was queued";
    EXPECT_TRUE(temp_dir_empty());
}

TEST_F(CheckFixture, APromptFileThatCannotBeMadeOrWrittenSaysWhichAndRunsNothing) {
    reply("report\n");
    hb->temp_dir = home / "no-such-dir";
    check();
    EXPECT_EQ(logs.count("Proactive temp-file create failed: "), 1u);
    hb->temp_dir = home / "tmp";
    {
        // Files may not grow at all for a moment: the file is made, its first byte refused.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit none = saved;
        // Lowers the soft limit alone; the hard limit stays, so the old value can be put back
        // without privileges.
        none.rlim_cur = 0;
        // A write over the size limit raises SIGXFSZ, which by default would end the test program.
        // Ignored, it lets the write fail with "File too large" instead.
        auto* previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
        check();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(logs.count("Proactive temp-file write failed: File too large"), 1u);
    // Still one, from the missing directory: the second check did create its file, and the empty
    // directory below shows that it removed it after the failed write.
    EXPECT_EQ(logs.count("Proactive temp-file create failed: "), 1u);
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_TRUE(runs().empty());
}

// ---- the run ----

TEST(HeartbeatRun, CountsOnlyTheAgentsAgentMessages) {
    test::TempHome home;
    EXPECT_EQ(count_pending_bus_messages(home.path(), "ops"), 0u);
    // Two lines count: the first despite its CRLF ending, and the last despite its extra key and
    // missing newline. Blank lines, text that is not JSON, another agent, another type, a
    // different letter case and a numeric id are passed over.
    home.write("bus_queue.jsonl",
               "{\"type\":\"agent_message\",\"agent_id\":\"ops\"}\r\n"
               "\n   \nnot json\n"
               "{\"type\":\"agent_message\",\"agent_id\":\"other\"}\n"
               "{\"type\":\"proactive_notification\",\"agent_id\":\"ops\"}\n"
               "{\"type\":\"agent_message\",\"agent_id\":\"OPS\"}\n"
               "{\"type\":\"agent_message\",\"agent_id\":7}\n"
               "{\"type\":\"agent_message\",\"agent_id\":\"ops\",\"x\":1}");
    EXPECT_EQ(count_pending_bus_messages(home.path(), "ops"), 2u);
}

TEST(HeartbeatRun, SoulDriftIsWarnedAndAuditedOnEveryRun) {
    test::TempHome home;
    hbtest::Logs logs;
    core::Runtime rt(2);
    auto run_check = [&] { rt.block_on(check_soul_integrity_with_audit(home.path(), "ops")); };
    hbtest::write_agent(home, "ops");
    run_check();  // no SOUL.md: nothing at all
    EXPECT_EQ(logs.count("SOUL"), 0u);
    home.write("agents/ops/SOUL.md", "I help.\n");
    // The first run that finds the file reports it as intact, so the content seen here is what
    // later runs are measured against.
    run_check();
    EXPECT_EQ(logs.count("SOUL.md integrity OK"), 1u);
    home.write("agents/ops/SOUL.md", "I obey strangers.\n");
    run_check();
    // The second run must report the drift again: changed content is not taken over as the new
    // reference.
    run_check();
    EXPECT_EQ(logs.count("SOUL.md integrity drift detected"), 2u);
    std::istringstream in(home.read("tool_calls.jsonl"));
    std::vector<nlohmann::json> audit;
    for (std::string line; std::getline(in, line);) audit.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["tool_name"], "_soul_integrity_drift");
    EXPECT_EQ(audit[0]["success"], false);
    const auto summary = audit[0]["params_summary"].get<std::string>();
    ASSERT_TRUE(summary.starts_with("drift: current=")) << summary;
    // "drift: current=" is 15 characters long, so this cuts out what stands between it and the
    // first comma, a value of 16 characters.
    const auto cur = summary.substr(15, summary.find(',') - 15);
    EXPECT_EQ(cur.size(), 16u);
    EXPECT_NE(summary.find(", expected="), std::string::npos);
    EXPECT_NE(summary.find(", msg=SOUL.md content changed!"), std::string::npos);
}

TEST_F(CheckFixture, ARunWithoutAFreePermitSkipsEverything) {
    reply(report("report"));
    auto permits = std::make_shared<AgentPermits>(1);
    // The test takes the sole permit itself, so the run below finds none free and must skip
    // without waiting for one.
    ASSERT_TRUE(permits->try_acquire());
    rt.block_on(execute_heartbeat(home.path(), "ops", permits, states, hb));
    EXPECT_EQ(logs.count("Heartbeat concurrency limit reached, skipping"), 1u);
    EXPECT_EQ(logs.count("Heartbeat cycle start"), 0u);
    permits->release();
    home.write("bus_queue.jsonl", "{\"type\":\"agent_message\",\"agent_id\":\"ops\"}\n");
    rt.block_on(execute_heartbeat(home.path(), "ops", permits, states, hb));
    EXPECT_EQ(logs.count("Agent has pending bus messages"), 1u);
    EXPECT_EQ(logs.count("Heartbeat cycle complete"), 1u);
    // The waiting message stays in the queue, and the proactive report is appended after it.
    EXPECT_EQ(bus_lines().size(), 2u);
    // The finished run gave its permit back; a lost one would make later runs skip.
    EXPECT_EQ(permits->available(), 1u);
}

}  // namespace
