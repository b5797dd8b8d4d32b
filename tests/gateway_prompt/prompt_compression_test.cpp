/*
 * Checks the token estimate and the stages that shrink a chat history until a request fits its
 * budget. enforce_budget estimates system prompt, history and new message together, applies the
 * stages in order and stops at the first result that fits; if none does, it returns an error with
 * the stages tried and the last estimate. Single stages are also called directly, to pin their
 * limits and exceptions. Tests that count log lines need the info level, which their fixture sets.
 */
#include "core/log.hpp"
#include "gateway/prompt/prompt_compression.hpp"
#include "gateway/prompt/tool_classifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace vellomar;
using namespace vellomar::gateway::prompt;

// Takes a string as its unit because a character such as "語" is several bytes long, which
// std::string's fill constructor cannot repeat.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Counts the lines that contain the text, so two hits in one line count once.
std::size_t count_lines(const log::Capture& logs, std::string_view text) {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The log filter is shared by the whole process. TearDown puts it back to warn so that later tests
// do not run at the info level.
class InfoLogs : public ::testing::Test {
protected:
    void SetUp() override { log::set_filter(*log::Filter::parse("info")); }
    void TearDown() override { log::set_filter(*log::Filter::parse("warn")); }
};

TEST(PromptEstimate, CountsCharactersNotBytes) {
    EXPECT_EQ(estimate_text_tokens(""), 0u);
    // These three characters take nine bytes but cost the same 2 tokens as "abc" in the request
    // below.
    EXPECT_EQ(estimate_text_tokens("日本語"), 2u) << "three CJK characters";
    EXPECT_EQ(estimate_text_tokens("abcd"), 3u);
    // An empty message still costs its 4 tokens; roles are free.
    EXPECT_EQ(estimate_request_tokens("abc", {{"a-long-role-name", ""}}, "de"), 2u + 4u + 2u);
}

TEST(CompressionStages, TrimAtTheCharacterLimit) {
    struct Case {
        std::string content;
        bool pressure;
        std::string want;
    };
    // 800 characters here are 2400 bytes. A limit counted in bytes would already cut this text,
    // and might cut inside a character.
    const std::string cjk800 = repeat("語", 800);
    // Up to 800 characters pass untouched, or 200 under pressure; the first character beyond is
    // cut and reported. The 201-character content appears twice to show that pressure alone makes
    // the difference.
    const Case cases[] = {
        {std::string(800, 'x'), false, std::string(800, 'x')},
        {std::string(801, 'x'), false, std::string(800, 'x') + "\n[trimmed 1 chars]"},
        {cjk800 + "語", false, cjk800 + "\n[trimmed 1 chars]"},
        {std::string(201, 'x'), true, std::string(200, 'x') + "\n[trimmed 1 chars]"},
        {std::string(201, 'x'), false, std::string(201, 'x')},
    };
    for (const auto& c : cases) {
        auto out = hermes_trim({{"Tool", c.content}}, c.pressure);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (OwnedChatMessage{"Tool", c.want})) << c.content.size() << " pressure " << c.pressure;
    }
}

TEST(CompressionStages, ToolEchoesOutsideTheNewestThreeAreStripped) {
    const std::string big(5000, 't');
    EXPECT_EQ(drop_oldest_tool_echoes({{"tool", big}, {"user", "u"}, {"assistant", "a"}}, false)[0].content, big)
        << "three messages are all protected";
    // Seven messages, so indices 4 to 6 are the protected newest three and 0 to 3 are open to
    // stripping. Of those, "tool" and "function" are stripped, while "Tool" and "user" are left
    // alone.
    ChatMessages in = {{"tool", big}, {"Tool", big}, {"function", "ééé"}, {"user", "u"}, {"tool", "x"}, {"assistant", "a"}, {"tool", "y"}};
    auto out = drop_oldest_tool_echoes(in, true);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0].content, "[tool_echo stripped — original 5000 bytes, recall via tool_call_history]");
    EXPECT_EQ(out[1].content, big) << "role names are case-sensitive";
    // The note gives the size in bytes: each "é" takes two, so three characters are reported as 6.
    EXPECT_EQ(out[2].content, "[tool_echo stripped — original 6 bytes, recall via tool_call_history]");
    EXPECT_EQ(out[3], in[3]);
    for (std::size_t i = 4; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]) << "tail " << i;
    // This stage hands the same history back unchanged, even under pressure.
    EXPECT_EQ(bisect_and_summarize(in, true), in);
}

TEST_F(InfoLogs, BudgetEnforcementStopsAtTheFirstStageThatFits) {
    const ChatMessages history = {{"user", std::string(3000, 'u')}, {"assistant", "ok"}};
    // A budget equal to the estimate counts as fitting, so no stage runs and the history comes
    // back as it was.
    const auto exact = estimate_request_tokens("sys", history, "hi");
    {
        log::Capture logs;
        auto kept = enforce_budget("sys", history, "hi", exact, standard_stages(), false);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, history);
        EXPECT_EQ(count_lines(logs, "compression"), 0u) << "at the budget nothing is logged";
    }
    // A fresh capture, opened after the first one has ended, so the counts below belong to the
    // second call alone.
    log::Capture logs;
    auto trimmed = enforce_budget("sys", history, "hi", 700, standard_stages(), false);
    ASSERT_TRUE(trimmed);
    // The first stage cuts 3000 characters to 800 and reports the other 2200. That fits 700
    // tokens, so the later stages are not tried and one applied stage is logged.
    EXPECT_EQ((*trimmed)[0].content, std::string(800, 'u') + "\n[trimmed 2200 chars]");
    EXPECT_EQ(count_lines(logs, "compression stage applied"), 1u);
    EXPECT_EQ(count_lines(logs, "prompt over budget — entering compression pipeline"), 1u);
}

TEST_F(InfoLogs, BudgetFailureNamesEveryStageAndTheLastEstimate) {
    log::Capture logs;
    // The stages work on the history, not on the system prompt, so these 3000 characters keep the
    // request above 10 tokens whatever is cut.
    const std::string system(3000, 's');
    auto out = enforce_budget(system, {{"user", std::string(900, 'u')}}, "hi", 10, standard_stages(), false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stages, (std::vector<std::string>{"hermes_trim", "drop_oldest_tool_echoes", "bisect_and_summarize"}));
    // The first stage alone changes something here, from 900 characters to 800 plus the note. The
    // other two leave the user message as it is but are still named and logged as applied.
    EXPECT_EQ(out.error().final_tokens, estimate_request_tokens(system, {{"user", std::string(800, 'u') + "\n[trimmed 100 chars]"}}, "hi"));
    EXPECT_EQ(out.error().budget, 10u);
    EXPECT_EQ(count_lines(logs, "compression stage applied"), 3u);
    EXPECT_TRUE(logs.contains("compression pipeline failed to bring request under budget"));
}

TEST(ToolResultFidelity, ReadByVariantNameOnly) {
    namespace tc = gateway::prompt;
    EXPECT_EQ(tc::parse_tool_result_fidelity("Summarized"), tc::ToolResultFidelity::Summarized);
    // The name must match in case too; a lowercase spelling gives an error instead of a fallback
    // value.
    auto bad = tc::parse_tool_result_fidelity("summarized");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("variant identifier"), std::string::npos);
}

}  // namespace
