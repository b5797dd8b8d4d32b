// The Python SDK fallback: the command line, environment and standard input its module gets,
// the exit-code rule, the private system-prompt file, the package search, and the shipped module
// answering from a Messages API fake on 127.0.0.1.
#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "gateway/model/sdk.hpp"
#include "gateway/runner/runner_context.hpp"
#include "fake_http_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>

using namespace vellomar;
namespace model = gateway::model;

namespace {

// Records what the call gave it, then answers as FIXTURE_* say.
constexpr std::string_view FIXTURE_MODULE = R"PY(import json, os, sys
args = sys.argv[1:]
prompt_file = args[args.index("--system-prompt-file") + 1]
st = os.stat(prompt_file)
record = {
    "args": args,
    "stdin": sys.stdin.buffer.read().decode("utf-8"),
    "pythonpath": os.environ.get("PYTHONPATH"),
    "key": os.environ.get("ANTHROPIC_API_KEY"),
    "system_prompt": open(prompt_file).read(),
    "mode": oct(st.st_mode & 0o777),
}
with open(os.environ["FIXTURE_RECORD"], "w") as f:
    json.dump(record, f)
sys.stderr.write(os.environ.get("FIXTURE_STDERR", ""))
sys.stdout.write(os.environ.get("FIXTURE_OUT", ""))
sys.stdout.flush()
if os.environ.get("FIXTURE_SIGNAL"):
    os.kill(os.getpid(), 9)
sys.exit(int(os.environ.get("FIXTURE_EXIT", "0")))
)PY";

// Runs calls against a private home, with a real Python child process behind each one. The child
// inherits this process's environment, which is how the FIXTURE_* settings reach the module, so a
// setting stays in force for later calls in the same test until it is changed or unset.
class Sdk : public ::testing::Test {
protected:
    Sdk() {
        // A value left over from the machine running the tests would count as a find in the
        // package search, and SearchOrder expects an empty answer at first.
        env.unset("PYTHONPATH");
        env.set("FIXTURE_RECORD", (home / "record.json").string());
        // The system-prompt file is written into this folder, so calls need it to exist; ExitRule
        // covers the case where it does not.
        std::filesystem::create_directories(inst);
    }
    // Goes under the parent of `inst`, the first place searched, so the fixture is what runs
    // rather than the shipped module.
    void install_fixture() { home.write("python/vellomar/sdk/chat.py", std::string(FIXTURE_MODULE)); }
    // Model and system prompt are fixed here, and tests compare against these literals. It blocks
    // until the call is over, so the record is complete on return. An empty `api_base` means the
    // call brings no address of its own.
    model::ModelResult call(std::string prompt, std::optional<std::string> key = std::nullopt, std::string api_base = "") {
        model::SdkOptions options;
        options.api_base = std::move(api_base);
        return rt.block_on(model::call_python_sdk_v2(std::move(prompt), "claude-x", "be brief", inst, std::move(key), options));
    }
    // The fixture opens the file for overwriting, so this describes the latest run only. It throws
    // if no run has written a record yet.
    nlohmann::json record() const { return nlohmann::json::parse(home.read("record.json")); }
    // Looks only directly in `inst`, where the calls put their prompt files. Tests use it after
    // both successes and failures, since the file has to go either way.
    bool no_prompt_files() const {
        for (const auto& e : std::filesystem::directory_iterator(inst))
            if (e.path().filename().string().starts_with(".tmp_system_prompt_")) return false;
        return true;
    }

    test::ScopedEnv env;
    // Must stay declared before `inst`, whose initializer reads it: members are initialised in
    // declaration order.
    test::TempHome home;
    // The installation's home one level down, so its parent (place one of the search) is ours.
    std::filesystem::path inst = home / "inst";
    core::Runtime rt{1};
};

TEST_F(Sdk, ContractWithTheModule) {
    install_fixture();
    // The blanks around the answer are there to be trimmed; the expected text has none.
    env.set("FIXTURE_OUT", "  the answer \n");
    env.set("ANTHROPIC_API_KEY", "sk-inherited");
    // The prompt opens like an option and spans two lines. Sent over standard input it cannot be
    // taken for a second --model.
    auto out = call("--model evil\nline two\n");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->text, "the answer");
    auto r = record();
    auto args = r["args"].get<std::vector<std::string>>();
    // Three options with one value each. A prompt passed on the command line would make the count
    // larger.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"--model", "claude-x", "--system-prompt-file"}));
    const std::filesystem::path prompt_file = args[3];
    EXPECT_EQ(prompt_file.parent_path(), inst);
    EXPECT_TRUE(prompt_file.filename().string().starts_with(".tmp_system_prompt_"));
    // The fixed parts take 22 characters, 19 before and 3 after, so the whole name has 58 and
    // leaves 36 for the middle.
    EXPECT_EQ(prompt_file.filename().string().size(), std::string(".tmp_system_prompt_.md").size() + 36);
    EXPECT_EQ(args[4], "--config");
    EXPECT_EQ(args[5], (inst / "config.toml").string());
    EXPECT_EQ(r["stdin"], "--model evil\nline two\n") << "byte for byte";
    EXPECT_EQ(r["pythonpath"], (home / "python").string()) << "the parent's python wins over the shipped copy";
    EXPECT_EQ(r["key"], "sk-inherited") << "no key of the call's own: the inherited one stays";
    EXPECT_EQ(r["system_prompt"], "be brief");
    // The child reads the mode while it runs. It cannot be checked from here, because the file is
    // gone once the call returns.
    EXPECT_EQ(r["mode"], "0o600");
    EXPECT_TRUE(no_prompt_files());

    // The inherited key is still set at this point, so the record proves that the call's own key
    // replaces it for the child.
    ASSERT_TRUE(call("p", "sk-own"));
    EXPECT_EQ(record()["key"], "sk-own");
}

