// SessionManager: every chat conversation of the gateway in `<home>/sessions.db`, one row per
// session and one per message. Channels, the reply pipeline, chat commands, the summariser and
// the clean-up loop share one manager; other components open the file themselves and rely on
// its schema.
//
// Operations block; callers on I/O threads run them through core::on_blocking_pool. Four
// connections serve four operations at once; a fifth waits for whichever is given back first.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"
#include "gateway/learning/conversation.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::chat {

struct Session {
    std::string id;
    std::string agent_id;
    std::string summary;
    std::uint32_t total_tokens = 0;
    std::string last_active;
    std::string model;
};

// A stored message is the learning engines' conversation message, so a turn's history reaches
// them without a copy into a second form.
using SessionMessage = learning::ConversationMessage;

struct SummaryCandidate {
    std::string session_id;
    std::string agent_id;
    std::uint32_t turn_count = 0;
    std::uint32_t summarized_through_turn = 0;
    std::optional<std::uint64_t> secs_since_last_summary;
};

// The messages a compression summarises, and the id of the last of them: the summary replaces
// exactly these, so a message appended while the summary is being written stays.
struct CompressionSource {
    std::vector<SessionMessage> messages;
    std::int64_t through_id = 0;  // 0: the session holds no message
};

// What a reply turn gives the model of its session: the text of the last non-empty `system`
// message, how many other messages there are, and the last of them, oldest first.
struct RecentHistory {
    std::string prior;
    std::size_t turn_count = 0;
    std::vector<SessionMessage> recent;
};

struct PriorSummary {
    std::string text;
    std::uint32_t through_turn = 0;
};

// The model every new session is written with.
inline constexpr std::string_view SESSION_MODEL = "claude-sonnet-4-6";
// The history that force_compress leaves behind.
inline constexpr std::string_view FORCE_COMPRESS_TEXT =
    "[Session force-compressed \u2014 history cleared to free token budget]";

class SessionManager {
public:
    static constexpr std::size_t POOL_SIZE = 4;
    // How long force_compress waits for a connection before it gives up.
    static constexpr std::chrono::seconds FORCE_COMPRESS_LIMIT{10};

