// The chat reply turn with the real `claude` on its print route, in process over an onboarded
// home, and what it keeps between turns: the key facts of one person's chat never reach
// another's, a message the user stopped is not sent to the model again, and an empty answer
// (the program asks the model twice) is booked with the program's own total_cost_usd.
#include "real_claude/real_claude.hpp"

#include "core/runtime.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/runner_context.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vellomar::test::real {
namespace {

namespace cr = gateway::channel_reply;

std::string system_of(const SeenRequest& request) {
    return blocks_text(nlohmann::json::parse(request.body).value("system", nlohmann::json()));
}

std::string user_of(const SeenRequest& request) {
    std::string all;
    for (const auto& m : nlohmann::json::parse(request.body).value("messages", nlohmann::json::array()))
        if (m.value("role", "") == "user") all += blocks_text(m.value("content", nlohmann::json()));
    return all;
}

class RealReplyMemory : public ::testing::Test {
protected:
    void SetUp() override {
        onboard(home.path());
        auto env = vellomar_env(home.path());
        env["VELLOMAR_BIN"] = vellomar_bin().string();
        for (const auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        ASSERT_TRUE(runner.telemetry.init(home.path()));
        auto registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
        ASSERT_TRUE(registry->scan());
        sessions = gateway::chat::SessionManager::open(home.path() / "sessions.db").value();
        ctx = std::make_shared<cr::ReplyContext>(cr::ReplyContext::create(registry, home.path(), sessions, nullptr, nullptr));
        ctx->memory_db = home.path() / "memory.db";
        // Each test drives the model calls it looks at; the background ones would mix with them.
        ctx->after_reply.reset();
        options.locate_claude = [] { return std::optional<std::string>(real_claude().string()); };
        options.temp_dir = home.path() / "tmp";
        options.runner = &runner;
        std::filesystem::create_directories(options.temp_dir);
        ctx->run_options = options;
    }
    std::string reply(const std::string& text, const std::string& session, const std::string& user) {
        return rt.block_on(cr::build_reply_with_session(text, session, user, nullptr, ctx));
    }

    TempHome home;
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    gateway::runner::RunnerContext runner;
    std::shared_ptr<gateway::chat::SessionManager> sessions;
    std::shared_ptr<cr::ReplyContext> ctx;
    gateway::model::CallOptions options;
    core::Runtime rt{2};
};

// What the administrator told the agent about themselves, extracted by the real program into a
// key fact of their chat, stays in their chat: an employee's conversation with the same agent is
// not given it, the administrator's next turn is.
TEST_F(RealReplyMemory, AnEmployeesConversationIsNotGivenTheAdministratorsFacts) {
    model_fake().when("[mem-admin-fact]", StreamScript::say("- The user's salary is 9000 crowns a month"));
    model_fake().when("[mem-employee]", StreamScript::say("I cannot say."));
    model_fake().when("[mem-admin-again]", StreamScript::say("You told me before."));
    const auto [channel, chat] = cr::parse_session_id_parts("telegram:9001");
    rt.block_on(cr::run_key_fact_extraction({.agent_id = "nimo",
                                             .user_content = "[sender_id: 9001]\n[mem-admin-fact] My salary is 9000 crowns a month.",
                                             .reply = "Noted.",
                                             .home_dir = home.path(),
                                             .memory_db = home.path() / "memory.db",
                                             .channel = std::string(channel),
                                             .chat_id = std::string(chat),
                                             .session_id = "telegram:9001"},
                                            options));
    ASSERT_FALSE(model_fake().requests_with("[mem-admin-fact]").empty());

    EXPECT_EQ(reply("[mem-employee] What is my salary?", "telegram:9002", "9002"), "I cannot say.");
    const auto employee = model_fake().requests_with("[mem-employee]");
    ASSERT_FALSE(employee.empty());
    for (const auto& r : employee) {
        EXPECT_EQ(system_of(r).find("9000 crowns"), std::string::npos) << system_of(r);
        EXPECT_EQ(system_of(r).find("## Key Facts About This User"), std::string::npos);
    }

    EXPECT_EQ(reply("[mem-admin-again] What is my salary?", "telegram:9001", "9001"), "You told me before.");
    const auto admin = model_fake().requests_with("[mem-admin-again]");
    ASSERT_FALSE(admin.empty());
    EXPECT_NE(system_of(admin.front()).find("## Key Facts About This User\n- The user's salary is 9000 crowns a month"),
              std::string::npos)
        << system_of(admin.front());
}

// A turn the user stops while the program waits on the model: the next turn of the chat sends
// the model the conversation without the stopped message.
TEST_F(RealReplyMemory, AStoppedMessageIsNotSentWithTheNextTurn) {
    // Earlier rules win: the next turn's own rule comes first, so a request that still carried
    // the stopped message would not wait on the held rule below.
    model_fake().when("[mem-after-stop]", StreamScript::say("Answered the new question."));
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false, released = false;
    auto held = StreamScript::say("Too late.");
    held.before_answer = [&](const SeenRequest&) {
        std::unique_lock lock(mu);
        seen = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    };
    model_fake().when("[mem-stop-me]", held);
    const std::string chat = "telegram:9100";
    ASSERT_EQ(reply("[mem-warm-up] hello", chat, "9100"), std::string(STREAM_FAKE_DEFAULT_TEXT));

    auto stopped = std::async(std::launch::async, [&] { return reply("[mem-stop-me] delete every file in the shared folder", chat, "9100"); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(180), [&] { return seen; })) << "the program never asked the model";
    }
    EXPECT_EQ(ctx->running_turns->stop(chat), 1u);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), "");
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();

    EXPECT_EQ(reply("[mem-after-stop] what is the weather?", chat, "9100"), "Answered the new question.");
    const auto next = model_fake().requests_with("[mem-after-stop]");
    ASSERT_FALSE(next.empty());
    for (const auto& r : next) {
        EXPECT_EQ(user_of(r).find("[mem-stop-me]"), std::string::npos) << user_of(r);
        EXPECT_NE(user_of(r).find("[mem-warm-up] hello"), std::string::npos) << "the rest of the conversation is still there";
    }
}

