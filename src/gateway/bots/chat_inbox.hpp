// The chat bots' inbox (<home>/chat_inbox.db): every update a bot takes in is written here before
// it is confirmed to its service, so a crash between taking and answering loses nothing, and a
// key seen before (a redelivered update, a replayed webhook event) is recognised. An entry is
// marked answered just before its reply goes out: a restart answers only what was never claimed.
// Answered entries are kept an hour for the replay rule, then pruned; the store is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vellomar::core {
class SqliteStore;
}

namespace vellomar::gateway::bots {

struct InboxEntry {
    std::string channel;  // the bot's label: "telegram", "telegram:<agent>", "line", "discord:<agent>"
    std::string key;      // the service's id of the update
    std::string chat;     // the queue it joins: one chat's updates are answered in order
    std::string payload;  // what the bot needs to answer it again after a restart
    std::int64_t attempts = 0;  // answers begun (a restart may have cut one short)
    std::string session;        // the reply session it is answered in; empty when the bot gives none
    bool desktop_began = false;  // a computer-use session began for it
};

// An entry answered this long ago may be forgotten; a key is recognised at least this long.
inline constexpr std::chrono::hours INBOX_KEEP{1};
// Beyond this many entries the oldest answered ones go first, whatever their age.
inline constexpr std::size_t INBOX_MAX_ENTRIES = 100'000;

class ChatInbox {
public:
    static std::expected<std::shared_ptr<ChatInbox>, std::string> open(const std::filesystem::path& home);
    ~ChatInbox();

    // Records the entries in one transaction; for each, true when it is new (an entry whose
    // channel and key were recorded before is left as it was).
    std::expected<std::vector<bool>, std::string> accept(std::span<const InboxEntry> entries);
    // An answer begins: counts the attempt.
    std::expected<void, std::string> begin(const std::string& channel, const std::string& key);
    // A computer-use session begins for it: a restart answers it with a notice instead.
    std::expected<void, std::string> desktop_began(const std::string& channel, const std::string& key);
    // From here on a restart does not answer it again; its payload is no longer kept.
    std::expected<void, std::string> answered(const std::string& channel, const std::string& key);
    // The channel's entries not yet answered, oldest first.
    std::expected<std::vector<InboxEntry>, std::string> unanswered(const std::string& channel);

private:
    explicit ChatInbox(std::unique_ptr<core::SqliteStore> store);
    std::unique_ptr<core::SqliteStore> store_;
    std::chrono::steady_clock::time_point next_prune_{};
};

}  // namespace vellomar::gateway::bots
