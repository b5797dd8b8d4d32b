#include "cli_runtime/pool.hpp"

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"

#include <pthread.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <vector>

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view POOL_TARGET = "vellomar_cli_runtime::pool";

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string join_key(std::string_view agent, CliKind kind, bool bare, std::string_view account, std::string_view model) {
    return fmt::format("{}:{}:{}:{}:{}", agent, cli_kind_name(kind), bare ? "bare" : "std", account, model);
}

}  // namespace

// The eviction thread's own state: it outlives the pool when the thread drops the last reference.
struct EvictionControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

AgentKey AgentKey::with_account_and_model(std::string agent_id, CliKind kind, bool bare_mode,
                                          std::optional<std::string> account_id, std::optional<std::string> model) {
    AgentKey key;
    key.agent_id = std::move(agent_id);
    key.account_id = std::move(account_id);
    key.model = std::move(model);
    key.bare_mode = bare_mode;
    key.cli_kind = kind;
    return key;
}

// The chat session and the turn variables follow the five fields after "#" and "&", so the
// account stays the fourth field for redact_cache_key_str even when they hold colons.
namespace {
std::string scoped_key(std::string key, const AgentKey& of) {
    if (of.chat_session) key += "#" + *of.chat_session;
    if (!of.turn_env.empty()) {
        key += "&";
        for (const auto& [name, value] : of.turn_env) key += fmt::format("{}={};", name, value);
    }
    return key;
}
}  // namespace

std::string AgentKey::cache_key() const {
    return scoped_key(join_key(agent_id, cli_kind, bare_mode, account_id.value_or("default"), model.value_or("default")), *this);
}

std::string AgentKey::log_key() const {
    return scoped_key(join_key(agent_id, cli_kind, bare_mode, account_id ? redact_account(*account_id) : "default",
                               model.value_or("default")),
                      *this);
}

std::map<std::string, std::string> chat_session_env(const AgentKey& key) {
    std::map<std::string, std::string> env = key.turn_env;
    if (key.chat_session) env["VELLOMAR_SESSION_ID"] = *key.chat_session;
    if (key.reply_channel) env["VELLOMAR_REPLY_CHANNEL"] = *key.reply_channel;
    return env;
}

std::string redact_account(std::string_view account) {
    if (account == "default") return "default";
    return fmt::format("acct-{:08x}", static_cast<std::uint32_t>(fnv1a64(account)));
}

std::string redact_cache_key_str(std::string_view cache_key) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (parts.size() < 4) {
        const auto p = cache_key.find(':', from);
        if (p == std::string_view::npos) break;
        parts.push_back(cache_key.substr(from, p - from));
        from = p + 1;
    }
    parts.push_back(cache_key.substr(from));
    if (parts.size() != 5) return "<malformed-cache-key>";
    return fmt::format("{}:{}:{}:{}:{}", parts[0], parts[1], parts[2], redact_account(parts[3]), parts[4]);
}

std::string PoolError::message() const {
    switch (kind) {
    case Kind::Session: return session ? session->message() : "session error";
    case Kind::CapacityExhausted: return "pool capacity exhausted for agent_id=" + agent_id;
    case Kind::ShuttingDown: return "pool is shutting down";
    }
    return "pool error";
}

void KeySemaphore::acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

bool KeySemaphore::try_acquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
}

struct KeySemaphore::Waiter {
    bool granted = false;  // under the semaphore's lock
    bool gone = false;     // the waiting frame was destroyed; under the lock
    std::function<void()> wake;
};

void KeySemaphore::release() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        while (!waiters_.empty() && !wake) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->gone) continue;
            w->granted = true;
            // Taken under the lock: a frame going down clears its own.
            wake = w->wake;
        }
        if (!wake) ++free_;
    }
    if (wake) wake();
    else cv_.notify_one();
}

namespace {

namespace asio = boost::asio;

// Hands on a permit granted to a frame destroyed before it could take it.
struct WaitGuard {
    KeySemaphore& sem;
    std::mutex& mu;
    std::shared_ptr<KeySemaphore::Waiter> waiter;
    bool taken = false;
    ~WaitGuard();
};

}  // namespace

WaitGuard::~WaitGuard() {
    if (taken) return;
    bool granted = false;
    {
        std::lock_guard lock(mu);
        waiter->gone = true;
        granted = waiter->granted;
        // Its strand may not outlive the event loop this frame goes down with.
        waiter->wake = nullptr;
    }
    if (granted) sem.release();
}

asio::awaitable<void> KeySemaphore::async_acquire() {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // On the strand: the wake-up a release posts there cannot come between the look at the
    // permits and the start of the wait.
    auto wait = [this, strand]() -> asio::awaitable<void> {
        auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
        auto waiter = std::make_shared<Waiter>();
        {
            std::lock_guard lock(mu_);
            if (free_ > 0) {
                --free_;
                co_return;
            }
            waiter->wake = [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
                asio::post(strand, [weak] {
                    if (auto t = weak.lock()) t->cancel();
                });
            };
            waiters_.push_back(waiter);
        }
        WaitGuard guard{*this, mu_, waiter};
        for (;;) {
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            std::lock_guard lock(mu_);
            if (waiter->granted) {
                guard.taken = true;
                co_return;
            }
        }
    };
    co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
}

