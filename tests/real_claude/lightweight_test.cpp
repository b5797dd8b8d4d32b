// The lightweight one-question call (key facts, pinned instructions, summaries) and the proactive
// check with the real `claude`: the lightweight call answers, and the model is sent the call's
// own system prompt, not the program's default agent prompt of several thousand tokens; the
// check's report reaches the bus file, and a halt ends it while the model is answering; a
// session's compression the service refuses leaves its history whole.
#include "real_claude/real_claude.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/runner/running_turns.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "security/config_crypto.hpp"
#include "security/failsafe.hpp"
#include "support/scoped_env.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace vellomar::test::real {
namespace {

TEST(RealLightweightCall, AnswersWithOnlyItsOwnSystemPrompt) {
    TempHome home;
    model_fake().when("[lightweight]", StreamScript::say("Only the facts."));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));

    core::Runtime rt{2};
    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    auto answer = rt.block_on(gateway::model::call_claude_cli_lightweight(gateway::model::ModelRequest{
        .prompt = "[lightweight] Which facts are worth keeping?", .model = "claude-haiku-4-5", .home = home.path(), .options = options}));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Only the facts.");

    const auto seen = model_fake().requests_with("[lightweight]");
    ASSERT_EQ(seen.size(), 1u);
    const auto body = nlohmann::json::parse(seen.front().body);
    const auto system = blocks_text(body.value("system", nlohmann::json()));
    // The program's default prompt describes itself as an agent for software work and runs to
    // tens of thousands of characters.
    EXPECT_LT(system.size(), 2000u) << system.substr(0, 600);
    EXPECT_EQ(system.find("software engineering"), std::string::npos) << system.substr(0, 600);
    EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body["tools"].dump().substr(0, 300);
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir)) << "no prompt file left behind";
}

// The folder the process works in, for one test.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to) : was_(std::filesystem::current_path()) { std::filesystem::current_path(to); }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(was_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path was_;
};

// The background questions of a reply run in a room of their own: not the gateway's working
// folder (whose CLAUDE.md the program would read into them), thinking off, and with no tools
// nothing to skip permissions for, so they run under a gateway started as root without IS_SANDBOX.
TEST(RealLightweightCall, RunsInARoomOfItsOwnWithoutThinkingAndUnderARootGateway) {
    TempHome home;
    model_fake().when("[lightweight-room]", StreamScript::say("Room answer."));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    // As root, exactly as a root gateway runs: the program refuses to skip permissions then.
    scoped.push_back(std::make_unique<ScopedEnv>("IS_SANDBOX", std::nullopt));
    home.write("gateway-folder/CLAUDE.md", "Folder marker: lightweight-room-cwd-7c2.\n");
    ScopedCwd cwd(home / "gateway-folder");

    core::Runtime rt{2};
    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    auto answer = rt.block_on(gateway::model::call_claude_cli_lightweight(gateway::model::ModelRequest{
        .prompt = "[lightweight-room] Which facts are worth keeping?", .model = "claude-haiku-4-5", .home = home.path(), .options = options}));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "Room answer.");
    const auto seen = model_fake().requests_with("[lightweight-room]");
    ASSERT_EQ(seen.size(), 1u);
    const auto body = nlohmann::json::parse(seen.front().body);
    EXPECT_EQ(seen.front().body.find("lightweight-room-cwd-7c2"), std::string::npos) << "the gateway folder's CLAUDE.md was read in";
    EXPECT_TRUE(!body.contains("thinking") || body["thinking"].value("type", "") == "disabled") << body["thinking"].dump();
    EXPECT_TRUE(std::filesystem::is_empty(options.temp_dir)) << "the scratch folder goes with the run";
}

// The summary call meets a 529: there is no summary, so every message stays for the next try.
TEST(RealSessionCompression, AnOverloadedSummaryCallLeavesTheHistoryWhole) {
    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : claude_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    auto sessions = gateway::chat::SessionManager::open(home / "sessions.db").value();
    const std::string session = "telegram:9300";
    ASSERT_TRUE(sessions->get_or_create(session, "nimo"));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(sessions->append_message(session, i % 2 ? "assistant" : "user", fmt::format("[compress-e4] turn {}", i), 10000));
    const auto before = sessions->get_messages(session).value();

    gateway::model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    options.temp_dir = home / "tmp";
    std::filesystem::create_directories(options.temp_dir);
    core::Runtime rt{2};
    model_fake().when("[compress-e4]", StreamScript::fail(529));
    rt.block_on(gateway::channel_reply::run_session_compression({sessions, session, home.path()}, options));
    ASSERT_FALSE(model_fake().requests_with("[compress-e4]").empty()) << "the summary was asked for";
    const auto after = sessions->get_messages(session).value();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].content, before[i].content);
    EXPECT_EQ(sessions->token_total(session).value(), 60000u);
}

