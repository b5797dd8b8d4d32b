// The turns outside the chats held while they run: which halt reaches which turn and with what
// reason, what may not start while a halt holds, and the helper every dispatcher of turns uses.
#include "core/runtime.hpp"
#include "gateway/runner/running_turns.hpp"
#include "security/failsafe.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
namespace cr = gateway::runner;
namespace model = vellomar::gateway::model;

namespace {

struct Halts {
    std::shared_ptr<security::FailsafeManager> failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    std::shared_ptr<cr::RunningTurns> turns = cr::RunningTurns::create();
    Halts() { turns->follow(failsafe); }
};

}  // namespace

TEST(RunningTurns, AHaltEndsTheTurnsOfItsChatOrAllOfThemWithItsReason) {
    struct Case {
        std::string halted;
        // For the turns held under {telegram:7}, {the same chat twice and a web chat}, {} (no chat):
        // why each was stopped, empty where it runs on.
        std::array<std::string, 3> why;
    };
    const Case cases[] = {
        {"telegram:7", {"Stopped: chat telegram:7 was halted", "Stopped: chat telegram:7 was halted", ""}},
        {"webchat:s1", {"", "Stopped: chat webchat:s1 was halted", ""}},
        {"telegram:8", {"", "", ""}},
        {std::string(security::GLOBAL_SCOPE), {std::string(cr::STOPPED_ALL_TEXT), std::string(cr::STOPPED_ALL_TEXT), std::string(cr::STOPPED_ALL_TEXT)}},
    };
    for (const auto& c : cases) {
        Halts h;
        std::vector<std::unique_ptr<cr::RunningTurns::Turn>> held;
        for (const auto& scopes : std::vector<std::vector<std::string>>{{"telegram:7"}, {"telegram:7", "webchat:s1", "telegram:7"}, {"", ""}})
            held.push_back(h.turns->begin(scopes).value());
        h.failsafe->force_halt(c.halted, "safety word: !STOP");
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i]->stopped().value_or(""), c.why[i]) << c.halted << " / turn " << i;
            EXPECT_EQ(held[i]->token().stop_requested(), !c.why[i].empty()) << c.halted << " / turn " << i;
        }
        EXPECT_EQ(h.turns->running(), 3u);
        held.clear();
        EXPECT_EQ(h.turns->running(), 0u);
    }
}

TEST(RunningTurns, NothingItCoversStartsWhileAHaltHoldsAndAnEscalationHaltsToo) {
    Halts h;
    core::Runtime rt{1};
    int ran = 0;
    auto turn = [&](std::stop_token) -> boost::asio::awaitable<model::ModelResult> {
        ++ran;
        co_return model::ClaudeReply{.text = "answer"};
    };
    auto run = [&](std::vector<std::string> scopes) { return model::text_of(rt.block_on(cr::run_dispatched_turn(h.turns, std::move(scopes), turn))); };

    h.failsafe->force_halt("telegram:7", "safety word: !STOP");
    const auto refused = run({"telegram:7"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Refused: chat telegram:7 is halted; nothing runs for it until !RESUME");
    EXPECT_EQ(refused.error().outcome, model::CallOutcome::Stopped);
    EXPECT_EQ(run({"telegram:8"}), "answer");
    h.failsafe->resume("telegram:7");
    EXPECT_EQ(run({"telegram:7"}), "answer");
    EXPECT_EQ(ran, 2);

    // Circuit-breaker escalations that reach L4 halt as a stop word does: the running turn ends.
    auto running = h.turns->begin({"discord:42"}).value();
    for (int i = 0; i < 4; ++i) h.failsafe->escalate("discord:42", "breaker tripped");
    EXPECT_EQ(running->stopped(), "Stopped: chat discord:42 was halted");

    h.failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
    EXPECT_EQ(run({}).error().text, cr::REFUSED_ALL_TEXT);
    EXPECT_EQ(ran, 2);
    // An answer a turn gives as a halt ends it is not its answer.
    h.failsafe->resume(security::GLOBAL_SCOPE);
    auto halted_midway = [&](std::stop_token) -> boost::asio::awaitable<model::ModelResult> {
        h.failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
        co_return model::ClaudeReply{.text = "answer"};
    };
    const auto stopped = rt.block_on(cr::run_dispatched_turn(h.turns, {}, halted_midway));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, cr::STOPPED_ALL_TEXT);
}

// A chat's own turn is held in the same place as the runs outside the chats: never refused there
// (its chat's gates answer a halted chat, the resume word included), ended by every halt of its
// chat, an escalation's included, and by the gateway's stop, which leaves the other runs to the
// gateway's own stop token.
TEST(RunningTurns, AChatsTurnIsNeverRefusedAndEndsWithEveryHaltOfItsChat) {
    Halts h;
    h.failsafe->force_halt("telegram:7", "safety word: !STOP");
    auto resume_word = h.turns->hold_chat("telegram:7");
    EXPECT_FALSE(resume_word->stopped());
    h.failsafe->resume("telegram:7");

    auto chat = h.turns->hold_chat("webchat:s1");
    auto other_chat = h.turns->hold_chat("webchat:s2");
    auto dispatched = h.turns->begin({"webchat:s1"}).value();
    EXPECT_EQ(h.turns->running("webchat:s1"), 2u);
    for (int i = 0; i < 3; ++i) h.failsafe->escalate("webchat:s1", "circuit breaker: frequency anomaly");
    EXPECT_FALSE(chat->stopped()) << "L3 holds the chat's messages; it does not end its turn";
    h.failsafe->escalate("webchat:s1", "circuit breaker: frequency anomaly");
    EXPECT_EQ(chat->stopped(), "Stopped: chat webchat:s1 was halted");
    EXPECT_TRUE(chat->token().stop_requested());
    EXPECT_EQ(dispatched->stopped(), "Stopped: chat webchat:s1 was halted");
    EXPECT_FALSE(other_chat->stopped());

    auto elsewhere = h.turns->begin({"telegram:8"}).value();
    EXPECT_EQ(h.turns->stop_chats(), 2u) << "the chats whose turns still ran: telegram:7 and webchat:s2";
    EXPECT_TRUE(other_chat->stopped());
    EXPECT_TRUE(resume_word->stopped());
    EXPECT_FALSE(elsewhere->stopped()) << "the gateway's stop ends the runs outside the chats by its own token";

    h.failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
    EXPECT_TRUE(h.turns->hold_chat("telegram:9")) << "a chat's turn is held during a halt of every agent";
    EXPECT_EQ(elsewhere->stopped(), cr::STOPPED_ALL_TEXT);
}