TEST_F(Sdk, ExitRule) {
    install_fixture();
    // Longer than the 200 characters an error quotes, so the cut itself is tested.
    const std::string err(300, 'e');
    // Output is present on purpose: a non-zero exit has to report standard error and ignore what
    // was printed.
    env.set("FIXTURE_OUT", "text that is not returned");
    env.set("FIXTURE_STDERR", err);
    env.set("FIXTURE_EXIT", "1");
    EXPECT_EQ(call("p").error().text, "exit 1: " + err.substr(0, 200));
    // The fixture kills itself before it reaches sys.exit, so FIXTURE_EXIT, still "1", plays no
    // part and the code reads -1.
    env.set("FIXTURE_SIGNAL", "1");
    EXPECT_TRUE(call("p").error().text.starts_with("exit -1: ")) << "ended by a signal";
    env.unset("FIXTURE_SIGNAL");
    env.set("FIXTURE_EXIT", "0");
    // Trimming leaves nothing, which is a failure even with exit 0. Standard error still holds its
    // 300 characters, yet the message is the fixed one: that text is quoted only for a failed
    // exit.
    env.set("FIXTURE_OUT", " \n\t ");
    EXPECT_EQ(call("p").error().text, "Empty response");
    EXPECT_EQ(call("p").error().outcome, model::CallOutcome::EmptyResponse);
    EXPECT_TRUE(no_prompt_files());

    // The folder does not exist, so the prompt file cannot be created. The error is marked local,
    // which keeps it apart from failures that belong to an account.
    auto unwritable = rt.block_on(model::call_python_sdk_v2("p", "m", "s", home / "no-such-home", std::nullopt));
    EXPECT_TRUE(unwritable.error().text.starts_with("Write prompt: ")) << unwritable.error().text;
    EXPECT_TRUE(unwritable.error().local) << "nothing an account did";
}

// Places are filled from the last resort to the first choice, and each new one has to win over
// those already there. Read from the bottom up, the order is the parent's python,
// .vellomar/python, python in the home, PYTHONPATH, then an empty path.
TEST_F(Sdk, SearchOrder) {
    EXPECT_EQ(model::find_python_path(inst), "");
    env.set("PYTHONPATH", "/from/env");
    EXPECT_EQ(model::find_python_path(inst), "/from/env");
    // The file x matters only because writing it creates the vellomar folder, which is what the
    // search looks for.
    home.write("inst/python/vellomar/x", "");
    EXPECT_EQ(model::find_python_path(inst), (inst / "python").string());
    home.write("inst/.vellomar/python/vellomar/x", "");
    EXPECT_EQ(model::find_python_path(inst), (inst / ".vellomar/python").string());
    home.write("python/vellomar", "a file counts too");
    EXPECT_EQ(model::find_python_path(inst), (home / "python").string());
}

