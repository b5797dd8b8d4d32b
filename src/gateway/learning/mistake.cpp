#include "gateway/learning/mistake.hpp"

#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::learning {

namespace {

constexpr std::string_view CATEGORY_NAMES[] = {"factual", "behavioral", "capability", "safety", "hallucination"};

}  // namespace

std::string_view to_string(MistakeCategory category) { return CATEGORY_NAMES[static_cast<std::size_t>(category)]; }

MistakeCategory mistake_category_from(std::string_view text) {
    for (std::size_t i = 0; i < std::size(CATEGORY_NAMES); ++i)
        if (CATEGORY_NAMES[i] == text) return static_cast<MistakeCategory>(i);
    return MistakeCategory::Behavioral;
}

std::string truncate_str(std::string_view text) {
    if (core::utf8::count_chars(text) <= 200) return std::string(text);
    return std::string(core::utf8::first_chars(text, 197)) + "...";
}

std::string MistakeEntry::to_prompt_section() const {
    const auto session = session_id.substr(0, core::utf8::floor_boundary(session_id, std::min<std::size_t>(8, session_id.size())));
    auto out = fmt::format("- **[{}]** Session `{}`\n  Input: {}\n  Issue: {}", core::utf8::ascii_upper(to_string(category)),
                           session, input_summary, what_went_wrong);
    if (ground_truth) out += fmt::format("\n  Ground truth: {}", *ground_truth);
    return out;
}

MistakeEntry build_mistake_entry(std::string_view agent_id, std::string_view session_id, MistakeCategory category,
                                 std::string_view user_input, std::string_view agent_response,
                                 std::string_view what_went_wrong, std::optional<std::string> ground_truth) {
    MistakeEntry e;
    e.id = core::uuid_v4();
    e.agent_id = agent_id;
    e.timestamp = core::now_utc();
    e.category = category;
    e.session_id = session_id;
    e.input_summary = truncate_str(user_input);
    e.agent_response_summary = truncate_str(agent_response);
    e.what_went_wrong = what_went_wrong;
    e.ground_truth = std::move(ground_truth);
    e.gradient = TextGradient::blocking("InnerLoop", "conversation", what_went_wrong,
                                        fmt::format("Address this {} issue in SOUL.md", to_string(category)));
    return e;
}

}  // namespace vellomar::gateway::learning