void SessionMap::track(const std::string& key, std::shared_ptr<PtySession> session) {
    std::lock_guard lock(mu_);
    sessions_[key] = std::move(session);
}

std::shared_ptr<PtySession> SessionMap::untrack(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    auto s = std::move(it->second);
    sessions_.erase(it);
    return s;
}

std::shared_ptr<PtySession> SessionMap::find(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<PtySession>>> SessionMap::snapshot() const {
    std::lock_guard lock(mu_);
    return {sessions_.begin(), sessions_.end()};
}

void SessionMap::restore(const std::string& key, std::shared_ptr<PtySession> session) {
    std::lock_guard lock(mu_);
    sessions_.try_emplace(key, std::move(session));
}

std::size_t SessionMap::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

void PooledSession::invalidate() {
    auto owner = pool.lock();
    if (!owner) return;
    auto removed = owner->remove(cache_key);
    if (!removed) return;
    core::post_blocking([removed] { removed->shutdown(); });
}

PtyPool::PtyPool(Spawner spawner, PoolConfig config, AsyncSpawner async_spawner)
    : spawner_(std::move(spawner)), async_spawner_(std::move(async_spawner)), config_(config) {}

std::shared_ptr<PtyPool> PtyPool::create(Spawner spawner, PoolConfig config, AsyncSpawner async_spawner) {
    std::shared_ptr<PtyPool> pool(new PtyPool(std::move(spawner), config, std::move(async_spawner)));
    pool->eviction_control_ = std::make_shared<EvictionControl>();
    pool->eviction_ = std::thread([weak = std::weak_ptr<PtyPool>(pool), ctl = pool->eviction_control_,
                                   interval = config.eviction_interval] {
        // Its own name: a thread otherwise takes the name of the one that made it (an io thread).
        ::pthread_setname_np(::pthread_self(), "vellomar-evict");
        // A new pool is empty, so the first pass waits one interval like the others.
        for (;;) {
            {
                std::unique_lock lock(ctl->mu);
                if (ctl->cv.wait_for(lock, interval, [&] { return ctl->stop; })) break;
            }
            auto self = weak.lock();
            if (!self || self->shutting_down_) break;
            self->tick_eviction();
        }
        log::emit(log::Level::Debug, POOL_TARGET, "PtyPool eviction task exited");
    });
    return pool;
}

PtyPool::~PtyPool() { stop_eviction(); }

void PtyPool::stop_eviction() {
    {
        std::lock_guard lock(eviction_control_->mu);
        eviction_control_->stop = true;
    }
    eviction_control_->cv.notify_all();
    std::lock_guard lock(eviction_join_mu_);
    if (!eviction_.joinable()) return;
    // The pass holds the pool while it runs, so the last owner may be the eviction thread itself.
    if (eviction_.get_id() == std::this_thread::get_id()) eviction_.detach();
    else eviction_.join();
}

std::shared_ptr<KeySemaphore> PtyPool::semaphore_for(const std::string& key) {
    std::lock_guard lock(semaphores_mu_);
    auto& sem = semaphores_[key];
    if (!sem) sem = std::make_shared<KeySemaphore>(config_.permits_per_key);
    return sem;
}

std::shared_ptr<PtySession> PtyPool::remove(const std::string& key) {
    auto s = sessions_.untrack(key);
    if (s) registry_.untrack(key);
    return s;
}

std::expected<PooledSession, PoolError> PtyPool::acquire(const AgentKey& key) {
    const PoolError shutting{PoolError::Kind::ShuttingDown, std::nullopt, key.agent_id};
    if (shutting_down_) return std::unexpected(shutting);
    const std::string ck = key.cache_key();
    auto sem = semaphore_for(ck);
    sem->acquire();
    Permit permit(sem);
    if (shutting_down_) return std::unexpected(shutting);
    return settle(key, ck, std::move(permit));
}

asio::awaitable<std::expected<PooledSession, PoolError>> PtyPool::async_acquire(AgentKey key) {
    const PoolError shutting{PoolError::Kind::ShuttingDown, std::nullopt, key.agent_id};
    if (shutting_down_) co_return std::unexpected(shutting);
    const std::string ck = key.cache_key();
    auto sem = semaphore_for(ck);
    co_await sem->async_acquire();
    Permit permit(sem);
    if (shutting_down_) co_return std::unexpected(shutting);
    if (auto live = reuse(key, ck, permit)) co_return std::move(*live);
    auto self = shared_from_this();
    if (!async_spawner_) co_return co_await core::on_blocking_pool([&] { return self->settle(key, ck, std::move(permit)); });
    // The replaced session's shutdown (its grace period) goes on beside the new one's boot.
    if (auto replaced = take_unhealthy(key, ck)) core::post_blocking([replaced] { replaced->shutdown(); });
    co_return adopt(key, ck, co_await async_spawner_(key), std::move(permit));
}

std::optional<PooledSession> PtyPool::reuse(const AgentKey& key, const std::string& ck, Permit& permit) {
    std::shared_ptr<PtySession> existing = sessions_.find(ck);
    if (!existing || !existing->is_healthy()) return std::nullopt;
    log::emit(log::Level::Debug, POOL_TARGET, "pool: reusing session", {{"key", key.log_key()}});
    return PooledSession{ck, std::move(existing), std::move(permit), weak_from_this()};
}

std::expected<PooledSession, PoolError> PtyPool::settle(const AgentKey& key, const std::string& ck, Permit permit) {
    if (auto live = reuse(key, ck, permit)) return std::move(*live);
    if (auto replaced = take_unhealthy(key, ck)) replaced->shutdown();
    return adopt(key, ck, spawner_(key), std::move(permit));
}

std::shared_ptr<PtySession> PtyPool::take_unhealthy(const AgentKey& key, const std::string& ck) {
    if (!sessions_.find(ck)) return nullptr;
    log::emit(log::Level::Warn, POOL_TARGET, "pool: existing session unhealthy — replacing", {{"key", key.log_key()}});
    return remove(ck);
}

std::expected<PooledSession, PoolError> PtyPool::adopt(const AgentKey& key, const std::string& ck,
                                                       SessionResult<std::shared_ptr<PtySession>> spawned, Permit permit) {
    if (!spawned) return std::unexpected(PoolError{PoolError::Kind::Session, std::move(spawned.error()), key.agent_id});
    auto session = std::move(*spawned);
    sessions_.track(ck, session);
    registry_.track(ck, session);
    log::emit(log::Level::Info, POOL_TARGET, "pool: spawned new session",
              {{"key", key.log_key()}, {"pid", std::to_string(session->pid())}});
    return PooledSession{ck, std::move(session), std::move(permit), weak_from_this()};
}

std::size_t PtyPool::session_count() const { return sessions_.size(); }

void PtyPool::tick_eviction() {
    // The clock counts from boot: on a machine up for less than the idle time nothing can have
    // been idle that long, but unhealthy sessions still go.
    const auto now = std::chrono::steady_clock::now();
    const auto cutoff = now.time_since_epoch() < config_.idle_ttl ? std::chrono::steady_clock::time_point::min()
                                                                    : now - config_.idle_ttl;
    std::vector<std::pair<std::string, std::string_view>> victims;
    for (const auto& [ck, s] : sessions_.snapshot()) {
        if (!s->is_healthy()) victims.emplace_back(ck, "unhealthy");
        else if (s->last_used() < cutoff) victims.emplace_back(ck, "idle");
    }
    for (const auto& [ck, reason] : victims) {
        // What is left goes with shutdown_all, in parallel, rather than one grace period at a time.
        if (shutting_down_) break;
        // A session someone holds (or is invoking) is left alone: eviction must never cut an
        // invocation short, however long it runs past the idle time.
        auto sem = semaphore_for(ck);
        if (!sem->try_acquire()) continue;
        Permit permit(sem);
        auto removed = remove(ck);
        if (!removed) continue;
        if (removed->is_in_flight()) {
            registry_.restore(ck, removed);
            sessions_.restore(ck, std::move(removed));
            continue;
        }
        log::emit(log::Level::Info, POOL_TARGET, "pool: evicting session",
                  {{"key", redact_cache_key_str(ck)}, {"reason", std::string(reason)}});
        if (config_.metrics != nullptr)
            ++(reason == "idle" ? config_.metrics->pty_evicted_idle : config_.metrics->pty_evicted_unhealthy);
        removed->shutdown();
    }
}

bool PtyPool::shutdown_session(const AgentKey& key) {
    const std::string ck = key.cache_key();
    auto sem = semaphore_for(ck);
    sem->acquire();
    Permit permit(sem);
    auto removed = remove(ck);
    if (!removed) return false;
    removed->shutdown();
    return true;
}

void PtyPool::shutdown_all() {
    shutting_down_ = true;
    // A pass under way counts into the owner's metrics and may put a session back; the owner may
    // be gone once this returns.
    stop_eviction();
    // In parallel: each session may take its whole grace period, and a worker being stopped
    // has only a few seconds before it is killed.
    std::vector<std::thread> stopping;
    for (const auto& [ck, s] : sessions_.snapshot())
        if (auto removed = remove(ck)) {
            if (config_.metrics != nullptr) ++config_.metrics->pty_evicted_shutdown;
            stopping.emplace_back([removed] { removed->shutdown(); });
        }
    for (auto& t : stopping) t.join();
}

}  // namespace vellomar::cli_runtime
