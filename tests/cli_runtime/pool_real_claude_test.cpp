// The pool with the real `claude` in its interactive interface, against the streaming Messages
// API fake: the sessions start past the program's dialogs, hold their conversation, reach
// Vellomar's tools and hand back the model's text exactly. The real program runs as root here
// without IS_SANDBOX: pooled sessions never ask it to skip permissions.
#include "cli_runtime/pty_runtime.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace vellomar::cli_runtime {
namespace {

using namespace std::chrono_literals;
using vellomar::test::MessagesStreamFake;
using vellomar::test::StreamScript;
using vellomar::test::TempHome;

constexpr std::string_view AGENT = "ada";

// Waits for a condition with a limit far above what it takes on a loaded machine.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 120s) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The program ends a turn's messages with one of its own (role "system", the environment): the
// user's last message is the last of role "user".
std::string last_user_text(const vellomar::test::SeenRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
    const auto& messages = body["messages"];
    for (auto m = messages.rbegin(); m != messages.rend(); ++m)
        if (m->is_object() && m->value("role", "") == "user") return vellomar::test::stream_fake_detail::text_of((*m)["content"]);
    return {};
}

class PoolRealClaude : public ::testing::Test {
protected:
    PoolRealClaude() {
        // A user who has run `claude` once: its first-run set-up is done. The agent's folder is
        // new to it, so the folder-trust dialog comes up.
        home_.write(".claude.json", R"({"hasCompletedOnboarding": true})");
        const auto vellomar = vellomar::test::build_dir() / "src/cli/vellomar";
        nlohmann::json mcp = {{"mcpServers",
                               {{"vellomar",
                                 {{"command", vellomar.string()},
                                  {"args", {"mcp-server"}},
                                  {"env", {{"VELLOMAR_AGENT_ID", std::string(AGENT)}}}}}}}};
        home_.write("agents/" + std::string(AGENT) + "/.mcp.json", mcp.dump(2));
        home_.write("agents/" + std::string(AGENT) + "/agent.toml",
                    "[agent]\nid = \"ada\"\nname = \"Ada\"\n\n[runtime]\npty_pool_enabled = true\n");
    }

    SpawnerSettings settings() {
        SpawnerSettings s;
        s.program = vellomar::test::real_claude().string();
        // The real program's first boot beside a loaded build on two cores has taken more than the
        // users' default; what these tests check does not depend on how long it takes.
        s.boot_timeout = 240s;
        s.account_env = [url = fake_.base_url()](const AgentKey&) {
            return std::map<std::string, std::string>{{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-pool-test"},
                                                      {"ANTHROPIC_BASE_URL", url},
                                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                      {"DISABLE_AUTOUPDATER", "1"}};
        };
        return s;
    }

    PooledResult ask(PtyRuntime& rt, std::string prompt,
                                                std::optional<std::string> with_history = std::nullopt) {
        PooledInvoke request(std::string(AGENT), std::move(prompt), 300s);
        request.with_history = std::move(with_history);
        return io_.block_on(rt.acquire_and_invoke_for_account_with_model(std::move(request)));
    }

    std::filesystem::path agent_dir() const { return home_ / ("agents/" + std::string(AGENT)); }

    TempHome home_;
    // The file guard a session is started with runs this build's program, never the test's own.
    vellomar::test::ScopedEnv bin_{"VELLOMAR_BIN", (vellomar::test::build_dir() / "src/cli/vellomar").string()};
    MessagesStreamFake fake_;
    core::Runtime io_{2};
};

TEST_F(PoolRealClaude, ThreeTurnsContinueOneConversationPastTheTrustDialog) {
    fake_.when("[t3]", StreamScript::say("Third answer."));
    fake_.when("[t2]", StreamScript::say("Second answer."));
    fake_.when("[t1]", StreamScript::say("First answer."));
    PtyRuntime rt;
    rt.init(home_.path(), settings());

    auto first = ask(rt, "[t1] hello", "<conversation_history>\nolder words\n</conversation_history>\n\n[t1] hello");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->text, "First answer.");
    EXPECT_EQ(rt.pool()->session_count(), 1u);
    // A new session is sent the history it does not hold; a live one only the new message.
    auto second = ask(rt, "[t2] and then", "<conversation_history>\nolder words\n[t1] hello\nFirst answer.\n</conversation_history>\n\n[t2] and then");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->text, "Second answer.");
    auto third = ask(rt, "[t3] last");
    ASSERT_TRUE(third) << third.error().text;
    EXPECT_EQ(third->text, "Third answer.");
    EXPECT_EQ(rt.pool()->session_count(), 1u);

