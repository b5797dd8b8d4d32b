// Runs that start without a chat turn: a delegated turn's learning and a long silence, with
// their identifiers, cool-down and the ids they refuse to turn into paths.
#include "gateway/gvu/forced_reflection.hpp"
#include "gateway/gvu/subagent_prediction.hpp"

#include "quiet_engine.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

namespace ln = channel_reply::learning_task;
using namespace std::chrono_literals;
using Reply = std::expected<std::string, std::string>;

// The tests drive delegated turns and silence events through a fake engine and a fake model, then
// check two traces: the event rows sent to the engine and the prompts sent to the model. An event
// without a prompt means that the turn was logged but no evolution run reached the model. The
// fixture supplies a temporary home with one enabled agent, ada, and a model that always fails, so
// a run stops after its prompt is captured. Cool-down rules are tested with explicit times instead
// of waiting.
struct RecordingEngine : test_doubles::QuietEngine {
    // Tests change this between calls to steer the outcome: Critical leads to a model call in the
    // delegated-turn test, Moderate to an event row alone.
    ln::ErrorCategory category = ln::ErrorCategory::Critical;
    std::vector<std::string> events;
    std::vector<std::string> users;
    std::vector<std::size_t> message_counts;
    ln::ConversationMetrics extract_metrics(std::string_view s, std::string_view a, std::string_view u,
                                            const std::vector<learning::ConversationMessage>& m) override {
        users.emplace_back(u);
        message_counts.push_back(m.size());
        return {.session_id = std::string(s), .user_id = std::string(u), .agent_id = std::string(a),
                .message_count = static_cast<std::uint32_t>(m.size())};
    }
    boost::asio::awaitable<ln::ScoredTurn> calculate_error(const ln::Prediction&, const ln::ConversationMetrics&,
                                                           const std::string&) override {
        co_return ln::ScoredTurn{ln::PredictionError{.composite_error = 0.8, .category = category}, std::nullopt};
    }
    void log_evolution_event(std::string_view type, std::string_view, std::optional<double> error,
                             std::optional<std::string_view> cat, std::optional<std::string> context) override {
        // Flattens the arguments into one comparable string, with NULL for a missing error or
        // category and a dash for a missing context, as in prediction_error|0.8|Critical|-.
        events.push_back(fmt::format("{}|{}|{}|{}", type, error ? fmt::format("{}", *error) : "NULL", cat.value_or("NULL"),
                                     context.value_or("-")));
    }
    std::uint32_t count_update(std::string_view, std::string_view) override { return 1; }
};

struct TriggerFixture : ::testing::Test {
    test::TempHome home;
    core::Runtime rt{1};
    std::vector<std::string> prompts;
    std::shared_ptr<GvuTriggerCtx> ctx = std::make_shared<GvuTriggerCtx>();
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();

    void SetUp() override {
        ctx->home_dir = home.path();
        ctx->loop = std::make_shared<GvuLoop>(home / "evolution.db");
        // Stores the prompt before failing, so the size of prompts shows how many runs got as far
        // as the model. The lambda holds the fixture pointer and must not be called after the
        // fixture is gone.
        ctx->call_llm = [this](std::string prompt, std::string) -> boost::asio::awaitable<Reply> {
            prompts.push_back(prompt);
            co_return std::unexpected(std::string("offline"));
        };
        // Runs read the agent's files from this home, so the switch and SOUL.md have to exist
        // before a test triggers anything.
        home.write("agents/ada/agent.toml", "[evolution]\ngvu_enabled = true\n");
        home.write("agents/ada/SOUL.md", "# Ada\n## Values\n- be honest\n");
    }
};

TEST(SubagentText, IdsMessagesAndPreview) {
    // The first name wins, the second is the fallback, and with both empty the id still gets a
    // fixed name instead of ending after the colon.
    EXPECT_EQ(subagent_user_id("", ""), "agent:_bus");
    EXPECT_EQ(subagent_user_id("planner", "lead"), "agent:planner");
    EXPECT_EQ(subagent_user_id("", "lead"), "agent:lead");
    const auto m = build_synthetic_messages("abc", "");
    ASSERT_EQ(m.size(), 2U);
    EXPECT_EQ(m[0].role, "user");
    // Three letters count as 2 tokens and a single letter as 1, while an empty text counts as 0.
    EXPECT_EQ(m[0].tokens, 2U);
    EXPECT_EQ(m[1].tokens, 0U);
    EXPECT_EQ(build_synthetic_messages("x", "y")[0].tokens, 1U);
    EXPECT_EQ(m[0].timestamp, m[1].timestamp);
    std::string payload;
    for (int i = 0; i < 1000; ++i) payload += "字";
    // The preview keeps 400 characters, not 400 bytes. At 3 bytes each that is 1200 bytes, and no
    // character is split.
    EXPECT_EQ(subagent_payload_preview(payload), "Sub-agent dispatch payload preview:\n" + payload.substr(0, 400 * 3));
}

