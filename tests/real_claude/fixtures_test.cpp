// What the real `claude` prints, kept in tests/data/claude/, and the fake `claude` held to it.
// Each case runs the real program against the streaming fake and compares its stream with the
// recording: the same events, members and kinds, and the same values where Vellomar reads them
// (error codes, statuses, subtypes, texts). VELLOMAR_RECORD_CLAUDE_FIXTURES=1 writes the
// recordings afresh instead (after a version change of the pinned program, say).
#include "real_claude/real_claude.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

namespace vellomar::test::real {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool recording() {
    const char* v = std::getenv("VELLOMAR_RECORD_CLAUDE_FIXTURES");
    return v != nullptr && std::string_view(v) == "1";
}

// The recorded stream: "#exit N" first, then one normalised event a line.
struct Recording {
    int exit_code = -1;
    std::vector<json> events;
};

Recording load(const std::string& name) {
    Recording r;
    const auto text = read_text(fixtures_dir() / (name + ".jsonl"));
    EXPECT_FALSE(text.empty()) << "no recording " << name << " in " << fixtures_dir();
    if (text.starts_with("#exit ")) r.exit_code = std::atoi(text.c_str() + 6);
    r.events = stream_events(text);
    return r;
}

void save(const std::string& name, int exit_code, const std::vector<json>& events) {
    std::ofstream out(fixtures_dir() / (name + ".jsonl"), std::ios::binary | std::ios::trunc);
    out << "#exit " << exit_code << "\n";
    for (const auto& e : events) out << e.dump() << "\n";
}

// The values Vellomar reads from an event, which must stay what they were.
json read_values(const json& e) {
    json out = json::object();
    for (const char* key : {"type", "subtype", "is_error", "api_error_status", "terminal_reason", "errors", "result", "error",
                            "is_api_error_message", "num_turns"})
        if (e.contains(key)) out[key] = e[key];
    if (e.value("type", "") == "assistant" && e.contains("message") && e["message"].is_object() && e["message"].contains("content")) {
        json texts = json::array();
        for (const auto& block : e["message"]["content"])
            if (block.value("type", "") == "text") texts.push_back(block.value("text", ""));
        out["texts"] = texts;
    }
    return out;
}

struct StreamCase {
    std::string name;
    std::string marker;
    StreamScript script;
    std::vector<std::string> flags;
    bool mcp = false;
};

class RealClaudeFixtures : public ::testing::Test {
protected:

    ProgramRun claude(const StreamCase& c) {
        std::vector<std::string> argv = {real_claude().string(), "-p", "--output-format", "stream-json", "--verbose"};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        if (c.mcp) {
            const json config = {{"mcpServers",
                                  {{"vellomar",
                                    {{"command", vellomar_bin().string()},
                                     {"args", {"mcp-server"}},
                                     {"env", {{"VELLOMAR_HOME", home_.path().string()}, {"VELLOMAR_AGENT_ID", "nimo"}, {"VELLOMAR_LOG", "off"}}}}}}}};
            home_.write("mcp.json", config.dump());
            for (const auto& a : {std::string("--mcp-config"), (home_.path() / "mcp.json").string(), std::string("--strict-mcp-config")})
                argv.push_back(a);
        }
        argv.push_back("--");
        argv.push_back(c.marker + " go");
        return run_program(argv, claude_env(home_.path()), {}, home_.path());
    }

    std::vector<std::pair<std::string, std::string>> paths() const { return {{home_.path().string(), "/HOME"}}; }

    TempHome home_;
};

TEST_F(RealClaudeFixtures, EachRecordedStreamIsWhatTheProgramPrints) {
    // The MCP case's server reads this home.
    onboard(home_.path());
    const auto note = home_.path() / "notes.txt";
    std::vector<StreamCase> cases = {
        {"plain_turn", "[fixture-plain]", StreamScript::say("Hello from the recorded turn."), {}},
        {"tool_turn", "[fixture-tool]",
         StreamScript::call("Write", {{"file_path", note.string()}, {"content", "noted\n"}}, "Wrote it: {result}"),
         {"--allowedTools", "Write"}},
        // The answer does not quote the tool: what the tool says is Vellomar's, not the program's.
        {"mcp_call", "[fixture-mcp]", StreamScript::call("mcp__vellomar__list_agents", json::object(), "Listed the team."),
         {"--allowedTools", "mcp__vellomar__list_agents"}, true},
        {"api_error_429", "[fixture-429]", StreamScript::fail(429), {}},
        {"api_error_529", "[fixture-529]", StreamScript::fail(529), {}},
        {"api_error_401", "[fixture-401]", StreamScript::fail(401), {}},
        {"api_error_400", "[fixture-400]", StreamScript::fail(400), {}},
        {"max_turns", "[fixture-max-turns]", StreamScript::loop_tool("ToolSearch", {{"query", "select:Read"}, {"max_results", 1}}),
         {"--max-turns", "2"}},
    };
    for (const auto& c : cases) model_fake().when(c.marker, c.script);
    // The cases run at once, as one program each.
    std::vector<std::future<ProgramRun>> runs;
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&] { return claude(c); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto run = runs[i].get();
        auto events = stream_events(run.out);
        for (auto& e : events) normalise(e, paths());
        if (recording()) {
            save(c.name, run.exit_code, events);
            continue;
        }
        const auto recorded = load(c.name);
        EXPECT_EQ(run.exit_code, recorded.exit_code) << run.err;
        EXPECT_TRUE(same_stream_shape(events, recorded.events));
        ASSERT_EQ(events.size(), recorded.events.size());
        for (std::size_t e = 0; e < events.size(); ++e) EXPECT_EQ(read_values(events[e]), read_values(recorded.events[e]));
    }
}