    const auto t1 = fake_.requests_with("[t1]");
    ASSERT_FALSE(t1.empty());
    EXPECT_NE(last_user_text(t1.front()).find("older words"), std::string::npos);
    // The third turn's request carries the whole conversation, each message once.
    const auto t3 = fake_.requests_with("[t3]");
    ASSERT_FALSE(t3.empty());
    const auto body = nlohmann::json::parse(t3.back().body);
    std::string all;
    for (const auto& m : body["messages"]) all += vellomar::test::stream_fake_detail::text_of(m["content"]) + "\n";
    for (std::string_view want : {"[t1] hello", "First answer.", "[t2] and then", "Second answer.", "[t3] last"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
    EXPECT_EQ(all.find("[t1] hello"), all.rfind("[t1] hello")) << all;
    EXPECT_EQ(last_user_text(t3.back()).find("conversation_history"), std::string::npos);

    // The folder was trusted by the dialog's "Yes", not left for a user.
    const auto state = nlohmann::json::parse(home_.read(".claude.json"));
    EXPECT_TRUE(state["projects"][agent_dir().string()].value("hasTrustDialogAccepted", false)) << state.dump();
}

TEST_F(PoolRealClaude, AnswerArrivesByteForByte) {
    const std::string text = "Two  spaces, then   three.\n\n\n## A heading\n\n- **bold** and `code`\n- a [link](https://example.org)\n\n" +
                             std::string(150, 'x') + " " + std::string(149, 'y') + "\n\n```\n  indented code\n```\nend   ";
    fake_.when("[exact]", StreamScript::say(text));
    PtyRuntime rt;
    rt.init(home_.path(), settings());
    auto answer = ask(rt, "[exact] show me");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->text, text);
}

TEST_F(PoolRealClaude, VellomarToolsAreCalledEvenWhereTheSettingsHadThemDisabled) {
    // What the program wrote when its project-server dialog took the first message for "No".
    home_.write("agents/" + std::string(AGENT) + "/.claude/settings.local.json",
                R"({"permissions": {"allow": ["Read"]}, "disabledMcpjsonServers": ["vellomar", "other"]})");
    fake_.when("[tool]", StreamScript::call("mcp__vellomar__list_agents", nlohmann::json::object(), "Agents: {result}"));
    vellomar::log::Capture logs;
    PtyRuntime rt;
    rt.init(home_.path(), settings());
    auto answer = ask(rt, "[tool] who is here?");
    ASSERT_TRUE(answer) << answer.error().text;
    // The tool's own words came back (it finds no agent registered in this bare home).
    EXPECT_EQ(answer->text, "Agents: No agents found.");

    const auto settings_now = nlohmann::json::parse(home_.read("agents/ada/.claude/settings.local.json"));
    EXPECT_EQ(settings_now["disabledMcpjsonServers"], nlohmann::json::array({"other"}));
    EXPECT_EQ(settings_now["permissions"]["allow"], nlohmann::json::array({"Read"}));
    EXPECT_TRUE(logs.contains("removed it from disabledMcpjsonServers"));
}

TEST_F(PoolRealClaude, PermissionPromptFailsTheTurnAtOnceNamingIt) {
    // A write outside the agent's folder: auto mode wants its server-side check for it, which a
    // base address of our own does not pass, so it asks.
    const auto outside = (home_ / "outside.txt").string();
    fake_.when("[shell]", StreamScript::call("Bash", {{"command", "echo hi > " + outside}, {"description", "Write a file"}}, "ran"));
    PtyRuntime rt;
    rt.init(home_.path(), settings());
    const auto start = std::chrono::steady_clock::now();
    auto answer = ask(rt, "[shell] run it");
    ASSERT_FALSE(answer) << answer->text;
    EXPECT_NE(answer.error().text.find("claude stopped at a dialog \"Auto mode can't check actions in this session\""),
              std::string::npos)
        << answer.error().text;
    EXPECT_NE(answer.error().text.find("pty_pool_enabled = false"), std::string::npos) << answer.error().text;
    EXPECT_EQ(answer.error().kind, PooledFailure::Kind::Dialog);
    // Not the reply limit: the turn ended on the dialog.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250s);
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_TRUE(eventually([&] { return rt.pool()->session_count() == 0; }));
}

// The program records an error answer and no turn duration: the turn ends on it, not at the limit.
TEST_F(PoolRealClaude, RefusedLoginEndsTheTurnWithTheProgramsWordsAndDropsTheSession) {
    fake_.when("[expired]", StreamScript::fail(401));
    PtyRuntime rt;
    rt.init(home_.path(), settings());
    auto answer = ask(rt, "[expired] hello");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "CLI reported error: Not logged in · Please run /login");
    // What the program recorded of the refusal, for the outcome print mode would give.
    EXPECT_EQ(answer.error().kind, PooledFailure::Kind::Api);
    ASSERT_TRUE(answer.error().api);
    EXPECT_EQ(answer.error().api->code, "authentication_failed");
    EXPECT_TRUE(looks_like_oauth_expiry(answer.error().text)) << answer.error().text;
    EXPECT_EQ(rt.pool()->session_count(), 0u);
}

