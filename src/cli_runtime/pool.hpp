// The session pool: at most one live session per key (agent, kind, mode, account, model), one
// caller per key at a time, sessions spawned on first use through the owner's spawner, replaced
// when unhealthy and evicted in the background when idle or broken. Blocking calls, except
// async_acquire, whose wait for the key's turn holds no thread.
#pragma once

#include "cli_runtime/session.hpp"
#include "core/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellomar::cli_runtime {

struct AgentKey {
    std::string agent_id;
    std::optional<std::string> account_id;
    std::optional<std::string> model;
    bool bare_mode = false;
    CliKind cli_kind = CliKind::Claude;
    // The chat conversation the session serves: two chats of one agent never share one `claude`
    // conversation. Part of the key when set.
    std::optional<std::string> chat_session;
    // The variables every turn of the session must see (a delegated turn's depth, origin and
    // sender): a session is started with them and keeps them, so they are part of the key when set.
    std::map<std::string, std::string> turn_env;
    // How a session of this key is started; not part of its identity (both follow from the agent
    // and the chat).
    std::optional<std::string> reply_channel;
    std::vector<std::string> disallowed_tools;
    // The agent's system prompt, which a new session is started with (in a file, never on its
    // command line).
    std::string system_prompt;
    // The account's variables for a new session's child (the account walk's choice), on top of
    // the spawner's own.
    std::map<std::string, std::string> account_env;

    static AgentKey with_account_and_model(std::string agent_id, CliKind kind, bool bare_mode,
                                           std::optional<std::string> account_id, std::optional<std::string> model);
    std::string cache_key() const;
    // The cache key with the account id replaced by a hash, for logs.
    std::string log_key() const;
};

// The variables a session of this key is started with for its chat: VELLOMAR_SESSION_ID and
// VELLOMAR_REPLY_CHANNEL, each when the key carries it, and its turn variables.
std::map<std::string, std::string> chat_session_env(const AgentKey& key);

// "acct-" and the low 32 bits of the account id's FNV-1a hash; "default" stays.
std::string redact_account(std::string_view account);
std::string redact_cache_key_str(std::string_view cache_key);

struct PoolConfig {
    unsigned permits_per_key = 1;
    Duration idle_ttl = std::chrono::seconds(600);
    Duration eviction_interval = std::chrono::seconds(60);
    Duration reserved_duration = std::chrono::seconds(300);
    // Where evictions are counted (idle, unhealthy, shutdown); none counts nothing.
    core::MetricsRegistry* metrics = nullptr;
};

struct PoolError {
    enum class Kind { Session, CapacityExhausted, ShuttingDown };
    Kind kind;
    std::optional<SessionError> session;
    std::string agent_id;
    std::string message() const;
};

using Spawner = std::function<SessionResult<std::shared_ptr<PtySession>>(const AgentKey&)>;
// The same awaited on the event loop, for async_acquire; without one it runs the Spawner on the
// blocking pool.
using AsyncSpawner = std::function<boost::asio::awaitable<SessionResult<std::shared_ptr<PtySession>>>(const AgentKey&)>;

class PtyPool;
struct EvictionControl;

// A counting semaphore whose permits can be taken without waiting, for the eviction pass, or
// awaited on the event loop. A released permit goes to the longest-waiting coroutine first.
class KeySemaphore {
public:
    explicit KeySemaphore(unsigned permits) : free_(permits) {}
    void acquire();
    bool try_acquire();
    void release();
    // Holds no thread while it waits. A waiter whose frame is destroyed takes no permit with it.
    boost::asio::awaitable<void> async_acquire();

    // One coroutine waiting for a permit (pool.cpp).
    struct Waiter;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    unsigned free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class Permit {
public:
    Permit() = default;
    explicit Permit(std::shared_ptr<KeySemaphore> sem) : sem_(std::move(sem)) {}
    Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            reset();
            sem_ = std::move(o.sem_);
        }
        return *this;
    }
    ~Permit() { reset(); }
    void reset() {
        if (sem_) std::exchange(sem_, nullptr)->release();
    }

private:
    std::shared_ptr<KeySemaphore> sem_;
};

// Sessions by cache key behind one short lock. The pool keeps its sessions in one and a registry
// of the live sessions beside it in another.
class SessionMap {
public:
    void track(const std::string& key, std::shared_ptr<PtySession> session);
    std::shared_ptr<PtySession> untrack(const std::string& key);
    std::shared_ptr<PtySession> find(const std::string& key) const;
    std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> snapshot() const;
    // Puts the session back unless the key has got another one meanwhile.
    void restore(const std::string& key, std::shared_ptr<PtySession> session);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions_;
};

struct PooledSession {
    std::string cache_key;
    std::shared_ptr<PtySession> session;
    Permit permit;
    std::weak_ptr<PtyPool> pool;

    // Takes the session out of the pool and shuts it down in the background.
    void invalidate();
};

class PtyPool : public std::enable_shared_from_this<PtyPool> {
public:
    static std::shared_ptr<PtyPool> create(Spawner spawner, PoolConfig config, AsyncSpawner async_spawner = {});
    ~PtyPool();
    PtyPool(const PtyPool&) = delete;
    PtyPool& operator=(const PtyPool&) = delete;

    std::expected<PooledSession, PoolError> acquire(const AgentKey& key);
    // The same on the event loop: the wait for the key's turn, a live session's reuse and, with
    // an AsyncSpawner, a new session's boot; without one the spawn goes to the blocking pool.
    boost::asio::awaitable<std::expected<PooledSession, PoolError>> async_acquire(AgentKey key);
    std::size_t session_count() const;
    void tick_eviction();
    // Removes and shuts down the key's session when it has one; true when it did.
    bool shutdown_session(const AgentKey& key);
    // Refuses further acquires and shuts every session down.
    void shutdown_all();

private:
    PtyPool(Spawner spawner, PoolConfig config, AsyncSpawner async_spawner);
    std::shared_ptr<KeySemaphore> semaphore_for(const std::string& key);
    // With the key's permit: the live session, or a new one in place of the one there. Blocking
    // when it starts or replaces one.
    std::expected<PooledSession, PoolError> settle(const AgentKey& key, const std::string& ck, Permit permit);
    std::optional<PooledSession> reuse(const AgentKey& key, const std::string& ck, Permit& permit);
    // The key's session, which reuse() refused, out of the pool; none when it has none.
    std::shared_ptr<PtySession> take_unhealthy(const AgentKey& key, const std::string& ck);
    // A new session into the pool under the permit, or the spawn's error.
    std::expected<PooledSession, PoolError> adopt(const AgentKey& key, const std::string& ck,
                                                  SessionResult<std::shared_ptr<PtySession>> spawned, Permit permit);
    // Out of both maps; none when the key had no session.
    std::shared_ptr<PtySession> remove(const std::string& key);
    friend struct PooledSession;

    Spawner spawner_;
    AsyncSpawner async_spawner_;
    PoolConfig config_;
    std::mutex semaphores_mu_;
    std::unordered_map<std::string, std::shared_ptr<KeySemaphore>> semaphores_;
    SessionMap sessions_;
    SessionMap registry_;
    std::atomic<bool> shutting_down_{false};
    std::shared_ptr<EvictionControl> eviction_control_;
    std::thread eviction_;
};

}  // namespace vellomar::cli_runtime
