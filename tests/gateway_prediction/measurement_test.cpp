// The conversation measurements, the outcome and the error's categories, as tables of cases.
#include "gateway/prediction/error_record.hpp"
#include "gateway/prediction/metrics.hpp"
#include "gateway/prediction/outcome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pr = vellomar::gateway::prediction;

namespace {

// Feeds short sessions, built by chat from role and text pairs, to the functions that measure a
// conversation, judge its outcome and grade a prediction error. Each table row is run on its own
// through measure or extract_outcome, and a failing row is named by its text. The last test takes
// the error record alone: categorize places a score between the cuts, and apply_outcome then
// raises the score and grades it again when the conversation failed.
std::vector<pr::ConversationMessage> chat(std::initializer_list<std::pair<const char*, const char*>> msgs) {
    std::vector<pr::ConversationMessage> out;
    for (auto [role, text] : msgs) out.push_back({role, text});
    return out;
}

// Sets high_context and leaves the rest of the cultural context at its defaults, so two rows that
// differ in this flag differ in nothing else.
pr::ConversationMetrics measure(const std::vector<pr::ConversationMessage>& m, bool high_context = true) {
    pr::CulturalContext c;
    c.high_context = high_context;
    return pr::extract_metrics("s", "a", "u", m, c);
}

}  // namespace

TEST(Metrics, EmptySessionMeasuresNothing) {
    auto m = pr::extract_metrics("s", "a", "u", {});
    EXPECT_EQ(m.message_count, 0U);
    // The average over no messages is 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(m.avg_response_length, 0.0);
    EXPECT_EQ(m.language, "unknown");
    EXPECT_TRUE(m.topics.empty());
    EXPECT_TRUE(m.user_text.empty());
}

TEST(Metrics, FollowUpsInBothModes) {
    struct Case {
        std::string third;
        bool high;
        std::uint32_t want;
    };
    const std::string sixty(60, 'x');
    // With high false a short reply counts whatever it says, so "ok" gives 1; sixty characters
    // count only with a question mark, ASCII or full-width. With high true "ok" drops to 0, while
    // 好嗎, which ends in a question particle, still gives 1.
    const std::vector<Case> cases = {
        {"ok", false, 1},         {"ok", true, 0},      {"好嗎", false, 1}, {"好嗎", true, 1},
        {sixty, false, 0},        {sixty + "?", false, 1}, {sixty + "？", false, 1},
    };
    for (const auto& c : cases) {
        auto m = measure({{"user", "x"}, {"assistant", "y"}, {"user", c.third}}, c.high);
        EXPECT_EQ(m.follow_up_count, c.want) << c.third << " high=" << c.high;
    }
}

TEST(Metrics, FeedbackClassification) {
    struct Case {
        std::vector<pr::ConversationMessage> msgs;
        bool high;
        std::string key;  // empty: nothing classified
        double score;
        std::uint32_t corrections;
    };
    // The score and the correction count are separate: an indirect disagreement scores 0.09 but is
    // no correction. Its sentence appears twice to show that it is recognised in high-context mode
    // alone. Rephrasing needs an earlier user message to compare with, hence the three-message
    // session.
    const std::vector<Case> cases = {
        {chat({{"user", "不是，我的意思是這樣"}}), true, "Clarification", 0.1, 1},
        {chat({{"user", "I mean the other file"}}), true, "", 0.0, 0},
        {chat({{"user", "That's wrong"}}), true, "ExplicitCorrection", 1.0, 1},
        {chat({{"user", "No, thanks"}}), true, "AwareWithoutFix", 0.6, 1},
        {chat({{"user", "但我覺得還好"}}), false, "", 0.0, 0},
        {chat({{"user", "但我覺得還好"}}), true, "IndirectDisagreement", 0.09, 0},
        {chat({{"user", "show the log file"}, {"assistant", "here"}, {"user", "show the log file"}}), true, "Rephrasing", 0.3, 1},
    };
    for (const auto& c : cases) {
        auto m = measure(c.msgs, c.high);
        if (c.key.empty()) {
            EXPECT_TRUE(m.feedback_signals.empty()) << c.msgs.back().content;
        } else {
            // The subscript adds a missing key with 0, so an unrecognised signal fails this
            // comparison and does not throw.
            EXPECT_EQ(m.feedback_signals[c.key], 1U) << c.msgs.back().content;
        }
        EXPECT_NEAR(m.feedback_score, c.score, 1e-9) << c.msgs.back().content;
        EXPECT_EQ(m.correction_count, c.corrections) << c.msgs.back().content;
    }
}

TEST(Metrics, LanguageKeywordsAndBigrams) {
    // The share of the scripts decides, not their mere presence: 2 CJK characters against 5 Latin
    // letters give en, 3 against 2 give zh.
    EXPECT_EQ(measure(chat({{"user", "你好 hello"}})).language, "en");
    EXPECT_EQ(measure(chat({{"user", "你好嗎 hi"}})).language, "zh");
    EXPECT_EQ(pr::extract_keywords("the cat and the cat", 5), std::vector<std::string>{"cat"});
    // The text holds 你好, 好你 and 你好 again. Repeats are merged, and the more frequent bigram comes
    // first.
    EXPECT_EQ(pr::extract_keywords("你好你好", 5), (std::vector<std::string>{"你好", "好你"}));
    EXPECT_TRUE(pr::extract_keywords("hello, naïve", 5).empty());
    // Repeats count: "abab" has ab twice and ba once, "ab" has ab once, so 1 is shared out of 3.
    // Plain sets would give 1 / 2.
    EXPECT_NEAR(pr::char_bigram_jaccard("abab", "ab"), 1.0 / 3.0, 1e-12);
    EXPECT_EQ(pr::char_bigram_jaccard("", ""), 0.0);
    // This code point lies above U+FFFF, so the check must work on whole code points and not on
    // 16-bit units.
    EXPECT_TRUE(pr::is_cjk(U'\U00020000'));
    EXPECT_FALSE(pr::is_cjk(U'\u3042'));  // kana is not CJK here
}