// An empty answer is two paid requests (the program asks again): the run is booked once, under
// the agent, the account and the route, with the total_cost_usd the program reports for it.
TEST_F(RealReplyMemory, AnEmptyAnswerIsBookedWithTheProgramsCost) {
    model_fake().when("[mem-empty]", StreamScript::say(""));
    // The program's own figure for such a run, read from its result.
    const auto direct = run_program({real_claude().string(), "-p", "--output-format", "stream-json", "--verbose",
                                     "--no-session-persistence", "--model", "claude-sonnet-4-6", "[mem-empty] say nothing"},
                                    claude_env(home.path()), {}, home.path());
    const auto result = result_event(direct.out);
    ASSERT_TRUE(result.contains("total_cost_usd")) << direct.out;
    const double program_cost = result["total_cost_usd"].get<double>();
    ASSERT_GT(program_cost, 0.0);
    const auto billed_before = model_fake().requests_with("[mem-empty]").size();
    EXPECT_EQ(billed_before, 2u) << "the program asks the model again after an empty answer";

    (void)reply("[mem-empty] say nothing", "telegram:9200", "9200");
    auto rows = runner.telemetry.get()->recent_records(10);
    ASSERT_TRUE(rows);
    std::vector<stores::CostRecord> reply_rows;
    for (const auto& row : *rows)
        if (row.route == "chat_reply") reply_rows.push_back(row);
    ASSERT_EQ(reply_rows.size(), 1u);
    EXPECT_EQ(reply_rows.front().agent_id, "nimo");
    EXPECT_EQ(reply_rows.front().account_id, "env");
    EXPECT_EQ(reply_rows.front().cost_millicents, stores::millicents_from_usd(program_cost));
    EXPECT_EQ(reply_rows.front().input_tokens, 2u * 1200u) << "both requests";
}

}  // namespace
}  // namespace vellomar::test::real
