// The reply turns running in each chat, so that the chat's stop word ends them: the turn's model
// child is killed and the turn hands back nothing, neither sending nor storing an answer. The
// channel reply pipeline registers its turns; the stop words (the gate and the chat commands)
// stop them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::gateway::chat {

class RunningTurns : public std::enable_shared_from_this<RunningTurns> {
public:
    // Held by a turn while it runs; its token is stopped by stop(scope) or stop_all().
    class Entry {
    public:
        Entry(std::weak_ptr<RunningTurns> owner, std::string scope, std::uint64_t id, std::stop_source source)
            : owner_(std::move(owner)), scope_(std::move(scope)), id_(id), source_(std::move(source)) {}
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        std::stop_token token() const { return source_.get_token(); }
        bool stopped() const { return source_.stop_requested(); }

    private:
        std::weak_ptr<RunningTurns> owner_;
        std::string scope_;
        std::uint64_t id_;
        std::stop_source source_;
    };

    static std::shared_ptr<RunningTurns> create() { return std::shared_ptr<RunningTurns>(new RunningTurns); }

    std::unique_ptr<Entry> begin(std::string scope);
    // The number of turns it stopped.
    std::size_t stop(std::string_view scope);
    // The number of chats whose turns it stopped: a chat's one turn may hold more than one entry
    // (the web chat watches its turn beside the pipeline's own).
    std::size_t stop_all();
    std::size_t running(std::string_view scope) const;

private:
    RunningTurns() = default;
    void end(const std::string& scope, std::uint64_t id);

    mutable std::mutex mu_;
    std::uint64_t next_ = 0;
    std::multimap<std::string, std::pair<std::uint64_t, std::stop_source>, std::less<>> turns_;
};

}  // namespace vellomar::gateway::chat
