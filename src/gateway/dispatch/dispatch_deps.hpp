// What the dispatcher reaches outside itself: the agent registry and the turn runner, and the
// neighbours that other components provide later (the learning hooks are the learning library's
// interfaces). Each neighbour's absence (a null pointer) means "not in this build": no prediction
// record, no mistake notebook, no deferred evolution retries, and plans stay planned.
#pragma once

#include "agent/task_spec.hpp"
#include "gateway/learning/interfaces.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/running_turns.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::stores {
class MessageQueue;
}

namespace vellomar::gateway::dispatch {

using learning::DeferredGvu;
using model::ModelResult;
using model::TextResult;

// The worktree options of one dispatch, copied out of the registry before the turn.
struct WorktreeCfg {
    std::vector<std::string> worktree_copy_files;
    std::string agent_dir;
    bool worktree_auto_merge = true;
    bool worktree_cleanup_on_exit = true;
};

// One turn as the mode selector receives it.
struct TurnRequest {
    std::filesystem::path home;
    std::string agent_id;
    std::string prompt;
    bool worktree_enabled = false;
    bool sandbox_enabled = false;
    WorktreeCfg worktree;
    model::TurnContext context;  // delegation environment, reply channel, turn and session ids
    std::string message_id;       // the queued message, when the turn answers one
    // The agent as the registry had it when the turn was taken, read once for the whole turn;
    // none: not in the registry (the turn then says so).
    std::optional<runner::TurnSettings> settings;
};

using ModeSelector = std::function<boost::asio::awaitable<ModelResult>(TurnRequest)>;

// Runs a planned task plan on a task of its own.
class PlanExecutor {
public:
    virtual ~PlanExecutor() = default;
    virtual void start(const std::filesystem::path& home, const std::filesystem::path& agent_dir, agent::TaskSpec plan) = 0;
};

class SandboxRunner;

// The moments of one bus pass that take its time, in order: the dispatcher's wake, the sweep's
// start on the blocking pool, the file locked and read, the replacement on the disk, a turn's
// coroutine started.
enum class PassHop : std::uint8_t { Woke, OnPool, Read, OnDisk, TurnStarted };

struct DispatchDeps {
    std::shared_ptr<runner::SharedAgentRegistry> registry;
    // Brings `registry` level with the agents on disk before a turn looks its agent up; none:
    // only the dispatcher's own periodic rescan does.
    std::function<boost::asio::awaitable<void>()> refresh_agents;
    // Runs the plain turn when `select` is empty; must outlive the dispatcher.
    runner::RunnerContext* runner = nullptr;
    ModeSelector select;
    // What the plain turn reaches outside itself (the real routes when empty).
    runner::TurnDeps turn;
    std::shared_ptr<learning::SpawnRecorder> predictions;
    std::shared_ptr<learning::MistakeLog> notebook;
    std::shared_ptr<learning::DeferredRetryStore> deferred;
    std::shared_ptr<PlanExecutor> plans;
    // Container runs of sandbox-enabled agents; none: they run the plain way.
    std::shared_ptr<SandboxRunner> sandbox;
    // The client answers and notifications are posted to chats through (the gateway's own).
    net::HttpClient chat_http = net::HttpClient();
    // message_queue.db as the gateway opened it, whose callbacks route the bus pass's answers to
    // their chats; none when it did not open.
    std::shared_ptr<stores::MessageQueue> queue;
    // Told each hop of a pass as it happens, from whichever thread it happens on: the benchmark
    // of the dispatcher's wake sets it.
    std::function<void(PassHop)> on_hop;
    // Where every turn is held while it runs, so that the stop words and the failsafe's halt end
    // it and refuse it while they hold; none: nothing stops a turn but the gateway's stop.
    std::shared_ptr<runner::RunningTurns> stops;
};

}  // namespace vellomar::gateway::dispatch