TEST_F(Sdk, ShippedModuleAnswersOnAFreshMachine) {
    test::FakeHttpServer api;
    // The tool_use block between the two texts is skipped, and the texts are joined with nothing
    // added: "hello " and "from the API" supply their own space.
    api.respond(200, R"({"content":[{"type":"text","text":"hello "},{"type":"tool_use"},{"type":"text","text":"from the API"}]})");
    // No fixture is installed here and PYTHONPATH is unset, so the search finds no package and the
    // call has to write the shipped module into the home before running it.
    auto out = call("what now?", "sk-test-key", api.base_url());
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->text, "hello from the API");
    EXPECT_EQ(home.read("inst/python/vellomar/sdk/chat.py"), model::sdk_chat_module());
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/messages");
    // A missing header reads as an empty string, so the comparisons below fail with a clear
    // message.
    auto header = [&](const std::string& name) {
        for (const auto& [n, v] : seen[0].headers)
            if (n == name) return v;
        return std::string();
    };
    EXPECT_EQ(header("x-api-key"), "sk-test-key");
    EXPECT_EQ(header("anthropic-version"), "2023-06-01");
    auto body = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "claude-x");
    EXPECT_EQ(body["system"], "be brief");
    EXPECT_EQ(body["messages"], nlohmann::json::parse(R"([{"role":"user","content":"what now?"}])"));
    EXPECT_TRUE(no_prompt_files());

    // A refused request: exit 1 and an explanation that never shows the key, read for its outcome
    // as the Messages API route reads the same answer.
    api.respond(401, R"({"error":{"type":"authentication_error"}})");
    auto refused = call("again", "sk-test-key", api.base_url());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("exit 1: vellomar.sdk.chat: Messages API answered HTTP 401")) << refused.error().text;
    EXPECT_EQ(refused.error().text.find("sk-test-key"), std::string::npos);
    // The status alone does not decide the outcome. The 400 answer is typed as an invalid request,
    // and its message about the credit balance is what makes it Billing.
    const std::pair<std::pair<int, std::string>, model::CallOutcome> typed[] = {
        {{401, R"({"error":{"type":"authentication_error"}})"}, model::CallOutcome::Authentication},
        {{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"}, model::CallOutcome::RateLimit},
        {{529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}, model::CallOutcome::Overloaded},
        {{400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low"}})"},
         model::CallOutcome::Billing},
    };
    for (const auto& [answer, outcome] : typed) {
        api.respond(answer.first, answer.second);
        auto got = call("again", "sk-test-key", api.base_url());
        ASSERT_FALSE(got);
        // Names are compared instead of the enum values so that a failed check prints something
        // readable.
        EXPECT_EQ(agent::debug_name(got.error().outcome), agent::debug_name(outcome)) << got.error().text;
    }
    // The service's own wait travels with a rate limit, for the account's cool-down.
    api.on("/v1/messages", test::FakeResponse{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
                                              "application/json", {{"retry-after", "42"}}});
    auto limited = call("again", "sk-test-key", api.base_url());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().outcome, model::CallOutcome::RateLimit) << limited.error().text;
    // The header counts in seconds and the field in milliseconds, so 42 becomes 42,000. The value
    // has to survive the trip from the Python process back into the error.
    EXPECT_EQ(limited.error().retry_after, std::chrono::milliseconds(42000)) << limited.error().text;
    // Nothing listening: the service could not be reached.
    auto unreachable = call("again", "sk-test-key", "http://127.0.0.1:1");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().outcome, model::CallOutcome::Unreachable) << unreachable.error().text;
}

