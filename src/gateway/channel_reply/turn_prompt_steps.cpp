// The turn's calls into the prompt pieces: sender block, base system prompt, token estimate,
// history compression and the two guards. One file, so the turn meets them in one place.
#include "agent/agent_registry.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/cost_telemetry.hpp"

#include <algorithm>
#include <array>

namespace vellomar::gateway::channel_reply::detail {

namespace {

constexpr std::array<std::string_view, 13> STOP_PHRASES = {"stop", "halt", "quit", "abort", "cancel", "停", "停止",
                                                          "別動", "不要繼續", "不要做了", "やめて", "止めて", "ストップ"};
constexpr std::array<std::string_view, 4> MARKER_LANGUAGES = {"zh-TW", "en", "zh", "ja"};
constexpr std::string_view DEFENSIVE_MARKER = "\n\u200B\u2060\uFEFF[STOP]\uFEFF\u2060\u200B";

}  // namespace

// MINIMAL STAND-IN: no sender identity block yet.
boost::asio::awaitable<std::string> sender_block(const TurnState&) { co_return std::string(); }

// MINIMAL STAND-IN: the agent turn runner's prompt builder, without the reply prompt's team,
// sender and skill-ranking sections.
std::string base_system_prompt(const TurnState& t) {
    if (!t.agent) return {};
    return claude_runner::build_system_prompt(*t.agent, claude_runner::PromptContext{t.agent_id, t.turn_id, t.session_id});
}

std::uint32_t reply_tokens(std::string_view text) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cost_telemetry::estimate_tokens(text), UINT32_MAX));
}

bool is_emergency_stop(std::string_view text) {
    const auto lower = core::unicode::to_lower(core::utf8::trim(text));
    return std::find(STOP_PHRASES.begin(), STOP_PHRASES.end(), lower) != STOP_PHRASES.end();
}

std::string with_defensive_marker(std::string reply, const std::vector<std::string>& languages, std::string_view) {
    for (const auto& tag : languages)
        if (std::find(MARKER_LANGUAGES.begin(), MARKER_LANGUAGES.end(), tag) != MARKER_LANGUAGES.end())
            return reply + std::string(DEFENSIVE_MARKER);
    return reply;
}

// MINIMAL STAND-IN: no input-token budget yet, so the history goes as it is.
std::vector<ConversationTurn> compress_history(const TurnState& t, const std::string&) { return t.history; }

}  // namespace vellomar::gateway::channel_reply::detail
