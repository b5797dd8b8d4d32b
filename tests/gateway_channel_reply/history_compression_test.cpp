#include "core/log.hpp"
#include "gateway/channel_reply/history_compression.hpp"
#include "gateway/channel_reply/sentiment.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace vellomar;
namespace chr = vellomar::gateway::channel_reply;
namespace model = vellomar::gateway::model;

TEST(UserSentiment, KeywordsPositiveFirst) {
    struct Case {
        std::string_view message;
        std::optional<chr::Sentiment> want;
    };
    const Case cases[] = {{"THANKS", chr::Sentiment::Positive},  {"not good", chr::Sentiment::Positive},
                          {"I know", chr::Sentiment::Negative},  {"prefix", chr::Sentiment::Negative},
                          {"太好了 👍", chr::Sentiment::Positive}, {"錯了", chr::Sentiment::Negative},
                          {"what time is it", std::nullopt},     {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(chr::detect_user_sentiment(c.message), c.want) << c.message;
}

class HistoryBudget : public ::testing::Test {
protected:
    test::TempHome home;
    std::vector<model::ConversationTurn> history = {{"user", std::string(3000, 'u')}, {"assistant", "ok"}};

    std::vector<model::ConversationTurn> compress(const std::string& agent_toml) {
        home.write("agents/ops/agent.toml", agent_toml);
        return chr::maybe_compress_history("sys", history, "hi", "ops", home / "agents/ops");
    }
};

TEST_F(HistoryBudget, NoBudgetLeavesTheHistoryAlone) {
    for (const auto* toml : {"", "[budget]\nmax_input_tokens = 0\n", "[budget]\nmax_input_tokens = -5\n"})
        EXPECT_EQ(compress(toml).at(0).content, history[0].content) << toml;
}

TEST_F(HistoryBudget, BudgetComesFromTheAnsweringAgentsDirectory) {
    // Another home in the environment must not lend its agent's budget, nor take this one's away.
    test::TempHome elsewhere;
    elsewhere.write("agents/ops/agent.toml", "");
    const char* before = std::getenv("VELLOMAR_HOME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("VELLOMAR_HOME", elsewhere.path().c_str(), 1);
    auto out = compress("[budget]\nmax_input_tokens = 700\n");
    if (saved) ::setenv("VELLOMAR_HOME", saved->c_str(), 1);
    else ::unsetenv("VELLOMAR_HOME");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].content, std::string(800, 'u') + "\n[trimmed 2200 chars]");
    EXPECT_EQ(out[1].content, "ok");
}

TEST_F(HistoryBudget, HopelessBudgetSendsTheFullHistoryWithAWarning) {
    log::Capture logs;
    auto out = compress("[budget]\nmax_input_tokens = 3\n");
    EXPECT_EQ(out.at(0).content, history[0].content);
    EXPECT_TRUE(logs.contains("budget enforcement: compression pipeline insufficient; proceeding with full history"));
    EXPECT_TRUE(logs.contains("agent_id=ops"));
}

}  // namespace
