// The turns a chat bot has taken in and not yet answered: one chat's in the order they came,
// different chats side by side up to a limit, so one slow turn holds only its own chat. A chat
// whose turn ends goes to the back of the line when it has more, so a busy chat cannot keep a
// slot from the others.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vellomar::gateway::bots {

class ChatQueue : public std::enable_shared_from_this<ChatQueue> {
public:
    using Job = std::function<boost::asio::awaitable<void>()>;
    // Starts a detached task (the gateway's spawn, so a stop waits for it, bounded).
    using Spawn = std::function<void(std::function<boost::asio::awaitable<void>()>)>;

    static std::shared_ptr<ChatQueue> make(Spawn spawn, std::size_t limit);

    // Queues the job behind the chat's earlier ones; never waits. False when `key` is queued or
    // running already, or the queue is closed.
    bool push(const std::string& chat, std::string key, Job job);
    // Starts the job now, beside the chat's turns and past the limit: the job is short and must
    // not wait for the turn it acts on. A chat's jobs of this kind run one after another, in the
    // order given (a stop, then the resume sent right after it). False when the queue is closed.
    bool run_now(const std::string& chat, Job job);
    // Takes out the chat's jobs that wait behind the one running (or all of them, when none has
    // begun); their keys, oldest first.
    std::vector<std::string> drop_waiting(const std::string& chat);
    // No job starts any more; those queued (and those of a chat whose run has not begun) are
    // dropped, those running run on.
    void close();

    std::size_t running() const;
    std::size_t waiting() const;

    ChatQueue(Spawn spawn, std::size_t limit) : spawn_(std::move(spawn)), limit_(limit == 0 ? 1 : limit) {}

private:
    struct Entry {
        std::string key;
        Job job;
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<ChatQueue> self, std::string chat);
    static boost::asio::awaitable<void> run_words(std::shared_ptr<ChatQueue> self, std::string chat);

    Spawn spawn_;
    std::size_t limit_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::deque<Entry>> chats_;  // chats with work, running or waiting
    std::deque<std::string> ready_;                             // chats waiting for a slot
    std::unordered_set<std::string> keys_;
    std::unordered_map<std::string, std::deque<Job>> words_;   // chats with run_now jobs, the first running
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace vellomar::gateway::bots