TEST_F(PoolRealClaude, FirstRunSetUpLeftUndoneIsNamed) {
    std::filesystem::remove(home_ / ".claude.json");
    PtyRuntime rt;
    rt.init(home_.path(), settings());
    auto answer = ask(rt, "hello");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text.find("Unable to connect to Anthropic services"), std::string::npos) << answer.error().text;
    EXPECT_NE(answer.error().text.find("run `claude` once in a terminal"), std::string::npos) << answer.error().text;
    EXPECT_EQ(answer.error().kind, PooledFailure::Kind::FirstRun);
}

TEST_F(PoolRealClaude, IdleSessionIsEvictedAndItsProgramEnds) {
    fake_.when("[idle]", StreamScript::say("Then silence."));
    PtyRuntime rt;
    auto s = settings();
    auto pid = std::make_shared<std::atomic<std::uint32_t>>(0);
    rt.init_with_spawner(home_.path(),
                         [home = home_.path(), s, pid](const AgentKey& key) {
                             auto spawned = spawn_session_for_key(home, key, s);
                             if (spawned) *pid = (*spawned)->pid();
                             return spawned;
                         },
                         PoolConfig{.idle_ttl = 1s, .eviction_interval = 200ms});
    auto answer = ask(rt, "[idle] anyone?");
    ASSERT_TRUE(answer) << answer.error().text;
    ASSERT_NE(pid->load(), 0u);
    // Counted once the session is out of the pool, and its program ends after that.
    EXPECT_TRUE(eventually([&] { return rt.metrics().pty_evicted_idle.load() == 1; }));
    EXPECT_EQ(rt.pool()->session_count(), 0u);
    EXPECT_TRUE(eventually([&] { return !vellomar::test::process_running(static_cast<int>(pid->load())); }));
}

}  // namespace
}  // namespace vellomar::cli_runtime