// The onboarded agent's check, switched on, without quiet hours, reporting to one chat.
void enable_proactive_check(TempHome& home) {
    home.write("agents/nimo/PROACTIVE.md", "[proactive-check] Look at the disk.\n");
    auto toml = read_text(home / "agents/nimo/agent.toml");
    for (auto [from, to] : {std::pair<std::string, std::string>{"[proactive]\nenabled = false\n", "[proactive]\nenabled = true\n"},
                            {"quiet_hours_start = 23\nquiet_hours_end = 8\n", "quiet_hours_start = 0\nquiet_hours_end = 0\n"},
                            {"notify_channel = \"\"\nnotify_chat_id = \"\"\n", "notify_channel = \"telegram\"\nnotify_chat_id = \"42\"\n"}}) {
        const auto at = toml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        toml.replace(at, from.size(), to);
    }
    home.write("agents/nimo/agent.toml", toml);
}

TEST(RealProactiveCheck, ItsReportReachesTheBusFile) {
    TempHome home;
    onboard(home.path());
    enable_proactive_check(home);
    model_fake().when("Execute the proactive checks now.", StreamScript::say("Disk 95% full on db-1"));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : vellomar_env(home.path())) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));

    auto env = std::make_shared<gateway::heartbeat::HeartbeatEnv>();
    env->locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    env->temp_dir = home / "tmp";
    std::filesystem::create_directories(env->temp_dir);
    log::set_filter(*log::Filter::parse("info"));
    log::Capture logs;
    core::Runtime rt{2};
    rt.block_on(gateway::heartbeat::execute_proactive_check(home.path(), "nimo", std::make_shared<gateway::heartbeat::ProactiveStates>(),
                                                           env));
    log::set_filter(log::Filter{});
    std::string logged;
    for (const auto& line : logs.lines()) logged += line + "\n";
    ASSERT_FALSE(model_fake().requests_with("Execute the proactive checks now.").empty()) << logged;
    // The check runs on the agent's own model, not the program's default.
    const auto toml = read_text(home / "agents/nimo/agent.toml");
    const auto at = toml.find("preferred = \"");
    ASSERT_NE(at, std::string::npos);
    const auto preferred = toml.substr(at + 13, toml.find('"', at + 13) - at - 13);
    std::size_t checked = 0;
    for (const auto& r : model_fake().requests_with("Execute the proactive checks now.")) {
        const auto body = nlohmann::json::parse(r.body);
        if (blocks_text(body.value("system", nlohmann::json())).find("[proactive-check]") == std::string::npos) continue;
        ++checked;
        EXPECT_EQ(body.value("model", ""), preferred);
    }
    EXPECT_GT(checked, 0u);
    const auto bus = read_text(home / "bus_queue.jsonl");
    EXPECT_NE(bus.find("\"message\":\"Disk 95% full on db-1\""), std::string::npos) << bus;
    EXPECT_TRUE(std::filesystem::is_empty(env->temp_dir));
    // The check resumes nothing: it leaves no transcript in the user's folder.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(home / ".claude" / "projects", ec) && !std::filesystem::is_empty(home / ".claude" / "projects", ec));
}

// The stop of every agent ends the real program's check while the model has not answered: the
// check returns without the answer (its `claude` ended, not waited for), and nothing of it reaches
// the bus file.
TEST(RealProactiveCheck, AHaltEndsItWhileTheModelIsAnswering) {
    TempHome home;
    onboard(home.path());
    enable_proactive_check(home);
    std::atomic<bool> asked{false}, answered{false};
    std::promise<void> release;
    auto released = release.get_future().share();
    // A fake of its own: the answer it holds is this case's alone. Made after what its script
    // touches, so that it has stopped serving before they go.
    MessagesStreamFake model;
    auto script = StreamScript::say("Disk 95% full on db-1");
    script.before_answer = [&asked, &answered, released](const SeenRequest&) {
        asked = true;
        released.wait_for(std::chrono::seconds(120));
        answered = true;
    };
    model.when("Execute the proactive checks now.", script);
    auto vars = vellomar_env(home.path());
    vars["ANTHROPIC_BASE_URL"] = model.base_url();
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : vars) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));

    auto env = std::make_shared<gateway::heartbeat::HeartbeatEnv>();
    env->locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
    env->temp_dir = home / "tmp";
    std::filesystem::create_directories(env->temp_dir);
    auto failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    env->running_turns = gateway::runner::RunningTurns::create();
    env->running_turns->follow(failsafe);
    std::thread halt([&] {
        for (int i = 0; i < 12000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
    });
    core::Runtime rt{2};
    rt.block_on(gateway::heartbeat::execute_proactive_check(home.path(), "nimo", std::make_shared<gateway::heartbeat::ProactiveStates>(),
                                                           env));
    const bool ended_unanswered = asked && !answered;
    const auto left = command_lines_with(env->temp_dir.string());
    release.set_value();
    halt.join();
    ASSERT_TRUE(ended_unanswered) << (asked ? "the check waited for the model's answer" : "the model was never asked");
    EXPECT_TRUE(left.empty()) << "the check's claude outlived it: " << ::testing::PrintToString(left);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(home / "bus_queue.jsonl", ec)) << read_text(home / "bus_queue.jsonl");
}