TEST_F(TriggerFixture, DelegatedTurnLearnsAndMayEvolveTarget) {
    rt.block_on(record_subagent_prediction(engine, ctx, "ada", "planner", "", "please summarise", "done"));
    EXPECT_EQ(engine->users, (std::vector<std::string>{"agent:planner"}));
    // The engine sees two messages, the request and the answer, although no real conversation took
    // place.
    EXPECT_EQ(engine->message_counts, (std::vector<std::size_t>{2}));
    EXPECT_EQ(engine->events, (std::vector<std::string>{"prediction_error|0.8|Critical|-"}));
    ASSERT_EQ(prompts.size(), 1U);
    EXPECT_NE(prompts[0].find("source=subagent_dispatch category=Critical composite_error=0.800\n\nSub-agent dispatch payload "
                              "preview:\nplease summarise"),
              std::string::npos);

    // Empty answers are not learned from; a target that is not a plain id reaches no path.
    rt.block_on(record_subagent_prediction(engine, ctx, "ada", "planner", "", "please", ""));
    rt.block_on(record_subagent_prediction(engine, ctx, "../ada", "planner", "", "please", "done"));
    // Of the two calls above, the one with an answer adds an event and the empty one adds none.
    // The refused target is thus still learned from, but no prompt follows.
    EXPECT_EQ(engine->events.size(), 2U);
    EXPECT_EQ(prompts.size(), 1U);

    engine->category = ln::ErrorCategory::Moderate;
    rt.block_on(record_subagent_prediction(engine, ctx, "ada", "", "", "please", "done"));
    EXPECT_EQ(engine->events.back(), "prediction_error|0.8|Moderate|-");
    EXPECT_EQ(prompts.size(), 1U);
}

TEST(SilenceCooldown, WholeSecondsPerAgent) {
    SilenceBreakerCooldown c(14'400s);
    const auto t = core::now_utc();
    EXPECT_TRUE(c.try_acquire("a", t));
    // One second short of four hours is refused. The refusal must not move the mark, or the
    // attempt at exactly 14,400 seconds below would be refused too.
    EXPECT_FALSE(c.try_acquire("a", t + 14'399s));
    EXPECT_TRUE(c.try_acquire("b", t + 1s));
    EXPECT_TRUE(c.try_acquire("a", t + 14'400s));
    // Earlier by a second or more fires and moves the mark back; by less counts as zero.
    EXPECT_FALSE(c.try_acquire("a", t + 14'400s - 500ms));
    // A full second before the mark gives -1 elapsed, which counts as a clock set back. Refusing
    // here would block the agent until the old mark was reached again.
    EXPECT_TRUE(c.try_acquire("a", t + 14'399s));
}

TEST_F(TriggerFixture, SilenceEventFiresOncePerCooldown) {
    auto cooldown = SilenceBreakerCooldown::default_4h();
    const auto t = core::now_utc();
    // The 12.96 hours appear as 13.0 in both the event row and the prompt, since they are printed
    // with one decimal.
    rt.block_on(handle_silence_event({"ada", 12.96, t}, *cooldown, engine, ctx));
    ASSERT_EQ(engine->events.size(), 1U);
    EXPECT_TRUE(engine->events[0].starts_with("silence_breaker|NULL|NULL|Silence breaker: no evolution trigger for 13.0h."));
    ASSERT_EQ(prompts.size(), 1U);
    EXPECT_NE(prompts[0].find("source=forced_reflection category=Critical composite_error=1.000\n\nSilence breaker fired after "
                              "13.0h"),
              std::string::npos);

    // One hour later is within the four-hour cool-down, so not even an event row is written.
    rt.block_on(handle_silence_event({"ada", 13, t + 1h}, *cooldown, engine, ctx));
    EXPECT_EQ(engine->events.size(), 1U);
    // Unlike a delegated turn with a bad target, a silence event with such an id leaves no event
    // row.
    rt.block_on(handle_silence_event({"../x", 13, t}, *cooldown, engine, ctx));
    EXPECT_EQ(engine->events.size(), 1U);

    // A disabled agent still gets its event row but no run.
    home.write("agents/bo/agent.toml", "[evolution]\ngvu_enabled = false\n");
    // The cool-down is kept per agent, so ada's recent event does not hold this one back.
    rt.block_on(handle_silence_event({"bo", 13, t}, *cooldown, engine, ctx));
    EXPECT_EQ(engine->events.size(), 2U);
    EXPECT_EQ(prompts.size(), 1U);
}

TEST_F(TriggerFixture, ConsumerDrainsChannelUntilStop) {
    auto channel = std::make_shared<learning::SilenceChannel>();
    ASSERT_TRUE(channel->send({"ada", 20, core::now_utc()}));
    std::stop_source stop;
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that outlives the block_on call.
    auto consume = [&]() -> boost::asio::awaitable<void> {
        co_await silence_event_consumer(channel, engine, SilenceBreakerCooldown::default_4h(), ctx, stop.get_token(), 10ms);
    };
    // The stop has to come from another thread because block_on occupies this one. The wait for an
    // empty queue is bounded at 500 rounds of 10 ms, about 5 seconds, so a stuck consumer cannot
    // hang the loop.
    std::thread stopper([&] {
        for (int i = 0; i < 500 && channel->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);  // the taken event runs to its end before the stop is seen
        stop.request_stop();
    });
    rt.block_on(consume());
    // Joined before the locals it refers to go away; destroying a thread that is still joinable
    // would terminate the process.
    stopper.join();
    EXPECT_EQ(engine->events.size(), 1U);
    // Once the consumer has stopped, the channel refuses new events, so a sender learns that
    // nobody will take them.
    EXPECT_FALSE(channel->send({"ada", 20, core::now_utc()}));
}

}  // namespace
}  // namespace vellomar::gateway::gvu
