// The dashboard's view of the agents: immutable registry snapshots behind one handle. Readers
// keep the snapshot they took for as long as they need it, so a rescan never frees an agent under
// a reader and no listing waits for a lock; a rescan builds a new registry on the blocking pool
// and swaps it in, and rescans asked for while one runs share the next one.
#pragma once

#include "agent/agent_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace vellomar::gateway::server {
struct AppState;
class FamilyRecords;
}

namespace vellomar::gateway::handlers {

class AgentSnapshots {
public:
    static constexpr std::string_view NAME = "agent snapshots";

    // Starts from `initial`, or from an empty registry over `agents_dir`.
    explicit AgentSnapshots(std::filesystem::path agents_dir, std::shared_ptr<const agent::AgentRegistry> initial = nullptr);

    std::shared_ptr<const agent::AgentRegistry> current() const;
    const std::filesystem::path& agents_dir() const { return agents_dir_; }

    // A snapshot that reflects the disk as it was when the call began (or, when that scan fails,
    // the snapshot as it stood). Blocking; the coroutine form runs it on the blocking pool.
    std::shared_ptr<const agent::AgentRegistry> rescan_blocking();
    boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> rescan();

    // The snapshot, rescanned first when an agent directory or agent.toml changed since the last
    // scan (one another process made, say `vellomar wizard`): a few stats when nothing did.
    std::shared_ptr<const agent::AgentRegistry> fresh_blocking();
    boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> fresh();

private:
    std::filesystem::path agents_dir_;
    mutable std::mutex mu_;
    std::condition_variable done_;
    std::shared_ptr<const agent::AgentRegistry> current_;
    std::uint64_t started_ = 0;    // scans begun
    std::uint64_t completed_ = 0;  // the number of the last scan finished
    bool running_ = false;
    // What the directory looked like when the current snapshot's scan began; 0: never looked.
    std::uint64_t stamp_ = 0;
};

// The snapshots of `app`, as fill_state set them (see gateway/handlers/state.hpp).
AgentSnapshots& agent_snapshots(server::AppState& app);
AgentSnapshots& agent_snapshots(const server::FamilyRecords& records);

}  // namespace vellomar::gateway::handlers