// `claude auth status --json` for each kind of login, and "not logged in".
struct LoginCase {
    std::string name;
    std::map<std::string, std::string> env;
    bool stored_login = false;
};

std::vector<LoginCase> login_cases() {
    return {{"auth_none", {}},
            {"auth_api_key", {{"ANTHROPIC_API_KEY", "sk-ant-recorded"}}},
            {"auth_oauth_token", {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-recorded"}}},
            {"auth_claude_ai", {}, true}};
}

TEST_F(RealClaudeFixtures, EachRecordedLoginAnswerIsWhatTheProgramPrints) {
    for (const auto& c : login_cases()) {
        SCOPED_TRACE(c.name);
        TempHome user;
        if (c.stored_login) {
            // What `claude auth login` leaves behind, far from expiry.
            const json credentials = {{"claudeAiOauth",
                                       {{"accessToken", "sk-ant-oat01-stored"},
                                        {"refreshToken", "sk-ant-ort01-stored"},
                                        {"expiresAt", 4102444800000},
                                        {"scopes", {"user:inference", "user:profile"}},
                                        {"subscriptionType", "max"}}}};
            user.write(".claude/.credentials.json", credentials.dump());
        }
        auto env = real_claude_env(user.path(), model_fake().base_url());
        for (const auto& [k, v] : c.env) env[k] = v;
        const auto run = run_program({real_claude().string(), "auth", "status", "--json"}, env);
        auto answer = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out << run.err;
        normalise(answer, {{user.path().string(), "/HOME"}});
        const json saved = {{"exit", run.exit_code}, {"stdout", answer}};
        const auto file = fixtures_dir() / (c.name + ".json");
        if (recording()) {
            std::ofstream(file, std::ios::trunc) << saved.dump(2) << "\n";
            continue;
        }
        EXPECT_EQ(saved, json::parse(read_text(file))) << file;
    }
}

// As root without IS_SANDBOX=1 the program refuses to skip permissions, with this text.
TEST_F(RealClaudeFixtures, TheRootRefusalIsWhatTheProgramPrints) {
    auto env = claude_env(home_.path());
    env.erase("IS_SANDBOX");
    const auto run = run_program({real_claude().string(), "-p", "--output-format", "stream-json", "--verbose",
                                  "--dangerously-skip-permissions", "--", "[fixture-plain] go"},
                                 env, {}, home_.path());
    const auto file = fixtures_dir() / "root_refusal.txt";
    if (::geteuid() != 0) {
        // Only root is refused; the recording stays as it is.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return;
    }
    if (recording()) {
        std::ofstream(file, std::ios::trunc) << "#exit " << run.exit_code << "\n" << run.err;
        return;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_EQ("#exit " + std::to_string(run.exit_code) + "\n" + run.err, read_text(file));
}

// ---- The fake `claude` against the recordings -----------------------------------------------

fs::path fake_claude_path() { return build_dir() / "tests" / "fakes" / "claude"; }

TEST(FakeClaudeFixtures, ItsDefaultTurnHasTheRecordedShape) {
    TempHome home;
    const auto run = run_program({fake_claude_path().string(), "-p", "--output-format", "stream-json", "--verbose", "--", "hi"},
                                 {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto recorded = load("plain_turn");
    EXPECT_EQ(recorded.exit_code, 0);
    EXPECT_TRUE(same_stream_shape(stream_events(run.out), recorded.events));
}

TEST(FakeClaudeFixtures, ItPlaysEachRecordingWithItsExitStatus) {
    TempHome home;
    for (const char* name : {"api_error_429", "api_error_529", "api_error_401", "api_error_400", "max_turns", "tool_turn"}) {
        SCOPED_TRACE(name);
        const auto run = run_program({fake_claude_path().string(), "-p", "--output-format", "stream-json", "--verbose", "--", "hi"},
                                     {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"FAKE_CLAUDE_FIXTURE", name}});
        const auto recorded = load(name);
        EXPECT_EQ(run.exit_code, recorded.exit_code) << run.err;
        EXPECT_EQ(stream_events(run.out), recorded.events);
    }
}

TEST(FakeClaudeFixtures, ItAnswersAuthStatusAsTheProgramDoesForEachLogin) {
    for (const auto& c : login_cases()) {
        if (c.stored_login) continue;  // the fake keeps no login of its own: FAKE_CLAUDE_AUTH plays one
        SCOPED_TRACE(c.name);
        TempHome user;
        std::map<std::string, std::string> env = {{"HOME", user.path().string()}, {"PATH", "/usr/bin:/bin"}};
        for (const auto& [k, v] : c.env) env[k] = v;
        const auto run = run_program({fake_claude_path().string(), "auth", "status", "--json"}, env);
        auto answer = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out << run.err;
        normalise(answer, {{user.path().string(), "/HOME"}});
        EXPECT_EQ((json{{"exit", run.exit_code}, {"stdout", answer}}), json::parse(read_text(fixtures_dir() / (c.name + ".json"))));
    }
}

}  // namespace
}  // namespace vellomar::test::real