// A key the Accounts page added (sealed, in `[[accounts]]`) and nothing else: no exported key, no
// `[api]`, no login of the program's. The proactive check and the key-fact run reach the model
// on it, as replies do.
TEST(RealBackgroundRuns, TheProactiveCheckAndTheKeyFactRunUseTheAccountsPageKey) {
    TempHome home;
    onboard(home.path());
    enable_proactive_check(home);
    const auto sealed = security::encrypt_value("sk-ant-accounts-page", home.path());
    ASSERT_TRUE(sealed);
    std::ofstream(home / "config.toml", std::ios::app)
        << "\n[[accounts]]\nid = \"work\"\ntype = \"api_key\"\nanthropic_api_key_enc = \"" << *sealed << "\"\n";
    // The check's instructions are its system prompt; its user message is the same for every check.
    home.write("agents/nimo/PROACTIVE.md", "[accounts-page-check] Look at the disk.\n");
    model_fake().when("Execute the proactive checks now.", StreamScript::say("Disk 95% full on db-1"));
    model_fake().when("[accounts-page-fact]", StreamScript::say("- The user deploys on Fridays only"));
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : vellomar_env(home.path(), "")) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    scoped.push_back(std::make_unique<ScopedEnv>("ANTHROPIC_API_KEY", std::nullopt));

    const auto claude = [] { return std::optional<std::string>(real_claude().string()); };
    auto models = std::make_shared<gateway::model::ModelContext>(gateway::model::ModelOptions{.rotator_hooks = {{}, claude}});
    core::Runtime rt{2};
    auto env = std::make_shared<gateway::heartbeat::HeartbeatEnv>();
    env->locate_claude = claude;
    env->temp_dir = home / "tmp";
    env->models = models;
    std::filesystem::create_directories(env->temp_dir);
    rt.block_on(gateway::heartbeat::execute_proactive_check(home.path(), "nimo", std::make_shared<gateway::heartbeat::ProactiveStates>(),
                                                           env));
    std::size_t checks = 0;
    for (const auto& r : model_fake().requests_with("Execute the proactive checks now.")) {
        const auto system = blocks_text(nlohmann::json::parse(r.body).value("system", nlohmann::json()));
        if (system.find("[accounts-page-check]") == std::string::npos) continue;
        ++checks;
        EXPECT_EQ(r.header("x-api-key").value_or(""), "sk-ant-accounts-page");
    }
    EXPECT_GT(checks, 0u);
    EXPECT_NE(read_text(home / "bus_queue.jsonl").find("\"message\":\"Disk 95% full on db-1\""), std::string::npos);

    gateway::model::CallOptions options;
    options.locate_claude = claude;
    options.temp_dir = env->temp_dir;
    options.runner = models.get();
    gateway::channel_reply::KeyFactTaskInput input{.agent_id = "nimo",
                                                   .user_content = "[accounts-page-fact] We only deploy on Fridays.",
                                                   .reply = "Noted.",
                                                   .home_dir = home.path(),
                                                   .memory_db = home / "memory.db",
                                                   .channel = "telegram",
                                                   .chat_id = "42",
                                                   .session_id = "s1"};
    rt.block_on(gateway::channel_reply::run_key_fact_extraction(input, options));
    const auto facts = model_fake().requests_with("[accounts-page-fact]");
    ASSERT_FALSE(facts.empty());
    for (const auto& r : facts) EXPECT_EQ(r.header("x-api-key").value_or(""), "sk-ant-accounts-page");
    auto engine = gateway::channel_reply::open_memory_engine(nullptr, home / "memory.db");
    ASSERT_TRUE(engine) << engine.error();
    auto stored = (*engine)->search_facts("nimo", "Fridays", 5);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().fact, "The user deploys on Fridays only");
}

}  // namespace
}  // namespace vellomar::test::real
