// The session stretch of a reply turn: the session row, the user's message, the history the
// model is given, the pinned instructions (with the user's confirmation of a question), the
// key facts about the user and the final system prompt.
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/channel_reply/turn_state.hpp"
#include "gateway/chat/session.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::size_t PINNED_EXTEND_BELOW = 1000;
constexpr std::size_t CONFIRMATION_BYTES = 200;
constexpr std::uint32_t KEY_FACT_LIMIT = 3;

// A message stored before this process began was stored by an earlier run of the gateway.
const core::Timestamp PROCESS_START = core::now_utc();

std::string without_speaker_prefix(const std::string& text) {
    // A message must not pass itself off as another speaker of the stored conversation.
    if (text.starts_with("assistant:") || text.starts_with("system:")) return "[user input] " + text;
    return text;
}

}  // namespace

std::optional<std::string> lookup_key_facts(memory::SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view session_id,
                                            std::string_view query) {
    // The facts are filed under the chat they came from, as the after-reply task parses the
    // session id; any other chat's would tell this user what someone else said of themselves.
    const auto [channel, chat_id] = parse_session_id_parts(session_id);
    auto facts = engine.search_chat_facts(agent_id, {channel, chat_id}, query, KEY_FACT_LIMIT);
    if (!facts || facts->empty()) return std::nullopt;
    std::string out;
    for (const auto& fact : *facts) {
        if (!out.empty()) out += '\n';
        out += "- ";
        out += fact.fact;
    }
    return out;
}

namespace detail {

boost::asio::awaitable<void> load_conversation(TurnState& t) {
    const auto& ctx = *t.ctx;
    auto sessions = ctx.session_manager;
    t.stored_user_content = without_speaker_prefix(t.text);
    if (!t.user_id.empty() && t.user_id != "anonymous")
        t.stored_user_content = fmt::format("[sender_id: {}]\n{}", t.user_id, t.stored_user_content);
    const auto tokens = reply_tokens(t.stored_user_content);

    auto load = [&]() {
        // Its outcome changes nothing: a session of another agent still gets this turn.
        (void)sessions->get_or_create(t.session_id, t.agent_id);
        (void)bound_to_earlier_agent(t);
        bool appended = true;
        // A turn an earlier run began and never answered (the intake runs it again after the
        // restart) stored this message then: it is kept once.
        if (auto stored = sessions->append_message_once(t.session_id, "user", t.stored_user_content, tokens, PROCESS_START); !stored) {
            appended = false;
            log::warn(TURN_TARGET, "Failed to save user message to session: {}", stored.error().to_string());
        } else {
            t.stored_message_id = *stored;
        }
        const auto summary = sessions->get_summary(t.session_id).value_or(chat::PriorSummary{});
        std::string prior;
        std::vector<model::ConversationTurn> history;
        // The newest row is this turn's message only when it was stored; otherwise it is an
        // earlier message the model must still see.
        auto stored = sessions->recent_history(t.session_id, HISTORY_KEEP_TURNS, appended);
        if (!stored) {
            log::warn(TURN_TARGET, "Failed to load session messages: {}", stored.error().to_string());
        } else {
            if (!core::utf8::trim(summary.text).empty())
                history.push_back(
                    {"assistant", fmt::format("[summary of earlier turns 1..={}]\n{}", summary.through_turn, summary.text)});
            prior = std::move(stored->prior);
            // Turns the summary covers are left out; `recent` holds the last of all the turns.
            const std::size_t count = stored->turn_count;
            const std::size_t skip = std::min<std::size_t>(summary.through_turn, count);
            const std::size_t first_recent = count - stored->recent.size();
            for (std::size_t i = std::max(skip, first_recent); i < count; ++i) {
                auto& turn = stored->recent[i - first_recent];
                history.push_back({std::move(turn.role), std::move(turn.content)});
            }
        }
        std::string pinned = sessions->get_pinned(t.session_id).value_or(std::string());
        if (!history.empty() && !pinned.empty() && pinned.size() < PINNED_EXTEND_BELOW) {
            const model::ConversationTurn* last_assistant = nullptr;
            for (const auto& turn : history)
                if (turn.role == "assistant") last_assistant = &turn;
            if (last_assistant && (last_assistant->content.find("？") != std::string::npos ||
                                   last_assistant->content.find('?') != std::string::npos)) {
                pinned = fmt::format("{}\n- 用戶確認：{}", pinned, core::truncate_bytes(t.stored_user_content, CONFIRMATION_BYTES));
                (void)sessions->set_pinned(t.session_id, pinned);
            }
        }
        std::optional<std::string> facts;
        if (ctx.memory_db && ctx.memory_engines) {
            if (auto engine = ctx.memory_engines->get(*ctx.memory_db))
                facts = lookup_key_facts(**engine, t.agent_id, t.session_id, t.stored_user_content);
        }
        return std::make_tuple(std::move(history), std::move(prior), std::move(pinned), std::move(facts));
    };
    auto [history, prior, pinned, facts] = co_await core::on_blocking_pool(std::move(load));

    t.history = std::move(history);
    t.history_flag = !t.history.empty();
    t.pinned = std::move(pinned);
    if (facts) t.system_prompt = fmt::format("{}\n\n## Key Facts About This User\n{}", t.system_prompt, *facts);
    if (!prior.empty()) t.system_prompt = fmt::format("{}\n\n## Prior Conversation Summary\n{}", t.system_prompt, prior);
    if (!t.pinned.empty())
        t.system_prompt = fmt::format(
            "{}\n\n## Pinned Task Instructions\nThe user's core task requirements (ALWAYS follow these throughout the "
            "conversation):\n{}",
            t.system_prompt, t.pinned);
    t.turn_start = core::to_rfc3339(core::now_utc());
}

boost::asio::awaitable<void> forget_stopped_message(const TurnState& t) {
    if (!t.stored_message_id) co_return;
    auto hide = [&] { return t.ctx->session_manager->hide_message(t.session_id, *t.stored_message_id); };
    if (auto hidden = co_await core::on_blocking_pool(std::move(hide)); !hidden)
        log::warn(TURN_TARGET, "Failed to take the stopped message out of the session: {}", hidden.error().to_string());
}

}  // namespace detail

}  // namespace vellomar::gateway::channel_reply
