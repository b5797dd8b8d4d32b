// One streamed `claude` turn against the fake: the exact command line and environment, reading
// the stream, time limits, and failing over from account to account by failure class.
#include "agent/streaming_call.hpp"
#include "core/time.hpp"
#include "claude_fake.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/runs_at_once.hpp"


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace vellomar;
using namespace std::chrono_literals;
using agent::Account;
using agent::AccountRotator;
using agent::AuthMethod;

namespace {

// The closing record of a run that succeeded. The newline belongs to the line, so records can be
// joined with + into one stream; is_error is written out as false, and the token counts are zero
// unless a test cares about usage.
std::string result_line(std::string_view result, int in = 0, int out = 0) {
    return nlohmann::json({{"type", "result"}, {"is_error", false}, {"result", result},
                           {"usage", {{"input_tokens", in}, {"output_tokens", out}}}})
               .dump() +
           "\n";
}
// A closing record that carries neither result nor usage, so a run ending in it has only the error
// text to be classified by. The process may still exit 0: is_error alone has to make the run fail.
std::string error_line(std::string_view error) {
    return nlohmann::json({{"type", "result"}, {"is_error", true}, {"error", error}}).dump() + "\n";
}
// The innermost braces build one block and the pair around them the content array, because the
// stream carries a message's content as a list of blocks even when there is just one.
std::string text_line(std::string_view text) {
    return nlohmann::json({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}).dump() + "\n";
}
// Unlike its neighbours this adds no newline: the event goes straight to the JSON parser in
// ToolStatusLines and never through a process's output.
std::string tool_line(std::string_view name, nlohmann::json input) {
    return nlohmann::json(
               {{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", name}, {"input", input}}}}}}})
        .dump();
}

// Every test here runs the fake program as a real child process. A test first writes what an
// account is to print, then makes the call, then reads back what the child was given from the log.
// The answers are kept per credential, so which reply comes back shows which account was used.
class Streaming : public ::testing::Test {
protected:
    Streaming() {
        options.locate_claude = test::fake_claude();
        // The sink appends to the fixture's own string and nothing empties it between calls, so a
        // test that makes several calls must clear status before it looks for a line of the latest
        // one.
        options.status = [this](std::string_view s) { status += s; };
        env.set("FAKE_CLAUDE_ACCOUNTS", (home / "accounts").string());
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
    }
    // What the account with this API key answers.
    void answer(const std::string& api_key, const std::string& stream, int exit_code = 0) {
        // The credential is the directory name, which ties an answer to an account without the
        // fake knowing account ids; an OAuth token works here as well as an API key. Writing again
        // for the same credential replaces the earlier answer, which the case loops rely on.
        home.write("accounts/" + api_key + "/fake-stream.jsonl", stream);
        home.write("accounts/" + api_key + "/fake-exit", std::to_string(exit_code));
    }
    // One attempt with no rotator around it, so the failure comes back as the call itself words
    // it, without the "All accounts exhausted" prefix and without a second account hiding it. The
    // empty first argument means that no system prompt file is involved.
    std::expected<agent::RunSuccess, agent::RunFailure> run_once(const std::string& stream, int exit_code = 0) {
        answer("sk-one", stream, exit_code);
        agent::AccountEnv account;
        account.account_id = "one";
        account.env = {{"ANTHROPIC_API_KEY", "sk-one"}};
        core::Runtime runtime(1);
        return runtime.block_on(agent::call_claude_streaming("", "hi", "m", caps, account, options));
    }
    // One JSON object per line, oldest first. The log grows for the whole test, so a count covers
    // all earlier calls too, and an unchanged count is the proof that a call started no process.
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(home.read("claude.log"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    test::ScopedEnv env;
    test::TempHome home;
    agent::StreamingOptions options;
    core::CapabilitiesConfig caps;
    std::string status;
};

// The terminal chat's turns over what the real program printed (tests/data/claude/errors/): an
// API error is an error with its outcome, never words of the agent.
TEST_F(Streaming, RecordedFailuresAreErrorsWithTheirOutcome) {
    const auto dir = test::source_dir() / "tests/data/claude/errors";
    auto file = [&](const std::string& name) {
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function
        // without a value and so do not compile in a lambda that returns a string. A recording
        // that cannot be opened is still reported by name.
        std::ifstream in(dir / name, std::ios::binary);
        EXPECT_TRUE(in) << name;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<std::string> shown;
    // Collects whatever the call hands on as words of the agent. It is declared outside the loop,
    // so the one check after it covers all four recordings.
    options.text = [&](std::string_view text) { shown.emplace_back(text); };
    struct Case {
        std::string name;
        agent::CallOutcome outcome;
    };
    for (const auto& c : {Case{"no_credential", agent::CallOutcome::Authentication}, Case{"status_429", agent::CallOutcome::RateLimit},
                          Case{"max_turns", agent::CallOutcome::MaxTurns}, Case{"root_refused", agent::CallOutcome::RefusedAsRoot}}) {
        SCOPED_TRACE(c.name);
        std::string stream;
        std::istringstream err(file(c.name + ".stderr"));
        // Each recorded line of standard error becomes a "#stderr " directive placed before the
        // recorded output. getline drops the line end, so it is put back here; without it the
        // directives would run together into one line.
        for (std::string line; std::getline(err, line);) stream += "#stderr " + line + "\n";
        stream += file(c.name + ".jsonl");
        auto run = run_once(stream, std::stoi(file(c.name + ".exit")));
        // The streamed part of a GoogleTest assertion is evaluated only when the assertion fails,
        // so run->answer is read only when there is an answer. The run.error() messages after
        // ASSERT_TRUE, and shown.front() below, depend on the same rule.
        ASSERT_FALSE(run) << run->answer;
        EXPECT_EQ(agent::debug_name(run.error().outcome), agent::debug_name(c.outcome)) << run.error().text;
    }
    EXPECT_TRUE(shown.empty()) << shown.front();
    // A failure that is not the account's doing ends the turn without blaming any account.
    auto rotator = std::make_shared<AccountRotator>(agent::RotationStrategy::Priority, 120, agent::RotatorHooks{{}, test::no_claude()});
    Account one;
    one.id = "one";
    one.auth_method = AuthMethod::ApiKey;
    one.api_key = "sk-one";
    one.monthly_budget_cents = 100;
    // Copied once the first account is filled in, so the two differ in id and key alone and
    // nothing but the failure class can decide whether the second one is tried.
    Account two = one;
    two.id = "two";
    two.api_key = "sk-two";
    rotator->replace_accounts({one, two});
    answer("sk-one", "#stderr --dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n", 1);
    // The second account would answer at once, so a wrong failover shows up as a successful reply
    // as well as in the number of runs.
    answer("sk-two", result_line("never asked"));
    auto reply = agent::call_with_streaming("", "hi", "m", *rotator, caps, options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, agent::CallOutcome::RefusedAsRoot);
    EXPECT_EQ(runs().size(), 5u) << "the four turns above and one attempt here";
}

}  // namespace

TEST_F(Streaming, ExactArgumentsAndEnvironment) {
    // Both variables are put into the parent's environment so that their absence from the child
    // further down means they were taken out, not that they were never there.
    env.set("CLAUDECODE", "1");
    env.set("ANTHROPIC_API_KEY", "sk-inherited");
    caps.denied_tools = {"WebFetch"};
    caps.browser_via_bash = true;
    agent::AccountEnv account;
    account.account_id = "sub";
    account.auth_method = AuthMethod::OAuth;
    // The empty value stands for removal: the child must not see ANTHROPIC_API_KEY at all, neither
    // the inherited key nor an empty one, beside the OAuth token.
    account.env = {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "tok"}};
    // 200,008 characters, more than the 128 KiB that Linux accepts as a single argument, so the
    // prompt can arrive whole only through a file. The distinct ending would reveal a cut tail.
    const std::string prompt = std::string(200'000, 'p') + " the end";
    core::Runtime runtime(1);
    auto run = runtime.block_on(agent::call_claude_streaming(prompt, "--help me", "claude-x", caps, account, options));
    ASSERT_TRUE(run) << run.error().text;
    // No answer was written for this token, so this is what the fake says by default.
    EXPECT_EQ(run->answer, "ok");

    const auto log = runs();
    ASSERT_EQ(log.size(), 1u);
    const auto argv = log[0]["argv"].get<std::vector<std::string>>();
    // Guards the index on the next line. Sixteen entries put the prompt file's path last, at index
    // 15. That path is not known beforehand, so it is taken from the command line itself and then
    // checked through the file's mode, text and removal.
    ASSERT_GE(argv.size(), 16u);
    const std::string prompt_path = argv[15];
    EXPECT_EQ(argv, (std::vector<std::string>{test::fake_claude_path(), "--no-session-persistence", "-p", "--model", "claude-x",
                                              "--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--max-turns",
                                              "50", "--disallowedTools", "WebFetch", "--system-prompt-file", prompt_path}));
    // The line typed is the program's input, never an argument (nor an option).
    EXPECT_EQ(log[0]["stdin"], "--help me");
    // Mode and text come from the child's own log entry, since they can be read only while the run
    // lasts: by the time the call has returned the file is gone.
    EXPECT_EQ(log[0]["prompt_file"]["mode"], "600");
    EXPECT_EQ(log[0]["prompt_file"]["text"], prompt);
    EXPECT_FALSE(std::filesystem::exists(prompt_path));
    const auto& child_env = log[0]["env"];
    EXPECT_FALSE(child_env.contains("CLAUDECODE"));
    EXPECT_FALSE(child_env.contains("ANTHROPIC_API_KEY"));
    EXPECT_EQ(child_env["CLAUDE_CODE_OAUTH_TOKEN"], "tok");
    EXPECT_EQ(child_env["VELLOMAR_BROWSER_VIA_BASH"], "1");

    // No system prompt, no tools forbidden, no browser switch: none of their options or variables.
    caps = {};
    caps.computer_use = true;
    ASSERT_TRUE(runtime.block_on(agent::call_claude_streaming("", "hello", "m", caps, account, options)));
    const auto second = runs().at(1);
    EXPECT_EQ(second["stdin"], "hello");
    // The sixteen entries of the first run less two options with their values, --disallowedTools
    // WebFetch and --system-prompt-file with its path, leave twelve.
    EXPECT_EQ(second["argv"].size(), 12u);
    EXPECT_FALSE(second["env"].contains("VELLOMAR_BROWSER_VIA_BASH"));
}

// Fixes which part of the output decides the result. A result's is_error beats both earlier text
// and exit status 0; a failing exit status beats an answer already given; non-empty result text
// beats assistant text, and an empty result falls back to the last text block. What is left is
// trimmed, and if nothing remains the run is an error.
TEST_F(Streaming, ReadingTheStream) {
    struct Case {
        std::string name, stream;
        int exit_code;
        std::string want;  // answer, or "!" and the error
        std::optional<core::TokenUsage> usage;
    };
    // In the second case the two middle counts of the expected usage are zero because result_line
    // reports input and output tokens only. Cases that leave usage out hold nullopt, and the loop
    // then skips that comparison.
    const std::vector<Case> cases = {
        {"last text block wins over an empty result", text_line("first") + "not json\n" + text_line("second") + result_line(""), 0,
         "second"},
        {"result text and its usage", text_line("draft") + result_line("final", 1'000'000, 1'000'000), 0, "final",
         core::TokenUsage{1'000'000, 0, 0, 1'000'000}},
        {"is_error without error text", "{\"type\":\"result\",\"is_error\":true}\n", 0, "!claude CLI stream error: Unknown stream-json error"},
        {"is_error beats exit 0 and earlier text", text_line("partial") + error_line("Overloaded"), 0, "!claude CLI stream error: Overloaded"},
        {"an answer and a failing exit status", text_line("answer") + "\n", 1, "!claude CLI exit 1 (stream tail: \"answer\")"},
        {"failing exit status, no text", "{\"type\":\"system\"}\n", 2, "!claude CLI exit 2"},
        {"white space only", result_line("  \n "), 0, "!Empty response from claude CLI"},
        {"nothing at all", "", 0, "!Empty response from claude CLI"},
        {"answer trimmed", result_line("  spaced out \n"), 0, "spaced out"},
    };
    for (const auto& c : cases) {
        auto run = run_once(c.stream, c.exit_code);
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(run) << c.name;
            // The words every print route gives, followed where they have them by the stream's
            // diagnostics.
            EXPECT_TRUE(run.error().text.starts_with(c.want.substr(1))) << c.name << ": " << run.error().text;
            EXPECT_FALSE(run.error().local) << c.name;
        } else {
            ASSERT_TRUE(run) << c.name << ": " << run.error().text;
            EXPECT_EQ(run->answer, c.want) << c.name;
            if (c.usage) EXPECT_EQ(run->usage, c.usage) << c.name;
        }
    }
}

// Two limits are at work: the hard timeout on the run, and the shorter wait for the process to
// exit once its output has ended. In both situations text already received is returned as the
// answer, and only a silent run turns into an error.
TEST_F(Streaming, TimeLimits) {
    // Long enough for a sanitized fake to start and print its first line on a loaded machine.
    options.hard_timeout = 5s;
    // Far below the fake's 30 seconds of sleep, so the last two cases end through this limit. The
    // error prints it in seconds, which is why 300 ms appears as 0.3s.
    options.exit_wait_after_output = 300ms;
    struct Case {
        std::string name, stream, want;
    };
    for (const auto& c : {
             Case{"silence", "#sleep 30\n", "!claude CLI hard timeout (5s, no output)"},
             Case{"text, then endless work: the partial answer", text_line("partial") + "#sleep 30\n", "partial"},
             Case{"closes its output and lives on, having answered", result_line("done") + "#close\n#sleep 30\n", "done"},
             Case{"closes its output and lives on, silent", "#close\n#sleep 30\n",
                  "!wait error: claude CLI did not exit within 0.3s after its output ended"},
         }) {
        const auto start = std::chrono::steady_clock::now();
        auto run = run_once(c.stream);
        // The bound lies between the 5 s limit and the 30 s the fake would sleep, so passing it
        // means the child was not waited out, with room left for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 25s) << c.name;
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(run) << c.name;
            EXPECT_EQ(run.error().text, c.want.substr(1)) << c.name;
        } else {
            ASSERT_TRUE(run) << c.name << ": " << run.error().text;
            EXPECT_EQ(run->answer, c.want) << c.name;
        }
    }
}

// Account A has priority 1 and fails, B has priority 2 and answers. The class of A's failure
// decides the mark it keeps: a rate limit makes it unavailable but healthy, billing makes it
// unavailable and unhealthy, any other failure listed here leaves it as it was. Billing wins when
// a text matches both classes.
TEST_F(Streaming, FailsOverAcrossAccountsByFailureClass) {
    struct Case {
        std::string name, stream;
        int exit_code;
        bool available_after, healthy_after;
    };
    for (const auto& c : {
             Case{"rate limit", error_line("Rate limit reached for requests"), 0, false, true},
             Case{"billing, even naming a rate limit too", error_line("Payment required; rate limit"), 0, false, false},
             Case{"insufficient quota", error_line("insufficient_quota"), 1, false, false},
             Case{"other failure", "", 1, true, true},
         }) {
        answer("sk-A", c.stream, c.exit_code);
        answer("sk-B", result_line("from B", 1'000'000, 0));
        // A new rotator for each case, since cooldown, health, request counts and spending live in
        // it. With a shared one, A would still be resting from the first case and never be tried
        // in the second.
        AccountRotator rotator(agent::RotationStrategy::Priority, 120);
        rotator.replace_accounts({test::key_account("A", 1), test::key_account("B", 2)});
        status.clear();
        auto reply = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
        EXPECT_EQ(*reply, "from B") << c.name;
        EXPECT_NE(status.find("\033[33m[retry]\033[0m Trying account 'B' (API Key)…\n"), std::string::npos) << c.name;
        const auto s = rotator.status();
        EXPECT_EQ(s[0].is_available, c.available_after) << c.name;
        EXPECT_EQ(s[0].is_healthy, c.healthy_after) << c.name;
        // The failed attempt is not counted as a request; only the account that answered gets a
        // count and a charge.
        EXPECT_EQ(s[0].total_requests, 0u) << c.name;
        EXPECT_EQ(s[1].total_requests, 1u) << c.name;
        // A million input tokens, priced as the ledger prices them: above the price step.
        EXPECT_EQ(s[1].spent_this_month, 600u) << c.name;
    }
    // An overloaded service is nobody's account: the turn ends at once, as any other account
    // would meet the same service, and nothing cools down.
    answer("sk-A", error_line("Overloaded"));
    AccountRotator rotator(agent::RotationStrategy::Priority, 120);
    rotator.replace_accounts({test::key_account("A", 1), test::key_account("B", 2)});
    auto reply = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().outcome, agent::CallOutcome::Overloaded);
    EXPECT_TRUE(rotator.status()[0].is_available);
    EXPECT_TRUE(rotator.status()[0].is_healthy);
    // B's successful answer from the loop above is still in place, so moving on to it would have
    // produced a reply and a count of one.
    EXPECT_EQ(rotator.status()[1].total_requests, 0u);
}

// An answer costs its account what it costs on every other route: the run's own cost, else the
// ledger's estimate from its whole usage (cache reads too); an OAuth login is charged nothing.
TEST_F(Streaming, AnAnswerIsChargedAsEveryRouteChargesIt) {
    // Carries a cost and a small usage together, so the charge shows which of the two was taken.
    // The cost is in dollars and the account's spending in cents: 0.153228 is 15.3228 cents, and
    // 15 is charged.
    auto with_cost = [](double usd) {
        return nlohmann::json({{"type", "result"}, {"is_error", false}, {"result", "paid"}, {"total_cost_usd", usd},
                               {"usage", {{"input_tokens", 10}, {"output_tokens", 10}}}})
                   .dump() +
               "\n";
    };
    const std::string cached = nlohmann::json({{"type", "result"}, {"is_error", false}, {"result", "paid"},
                                               {"usage", {{"input_tokens", 100'000}, {"cache_read_input_tokens", 50'000}, {"output_tokens", 10'000}}}})
                                   .dump() +
                               "\n";
    // Its run reports a cost of half a dollar, so the expected zero comes from the kind of login
    // and not from a missing price.
    Account oauth;
    oauth.id = "O";
    oauth.auth_method = AuthMethod::OAuth;
    oauth.oauth_token = "tok-O";
    oauth.monthly_budget_cents = 5000;
    struct Case {
        std::string name;
        Account account;
        std::string credential, stream;
        std::uint64_t spent;
    };
    for (const auto& c : {Case{"the run's own cost", test::key_account("A", 1), "sk-A", with_cost(0.153228), 15},
                          Case{"the estimate, cache reads included", test::key_account("A", 1), "sk-A", cached, 47},
                          Case{"an OAuth login", oauth, "tok-O", with_cost(0.5), 0}}) {
        answer(c.credential, c.stream);
        // Spending starts from zero with each rotator, so the expected figure is the charge for
        // this one answer.
        AccountRotator rotator(agent::RotationStrategy::Priority, 120);
        rotator.replace_accounts({c.account});
        auto reply = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
        EXPECT_EQ(rotator.status()[0].spent_this_month, c.spent) << c.name;
    }
}

// An account cooling down after a 429 is no missing account: the terminal chat says which one is
// back when, and starts no run meanwhile.
TEST_F(Streaming, ACoolingAccountIsNamedWithTheTimeItIsTriedAgain) {
    // Time stands still until advance is called, so the cooldown can be compared to the second and
    // passed without sleeping.
    test::ManualClock clock;
    const auto t0 = clock.now();
    // Built with the same function and the same reference time as the message is expected to use,
    // so the comparison holds in whatever time zone the test runs.
    const auto back = core::local_time_text(t0 + std::chrono::seconds(120), t0);
    answer("sk-A", error_line("429 Too Many Requests"));
    AccountRotator rotator(agent::RotationStrategy::Priority, 120, agent::RotatorHooks{clock.fn(), test::no_claude()});
    rotator.replace_accounts({test::key_account("A", 1)});
    auto first = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text,
              "All accounts exhausted. Last error: claude CLI stream error: 429 Too Many Requests (account 'A' is rate-limited, tried again at " + back + ")");
    // The clock has not moved, so the account is still resting. The text now names only the
    // cooldown, with no CLI error before it, because no process was started; the outcome is a rate
    // limit all the same.
    auto second = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "All accounts exhausted. Last error: account 'A' is rate-limited, tried again at " + back);
    EXPECT_EQ(second.error().outcome, agent::CallOutcome::RateLimit);
    EXPECT_EQ(runs().size(), 1u);
    // One second past the 120 s of rest, so the account is due again without touching the exact
    // boundary.
    clock.advance(std::chrono::seconds(121));
    answer("sk-A", result_line("back"));
    EXPECT_EQ(agent::call_with_streaming("", "hi", "m", rotator, caps, options).value_or("?"), "back");
}

// The program's report of a 429 it would wait out ends the run: the terminal chat tells it as a
// rate limit with the service's wait, rests the account that long (not the configured 120 s) and
// moves to the next account at once.
TEST_F(Streaming, ARateLimitIsToldWithTheServicesWaitAndTheNextAccountAnswers) {
    test::ManualClock clock;
    const auto t0 = clock.now();
    const std::string retry =
        R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":2,"retry_delay_ms":30000,"error_status":429,"error":"rate_limit"})"
        "\n";
    // If the retry notice were merely skipped, the result after it would be read and A would
    // answer "never read". Getting B's text shows that the run was ended at the notice.
    answer("sk-A", retry + result_line("never read"));
    answer("sk-B", result_line("from B"));
    AccountRotator rotator(agent::RotationStrategy::Priority, 120, agent::RotatorHooks{clock.fn(), test::no_claude()});
    rotator.replace_accounts({test::key_account("A", 1), test::key_account("B", 2)});
    auto reply = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, "from B");
    for (const auto& s : rotator.status())
        if (s.id == "A") {
            EXPECT_EQ(s.state, "rate_limited");
            // 30,000 ms from the notice give 30 seconds after the clock's start; the configured
            // rest would have given 120.
            EXPECT_EQ(s.state_until, clock.at(std::chrono::seconds(30)));
        }

    // Cooldowns belong to a rotator, so A is free again in this new one and is really run. With no
    // second account to turn to, the failure itself reaches the caller, wait included.
    AccountRotator alone(agent::RotationStrategy::Priority, 120, agent::RotatorHooks{clock.fn(), test::no_claude()});
    alone.replace_accounts({test::key_account("A", 1)});
    auto refused = agent::call_with_streaming("", "hi", "m", alone, caps, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outcome, agent::CallOutcome::RateLimit);
    EXPECT_EQ(refused.error().retry_after, std::chrono::milliseconds(30000));
    EXPECT_EQ(refused.error().text,
              "All accounts exhausted. Last error: claude CLI stream error: API Error: Request rejected (429), the service takes it again in 30s "
              "(account 'A' is rate-limited, tried again at " + core::local_time_text(t0 + std::chrono::seconds(30), t0) + ")");
}

// Walks through the ways a turn can end with no account left: each one failed, none configured,
// the prompt file not writable, the program not found. All share one prefix and differ in the last
// error; the run count stays at two through the first three.
TEST_F(Streaming, WhenEveryAccountFails) {
    answer("sk-A", error_line("429 Too Many Requests"));
    answer("sk-B", error_line("Your credit balance is too low"));
    AccountRotator rotator(agent::RotationStrategy::Priority, 120);
    rotator.replace_accounts({test::key_account("A", 1), test::key_account("B", 2)});
    auto reply = agent::call_with_streaming("", "hi", "m", rotator, caps, options);
    ASSERT_FALSE(reply);
    // The error is that of the last account tried. B failed on billing, so nothing is said of A,
    // although A is cooling down and would be back sooner.
    EXPECT_EQ(reply.error().text, "All accounts exhausted. Last error: claude CLI stream error: Your credit balance is too low");
    EXPECT_EQ(runs().size(), 2u);

    AccountRotator empty(agent::RotationStrategy::Priority, 120);
    reply = agent::call_with_streaming("", "hi", "m", empty, caps, options);
    EXPECT_EQ(reply.error().text, "All accounts exhausted. Last error: No accounts available. Run `vellomar onboard` or set ANTHROPIC_API_KEY");
    EXPECT_EQ(runs().size(), 2u);

    // A prompt that cannot be written down is no account's fault: nothing is run or reported.
    AccountRotator one(agent::RotationStrategy::Priority, 120);
    one.replace_accounts({test::key_account("C", 1)});
    // A missing directory makes writing the system prompt file fail, which happens before a
    // process is started. The call has to pass a non-empty prompt, because an empty one needs no
    // file.
    options.temp_dir = home / "no-such-dir";
    reply = agent::call_with_streaming("prompt", "hi", "m", one, caps, options);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text.starts_with("All accounts exhausted. Last error: claude CLI spawn error: system prompt file: ")) << reply.error().text;
    EXPECT_EQ(runs().size(), 2u);
    options.temp_dir.clear();
    // The same account answers three times in a row, so the failure to write the prompt left
    // neither a cooldown nor a bad mark on it.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(agent::call_with_streaming("prompt", "hi", "m", one, caps, options));

    options.locate_claude = test::no_claude();
    reply = agent::call_with_streaming("", "hi", "m", one, caps, options);
    EXPECT_EQ(reply.error().text, fmt::format("All accounts exhausted. Last error: {}", agent::CLAUDE_NOT_FOUND));
    EXPECT_NE(reply.error().text.find("`make install` or `make run`"), std::string::npos) << reply.error().text;
}

TEST(StreamEvents, ToolStatusLines) {
    std::string status;
    agent::StatusSink sink = [&](std::string_view s) { status += s; };
    // The view carries state from one event to the next, which is how a status line equal to the
    // last one shown is left out. It must therefore outlive the individual feeds.
    agent::StreamView view;
    std::vector<std::string> said;
    auto feed = [&](const std::string& line) {
        agent::show_stream_event(nlohmann::json::parse(line), view, sink, [&](std::string_view text) { said.emplace_back(text); });
    };
    feed(tool_line("Bash", nlohmann::json::object()));
    feed(tool_line("Bash", nlohmann::json::object()));
    // Two equal events give one line. Carriage return and ESC[K go back to the line's start and
    // erase it, so each status replaces the previous one on the terminal instead of scrolling.
    EXPECT_EQ(status, "\r\033[K  \033[2mRunning command…\033[0m");
    status.clear();
    feed(tool_line("Bash", {{"command", "ls"}}));
    feed(tool_line("Bash", {{"command", "pwd"}}));
    // An unknown tool gets the general wording. Its description is a number and not text, so it is
    // passed over and the pattern is shown instead.
    feed(tool_line("mystery", {{"description", 7}, {"pattern", "*.md"}}));
    EXPECT_EQ(status, "\r\033[K  \033[2mRunning command: ls\033[0m\r\033[K  \033[2mRunning command: pwd\033[0m"
                      "\r\033[K  \033[2mUsing tool: *.md\033[0m");
    status.clear();
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8. The detail is cut to 60 characters,
    // that is 180 bytes; a cut at 60 bytes would keep only 20 of them.
    for (int i = 0; i < 100; ++i) chinese += "讀";
    feed(tool_line("Read", {{"file_path", chinese}}));
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "讀";
    EXPECT_EQ(status, "\r\033[K  \033[2mReading: " + sixty + "\033[0m");
    EXPECT_TRUE(said.empty());
    // The words of an answer are passed on; an API error worded as an assistant message is not.
    feed(text_line("hello"));
    feed(R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"API Error: 429"}]}})");
    EXPECT_EQ(said, std::vector<std::string>{"hello"});
}

