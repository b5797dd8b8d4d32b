// How a chat bot takes updates in: its read loop (a poll, a webhook, a gateway socket) hands each
// update here, which records it in the inbox and queues it for its chat, and returns at once so
// the loop can confirm it to the service and read on. A turn marks its update answered (its
// claim) just before the reply goes out; after a crash the updates never claimed are queued again
// at the bot's start, so each is answered once.
#pragma once

#include "gateway/bots/chat_inbox.hpp"
#include "gateway/bots/chat_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::core::tree {
struct Node;
}
namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::gateway::channel_reply {
class ReplyContext;
}
namespace vellomar::security {
enum class SafetyAction;
}

namespace vellomar::gateway::bots {

// Marks the turn's update answered; called just before the reply is sent (later calls do
// nothing). A turn that ends without calling it is marked when it ends.
using Claim = std::function<boost::asio::awaitable<void>()>;
// One turn, given its claim.
using IntakeJob = std::function<boost::asio::awaitable<void>(Claim claim)>;

// An answer that was begun this often and never claimed is not tried again: the update most
// likely ends the process.
inline constexpr std::int64_t MAX_ANSWER_ATTEMPTS = 3;
// Turns of different chats that one bot runs at once unless its settings say otherwise.
inline constexpr std::size_t DEFAULT_MAX_CONCURRENT_TURNS = 8;

// What a message is to the intake: one for the chat's queue, or a safety word, which is acted on
// at once beside the queue, so that a stop reaches the turn it stops rather than wait behind it.
enum class Word { None, Stop, Other };

// The safety word a message's text is, by the gateway's kill-switch settings: recognised here
// once, and what the message's job then does (the bot's `WordAnswer`).
using WordOf = std::function<std::optional<security::SafetyAction>(std::string_view text)>;
Word word_kind(std::optional<security::SafetyAction> action);

// What a recognised safety word does, once: the halt, resume or status of the chat's scope
// `session_id` under the agent that would answer there (`agent_id`: the bot's own; none: the
// session's routing), its audit line, and the text the chat is answered with. The bot sends that
// text as it sends any answer; the word never reaches the reply pipeline.
using WordAnswer = std::function<boost::asio::awaitable<std::string>(security::SafetyAction action, std::string text,
                                                                     std::string session_id, std::string user_id,
                                                                     std::optional<std::string> agent_id)>;

class ChatIntake {
public:
    struct Update {
        std::string key;
        std::string chat;
        std::string payload;
        IntakeJob job;
        // The reply session its turn answers in ("telegram:7"): a computer-use session the turn
        // starts is recorded against the update through it. Empty: not recorded.
        std::string session = {};
        // A safety word of a chat the bot answers: its job starts at once, beside the chat's queue.
        // A stop drops what waits in that queue first, and `dropped` is told how many, before the
        // job starts.
        Word word = Word::None;
        std::function<void(std::size_t)> dropped = {};
    };

    // `inbox` may be null (it could not be opened): updates are then answered from memory only.
    ChatIntake(std::string channel, std::shared_ptr<ChatInbox> inbox, std::shared_ptr<ChatQueue> queue);

    const std::string& channel() const { return channel_; }

    // Records the updates (one transaction) and queues those not seen before, in order. For each
    // update, true when it was new.
    boost::asio::awaitable<std::vector<bool>> take(std::vector<Update> updates);

    // Queues the channel's updates that were taken in and never claimed, oldest first, each with
    // the job `rebuild` makes of its payload (none: the payload no longer reads; it is dropped).
    boost::asio::awaitable<void> recover(std::function<std::optional<IntakeJob>(const InboxEntry&)> rebuild);

    // Nothing more starts (the gateway stops); what was taken in stays in the inbox.
    void close();

private:
    boost::asio::awaitable<void> drop_waiting(const Update& stop);
    ChatQueue::Job wrap(std::string key, std::string session, bool desktop_began, IntakeJob job);
    std::string queue_name(const std::string& name) const;

    std::string channel_;
    std::shared_ptr<ChatInbox> inbox_;
    std::shared_ptr<ChatQueue> queue_;
};

// The intakes of one channel's bots by label, so a bot started again (a hot start) finds its
// queue and what it holds.
class ChatIntakes {
public:
    // Each label with a queue of its own.
    ChatIntakes(std::shared_ptr<ChatInbox> inbox, ChatQueue::Spawn spawn, std::size_t limit);
    // Every label on one queue (one limit for all the channel's bots).
    ChatIntakes(std::shared_ptr<ChatInbox> inbox, std::shared_ptr<ChatQueue> queue);

    // The label's intake; `first` is set when this is the first time the label is asked for,
    // the one time its unanswered updates are to be recovered.
    std::shared_ptr<ChatIntake> get(const std::string& label, bool* first = nullptr);
    // Closes every queue: nothing more starts; what runs ends on its own.
    void close();

private:
    std::shared_ptr<ChatInbox> inbox_;
    ChatQueue::Spawn spawn_;
    std::size_t limit_ = DEFAULT_MAX_CONCURRENT_TURNS;
    std::shared_ptr<ChatQueue> shared_queue_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<ChatIntake>, std::less<>> intakes_;
};

// The safety words of the gateway's kill-switch settings, as the reply's gates read them; none
// without a reply context.
WordOf safety_words_of(std::shared_ptr<const channel_reply::ReplyContext> reply);
// The answer to those words in the reply context; none without one.
WordAnswer safety_word_answer_of(std::shared_ptr<const channel_reply::ReplyContext> reply);

// The agents as they are now, as the reply turn reads them; the start's registry when the
// context has no live look-up.
using AgentsNow = std::function<boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>>()>;
AgentsNow agents_now_of(std::shared_ptr<const channel_reply::ReplyContext> reply, std::shared_ptr<const agent::AgentRegistry> start);

// The one notice a chat gets for the messages a stop dropped.
std::string dropped_notice(std::size_t dropped);

// A safety word's update: its turn, then, when a stop dropped waiting messages, `notify` with the
// one notice for them, sent to where the word came from.
using Notify = std::function<boost::asio::awaitable<void>(std::string notice)>;
ChatIntake::Update word_update(std::string key, std::string chat, std::string payload, IntakeJob turn, std::string session, Word word,
                               Notify notify);

// A channel's `max_concurrent_turns` setting from its config.toml table; the default when unset
// or below 1.
std::size_t max_concurrent_turns(const core::tree::Node* config, std::string_view table);

}  // namespace vellomar::gateway::bots