TEST(Outcome, Classification) {
    using T = pr::OutcomeTaskType;
    using S = pr::Satisfaction;
    using C = pr::Completion;
    struct Case {
        std::vector<pr::ConversationMessage> msgs;
        T type;
        S sat;
        C comp;
    };
    // Fills up at the front, so the message under test stays last and only the length of the
    // session changes.
    auto pad = [](std::vector<pr::ConversationMessage> m, std::size_t n) {
        while (m.size() < n) m.insert(m.begin(), {"assistant", "ok"});
        return m;
    };
    // The same question is a Question among 4 messages and a LongConversation among 8, so length
    // takes precedence. A complaint outweighs praise in the same session, and a code fence makes
    // it Coding where the word debug does not.
    const std::vector<Case> cases = {
        {chat({{"assistant", "hi"}}), T::Chat, S::Neutral, C::Unknown},
        {chat({{"user", "look"}, {"assistant", "```x```"}}), T::Coding, S::Neutral, C::Unknown},
        {chat({{"user", "please debug"}}), T::Chat, S::Neutral, C::Unknown},
        {chat({{"user", "plan the next step"}}), T::Planning, S::Neutral, C::Unknown},
        {pad(chat({{"user", "is it ok?"}}), 4), T::Question, S::Neutral, C::Unknown},
        {pad(chat({{"user", "is it ok?"}}), 8), T::LongConversation, S::Neutral, C::Unknown},
        {chat({{"user", "great, thanks"}, {"user", "that's wrong"}}), T::Chat, S::Dissatisfied, C::Failed},
        {chat({{"user", "it works now"}}), T::Chat, S::Satisfied, C::Completed},
        {chat({{"user", "nothing is bad here"}}), T::Chat, S::Dissatisfied, C::Failed},
    };
    for (const auto& c : cases) {
        auto o = pr::extract_outcome("s", "a", c.msgs);
        EXPECT_EQ(o.task_type, c.type) << c.msgs.back().content;
        EXPECT_EQ(o.satisfaction, c.sat) << c.msgs.back().content;
        EXPECT_EQ(o.completion, c.comp) << c.msgs.back().content;
    }
    // Each of the three messages counts as corrected, and the emoji reported is the one in the
    // last message, not the first.
    auto o = pr::extract_outcome(
        "s", "a", chat({{"user", "incorrect 👎"}, {"user", "incorrect, try again"}, {"user", "incorrect 👍"}}));
    EXPECT_EQ(o.corrected_messages, 3U);
    EXPECT_EQ(o.feedback_emoji, "👍");
}

TEST(ErrorRecord, CutsAndOutcome) {
    const pr::Thresholds t;
    // A score equal to a cut belongs to the category above it.
    EXPECT_EQ(pr::categorize(0.2, t), pr::ErrorCategory::Moderate);
    EXPECT_EQ(pr::categorize(0.8, t), pr::ErrorCategory::Critical);
    EXPECT_EQ(pr::categorize(0.19, t), pr::ErrorCategory::Negligible);
    // NaN compares false with each cut, so it ends in the most severe category and does not pass
    // as negligible.
    EXPECT_EQ(pr::categorize(std::nan(""), t), pr::ErrorCategory::Critical);

    pr::ConversationOutcome failed;
    failed.completion = pr::Completion::Failed;
    // A failure adds 0.15 of the distance left to 1: 0.8 becomes 0.8 + 0.15 * 0.2 = 0.83, and 1.0
    // stays at 1.0. The score therefore cannot leave its range.
    for (auto [before, after] : {std::pair{0.0, 0.15}, {1.0, 1.0}, {0.8, 0.83}}) {
        pr::PredictionError e;
        e.composite_error = before;
        e.category = pr::categorize(before, t);
        pr::apply_outcome(e, failed, t);
        EXPECT_NEAR(e.composite_error, after, 1e-12);
        EXPECT_TRUE(e.task_completion_failure);
    }
    // No category is set here, so Critical can only come from apply_outcome grading the raised
    // score itself.
    pr::PredictionError e;
    e.composite_error = 0.8;
    pr::apply_outcome(e, failed, t);
    EXPECT_EQ(e.category, pr::ErrorCategory::Critical);

    pr::ConversationOutcome fine;
    fine.completion = pr::Completion::Completed;
    fine.satisfaction = pr::Satisfaction::Satisfied;
    pr::PredictionError same;
    same.composite_error = 0.3;
    pr::apply_outcome(same, fine, t);
    // Exact equality is meant: a good outcome leaves the score untouched.
    EXPECT_EQ(same.composite_error, 0.3);
    EXPECT_FALSE(same.task_completion_failure);
}