TEST(StreamEvents, ClassifiersAndUsage) {
    struct Case {
        std::string text;
        bool billing, rate;
    };
    // The two classifiers ignore case and are independent of each other, so one text can be both
    // billing and rate limit. Choosing between them is left to the failover, which puts billing
    // first.
    for (const auto& c : {Case{"HTTP 429", false, true}, Case{"PAYMENT required", true, false},
                          Case{"insufficient_quota and rate limit", true, true}, Case{"claude CLI exit 1", false, false},
                          Case{"Usage Limit reached", false, true}, Case{"server at capacity limit", false, true}}) {
        EXPECT_EQ(agent::is_billing_error(c.text), c.billing) << c.text;
        EXPECT_EQ(agent::is_rate_limit_error(c.text), c.rate) << c.text;
    }

    // Until the result counts the run, the first message's usage stands for it; a negative count
    // is none.
    agent::StreamReader reader;
    reader.feed(R"({"type":"assistant","message":{"usage":{"input_tokens":5,"output_tokens":-1}}})");
    reader.feed(R"({"type":"assistant","message":{"usage":{"input_tokens":9}}})");
    ASSERT_TRUE(reader.usage());
    EXPECT_EQ(reader.usage()->input_tokens, 5u);
    EXPECT_EQ(reader.usage()->output_tokens, 0u);
}

