#include "gateway/prediction/outcome.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <array>

namespace vellomar::gateway::prediction {

namespace {

constexpr std::array<std::string_view, 12> CODING_TERMS = {"source code", "function", "debug", "compile",
                                                           "bug fix",     "implement", "refactor", "寫程式",
                                                           "程式碼",      "代碼",      "測試",     "錯誤"};
constexpr std::array<std::string_view, 11> PLANNING_TERMS = {"plan", "step", "roadmap", "strategy", "schedule", "phase",
                                                             "計畫", "步驟", "規劃",    "方案",     "流程"};
constexpr std::array<std::string_view, 8> QUESTION_WORDS = {"？", "什麼", "怎麼", "為什麼", "如何", "how ", "what ", "why "};
constexpr std::array<std::string_view, 12> NEGATIVE = {"wrong", "bad",  "terrible", "useless", "doesn't work", "not what i",
                                                       "不對",  "錯了", "沒用",     "太爦",    "不行",         "👎"};
constexpr std::array<std::string_view, 19> POSITIVE = {"thank", "thanks", "perfect", "great", "awesome", "excellent", "good job",
                                                       "works", "nice",   "謝謝",    "感謝",  "太棒",    "很好",      "讚",
                                                       "完美",  "可以",   "👍",      "❤",     "🎉"};
constexpr std::array<std::string_view, 11> COMPLETION = {"done", "works", "solved", "fixed", "got it", "that's it",
                                                         "好了", "搞定",  "完成",   "沒問題", "可以了"};
constexpr std::array<std::string_view, 9> CORRECTIONS = {"that's wrong", "that is wrong", "incorrect", "try again", "not what i",
                                                         "please redo",  "錯了",          "不對",      "重來"};

template <std::size_t N>
std::size_t count_terms(std::string_view text, const std::array<std::string_view, N>& terms) {
    return static_cast<std::size_t>(
        std::ranges::count_if(terms, [&](std::string_view t) { return text.find(t) != std::string_view::npos; }));
}

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& terms) {
    return count_terms(text, terms) > 0;
}

}  // namespace

ConversationOutcome extract_outcome(std::string_view session_id, std::string_view agent_id,
                                    const std::vector<ConversationMessage>& messages) {
    ConversationOutcome out;
    out.session_id = session_id;
    out.agent_id = agent_id;
    std::vector<std::string> user;  // lowercased, in order
    std::vector<const std::string*> user_raw;
    std::string joined;
    bool fence = false;
    for (const auto& m : messages) {
        if (m.content.find("```") != std::string::npos) fence = true;
        if (m.role != "user") continue;
        user.push_back(core::unicode::to_lower(m.content));
        user_raw.push_back(&m.content);
        if (user.size() > 1) joined += ' ';
        joined += user.back();
    }
    const std::size_t total = messages.size();

    if (count_terms(joined, CODING_TERMS) + (fence ? 3 : 0) >= 2) out.task_type = OutcomeTaskType::Coding;
    else if (count_terms(joined, PLANNING_TERMS) >= 2) out.task_type = OutcomeTaskType::Planning;
    else if (joined.find('?') != std::string::npos || has_any(joined, QUESTION_WORDS))
        out.task_type = total >= 7 ? OutcomeTaskType::LongConversation : OutcomeTaskType::Question;
    else if (joined.find("where ") != std::string::npos && total <= 6) out.task_type = OutcomeTaskType::Question;
    else if (joined.find("where ") == std::string::npos && total < 5) out.task_type = OutcomeTaskType::Chat;
    else out.task_type = OutcomeTaskType::LongConversation;

    const std::size_t last_two = std::min<std::size_t>(user.size(), 2);
    bool negative = false, positive = false;
    for (std::size_t i = user.size() - last_two; i < user.size(); ++i) {
        negative = negative || has_any(user[i], NEGATIVE);
        positive = positive || has_any(user[i], POSITIVE);
    }
    out.satisfaction = negative ? Satisfaction::Dissatisfied : positive ? Satisfaction::Satisfied : Satisfaction::Neutral;

    if (user.empty()) out.completion = Completion::Unknown;
    else if (has_any(user.back(), COMPLETION)) out.completion = Completion::Completed;
    else if (out.satisfaction == Satisfaction::Dissatisfied) out.completion = Completion::Failed;
    else if (out.satisfaction == Satisfaction::Satisfied) out.completion = Completion::Completed;
    else out.completion = Completion::Unknown;

    out.corrected_messages =
        static_cast<std::uint32_t>(std::ranges::count_if(user, [](const std::string& u) { return has_any(u, CORRECTIONS); }));

    for (std::size_t back = 0; back < 3 && back < user_raw.size(); ++back) {
        const auto& text = *user_raw[user_raw.size() - 1 - back];
        if (text.find("👍") != std::string::npos) {
            out.feedback_emoji = "👍";
            break;
        }
        if (text.find("👎") != std::string::npos) {
            out.feedback_emoji = "👎";
            break;
        }
    }
    return out;
}

}  // namespace vellomar::gateway::prediction