    static Result<std::shared_ptr<SessionManager>> open(const std::filesystem::path& path);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the row when missing; a session owned by another agent is an error.
    Result<Session> get_or_create(std::string_view session_id, std::string_view agent_id);
    // Binds a stored session of the agent to this making of it (agent::agent_incarnation) the
    // first time; false when it is bound to another making: that agent was removed, and one of
    // the same name made since must not take its conversation. A session not stored yet, or
    // stored for another agent, is not refused.
    Result<bool> bind_agent_incarnation(std::string_view session_id, std::string_view agent_id, std::string_view incarnation);
    // The message stays stored even when updating the session's total then fails; gives the
    // stored message's id.
    Result<std::int64_t> append_message(std::string_view session_id, std::string_view role, std::string_view content,
                                        std::uint32_t tokens);
    // As append_message, unless the newest visible message is this one (role and content) and was
    // stored before `stored_before`: a turn run again after a restart finds its message stored by
    // the run the restart cut short, and is given that message's id rather than a second copy.
    Result<std::int64_t> append_message_once(std::string_view session_id, std::string_view role, std::string_view content,
                                             std::uint32_t tokens, core::Timestamp stored_before);
    // Takes one message of the session out of every reading (the history turns are given, the
    // compression, the learning records) and its tokens off the session's total: a message whose
    // turn the user stopped is never sent to the model again. An id of another session, or of no
    // message, changes nothing.
    Result<void> hide_message(std::string_view session_id, std::int64_t message_id);
    Result<std::vector<SessionMessage>> get_messages(std::string_view session_id);
    // The visible messages as get_messages has them, cut to the last `keep` that are not
    // `system`, without the newest message when `before_newest`; one read, so a long session
    // costs a turn no more than its last messages.
    Result<RecentHistory> recent_history(std::string_view session_id, std::size_t keep, bool before_newest);
    // When the newest visible message was stored; none for a session without messages.
    Result<std::optional<std::string>> last_message_time(std::string_view session_id);
    Result<PriorSummary> get_summary(std::string_view session_id);
    Result<std::string> get_pinned(std::string_view session_id);
    Result<void> set_pinned(std::string_view session_id, std::string_view instructions);
    // The session's token total; none when the session does not exist.
    Result<std::optional<std::uint32_t>> token_total(std::string_view session_id);
    // The visible messages, oldest first, and the last stored message id they reach to.
    Result<CompressionSource> messages_to_compress(std::string_view session_id);
    // Replaces the messages up to `through_id` by one `system` message holding the summary, in
    // their place; later messages stay and the token total becomes theirs. One transaction.
    Result<void> compress(std::string_view session_id, std::string_view summary, std::int64_t through_id);
    // Compresses the messages stored when it starts with FORCE_COMPRESS_TEXT; returns the token
    // total the history had. A session that cannot be read is left alone.
    Result<std::uint32_t> force_compress(std::string_view session_id);
    Result<void> delete_session(std::string_view session_id);
    // Who a web chat session was handed to, so that a signed-in user continues it after a
    // restart. The owner is known only while the session itself is stored.
    Result<void> set_web_chat_owner(std::string_view session_id, std::string_view user_id);
    Result<std::optional<std::string>> web_chat_owner(std::string_view session_id);
    // Removes sessions idle for longer than the age, with their messages, in one transaction;
    // returns how many sessions went.
    Result<std::uint64_t> cleanup_inactive(std::int64_t max_age_hours);
    Result<std::vector<SummaryCandidate>> list_summary_candidates();
    Result<std::string> read_first_n_turns_text(std::string_view session_id, std::uint32_t n);
    Result<void> set_summary(std::string_view session_id, std::string_view summary, std::uint32_t through_turn);

    struct Key {};
    struct Pool;
    SessionManager(Key, std::filesystem::path path, std::unique_ptr<Pool> pool);

private:
    std::filesystem::path path_;
    std::unique_ptr<Pool> pool_;
};

// A message for append_to_first_owned, chosen once the session's owner is known.
struct SessionAppend {
    std::string content;
    std::uint32_t tokens = 0;
};
// Given a session id and the agent owning it, the message to append there, or none to pass on.
using SessionAppendChooser = std::function<std::optional<SessionAppend>(std::string_view session_id, std::string_view owner)>;

// For a part that holds no manager (the delegation forwarder): opens the file for the one call.
// Appends an assistant message to the first of the existing sessions among `candidates` that
// `choose` takes, the message and the session's token total in one transaction; returns the id
// of that session, or none when no candidate was taken. Errors read "open sessions.db: ...",
// "insert session_messages: ..." or "update sessions: ...".
Result<std::optional<std::string>> append_to_first_owned(const std::filesystem::path& path,
                                                         const std::vector<std::string>& candidates,
                                                         const SessionAppendChooser& choose);

// People's conversations on one day with one agent: a conversation on a day is a session that
// heard from a person that day.
struct ConversationDay {
    std::string day;  // YYYY-MM-DD
    std::string agent_id;
    std::int64_t conversations = 0;
    std::int64_t messages = 0;
};

// For a part that holds no manager (the dashboard's analytics): the days from `since_day` on, in
// order of day then agent. Errors read "open sessions.db: ..." or "read sessions: ...".
Result<std::vector<ConversationDay>> conversations_by_day(const std::filesystem::path& path, std::string_view since_day);

// For a part that holds no manager (the dashboard's knowledge pages): the web chat sessions
// handed to the user. Errors read "open sessions.db: ..." or "read web chat owners: ...".
Result<std::vector<std::string>> web_chats_of(const std::filesystem::path& path, std::string_view user_id);

}  // namespace vellomar::gateway::chat