// The fallback's runs are paid for: booked once through the account walk, as the route "sdk",
// from the usage the Messages API returned, under the agent and the account whose key it ran on
// (the environment's key is the account "env"); an empty answer is booked too, and a call nobody
// books (no agent) leaves no row.
TEST_F(Sdk, ARunIsBookedOnceFromTheUsageTheApiReturned) {
    test::FakeHttpServer api;
    // A fragment, not a whole object: it is spliced in after the content array and the caller adds
    // the closing brace.
    const std::string usage = R"("usage":{"input_tokens":1200,"output_tokens":24,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})";
    api.respond(200, R"({"content":[{"type":"text","text":"booked answer"}],)" + usage + "}");
    home.write("inst/config.toml", "[[accounts]]\nid = \"work\"\napi_key = \"sk-work\"\n");
    // This home gets no config.toml, so the key in the environment is its only account.
    const auto keyed_only = home / "keyed";
    std::filesystem::create_directories(keyed_only);
    env.set("ANTHROPIC_API_KEY", "sk-installation");
    // A process serves one home: the installation with only the environment's key is another.
    gateway::runner::RunnerContext ledger{gateway::runner::RunnerOptions{.rotator_hooks = {{}, test::no_claude()}}};
    gateway::runner::RunnerContext keyed_ledger{gateway::runner::RunnerOptions{.rotator_hooks = {{}, test::no_claude()}}};
    // Each context keeps its records in the store of its own home, so the rows are gathered from
    // both at the end.
    ASSERT_TRUE(ledger.telemetry.init(inst));
    ASSERT_TRUE(keyed_ledger.telemetry.init(keyed_only));
    // Context and folder must belong together: `ledger` goes with `inst`, `keyed_ledger` with
    // `keyed_only`.
    auto ask = [&](gateway::runner::RunnerContext& context, const std::filesystem::path& where, std::string agent) {
        model::SdkOptions options;
        options.api_base = api.base_url();
        const model::Booking booking{.agent_id = std::move(agent), .model = "claude-x"};
        return model::text_of(rt.block_on(model::call_sdk_over_accounts(&context, "p", "claude-x", "be brief", where, booking, options)));
    };
    ASSERT_EQ(ask(ledger, inst, "ops").value_or(""), "booked answer");
    ASSERT_EQ(ask(keyed_ledger, keyed_only, "ops").value_or(""), "booked answer");
    // An empty agent id still sends the request, the third key in the list below, but leaves no
    // record.
    ASSERT_EQ(ask(ledger, inst, "").value_or(""), "booked answer");
    // The text is blank but the usage is not: the tokens were spent, so the failed call is booked
    // like the others.
    api.respond(200, R"({"content":[{"type":"text","text":"  "}],)" + usage + "}");
    auto empty = ask(ledger, inst, "ops");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().outcome, model::CallOutcome::EmptyResponse) << empty.error().text;
    EXPECT_FALSE(empty.error().usage) << "booked by the walk, so nothing above it books it again";
    std::vector<std::string> keys;
    // Requests are kept in arrival order, so the list pairs with the four calls above. The first
    // call used the configured account's key although the environment held one too.
    for (const auto& request : api.requests())
        for (const auto& [name, value] : request.headers)
            if (name == "x-api-key") keys.push_back(value);
    EXPECT_EQ(keys, (std::vector<std::string>{"sk-work", "sk-installation", "sk-work", "sk-work"}));

    auto rows = ledger.telemetry.get()->recent_records(10).value();
    for (auto& row : keyed_ledger.telemetry.get()->recent_records(10).value()) rows.push_back(std::move(row));
    // Four requests, three rows: the call without an agent is the one left out.
    ASSERT_EQ(rows.size(), 3u);
    // A multiset, because "work" is expected twice and the order of the rows is not part of the
    // check.
    std::multiset<std::string> accounts;
    for (const auto& row : rows) {
        EXPECT_EQ(row.agent_id, "ops");
        EXPECT_EQ(row.route, "sdk");
        EXPECT_EQ(row.model, "claude-x");
        EXPECT_EQ(row.input_tokens, 1200u);
        EXPECT_EQ(row.output_tokens, 24u);
        // The API answer carries tokens but no price, so the booked cost is the estimate for 1,200
        // tokens in and 24 out.
        EXPECT_EQ(row.cost_millicents, stores::estimated_cost_millicents({.input_tokens = 1200, .output_tokens = 24}));
        accounts.insert(row.account_id);
    }
    EXPECT_EQ(accounts, (std::multiset<std::string>{"work", "work", "env"}));
}

// A call without an address of its own reaches the Messages API that ANTHROPIC_BASE_URL names,
// as the other model routes do; a value the base-address rule refuses fails the call unsent.
TEST_F(Sdk, TheEnvironmentsMessagesApiAddressIsTheDefault) {
    test::FakeHttpServer api;
    api.respond(200, R"({"content":[{"type":"text","text":"from the local API"}]})");
    // `call` passes an empty address here, which is what lets the variable decide.
    env.set("ANTHROPIC_BASE_URL", api.base_url());
    auto out = call("hello", "sk-test-key");
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->text, "from the local API");
    ASSERT_EQ(api.requests().size(), 1u);

    // Plain http to a host other than loopback is refused, and the error names the variable so the
    // reader knows which setting to correct.
    env.set("ANTHROPIC_BASE_URL", "http://example.com");
    auto refused = call("hello", "sk-test-key");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("ANTHROPIC_BASE_URL")) << refused.error().text;
    // Still the one request from before: the refused call did not fall back to the earlier
    // address.
    EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(Sdk, ShippedModuleRefusesPlainHttpOffLoopbackAndAMissingKey) {
    // The module is started directly below, without a call that would install it first.
    ASSERT_TRUE(model::ensure_sdk_module(inst));
    const auto py = (inst / "python").string();
    auto run = [&](std::vector<std::pair<std::string, std::string>> vars) {
        auto c = core::command_for("python3");
        c.arg("-m").arg("vellomar.sdk.chat").arg("--model").arg("m");
        c.set_env("PYTHONPATH", py);
        // Has to come before the loop, which may set the key again. Otherwise a key from the
        // machine running the tests would reach the keyless run.
        c.remove_env("ANTHROPIC_API_KEY");
        for (auto& [k, v] : vars) c.set_env(k, v);
        c.input("hi");
        // Bounds the test if the module should wait on the network instead of refusing.
        c.time_limit(std::chrono::seconds(30));
        return core::run_process(c);
    };
    // A key is supplied so that the address is the only thing left to refuse.
    auto plain = run({{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", "http://example.com"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status.code, 1);
    EXPECT_NE(plain->stderr_text.find("loopback"), std::string::npos) << plain->stderr_text;
    // The loopback address passes the address rule, so the missing key is what ends this run.
    auto keyless = run({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(keyless);
    EXPECT_EQ(keyless->status.code, 1);
    EXPECT_NE(keyless->stderr_text.find("no API key"), std::string::npos) << keyless->stderr_text;
}

}  // namespace