// A turn's child holds no blocking-pool thread: more runs than the pool has threads run at once
// on one event loop, and the stop ends every one of them as stopped, which blames no account.
TEST_F(Streaming, MoreTurnsAtOnceThanThePoolHasThreads) {
    // Four more than the pool could serve if every run kept one of its threads for as long as its
    // child lives; the surplus runs could then not start while the others sleep.
    const int count = static_cast<int>(core::blocking_pool().max_threads()) + 4;
    // The sleep comes before the result, so no run can finish by itself in the time of a test, and
    // each one has to end through the stop.
    answer("sk-A", "#sleep 600\n" + result_line("late"));
    agent::AccountEnv account;
    account.account_id = "A";
    account.env = {{"ANTHROPIC_API_KEY", "sk-A"}};
    std::stop_source stop;
    options.stop = stop.get_token();
    core::Runtime runtime(1);
    const auto ended = test::run_all_then_stop<std::expected<agent::RunSuccess, agent::RunFailure>>(runtime, home, count, stop, [&](int i) {
        return agent::call_claude_streaming("", fmt::format("turn {}", i), "m", caps, account, options);
    });
    for (const auto& r : ended) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "claude CLI run stopped");
        EXPECT_FALSE(agent::blames_account(r.error().outcome));
    }
}
