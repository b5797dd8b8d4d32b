#include "core/blocking_pool.hpp"

#include "core/cpus.hpp"

#include "core/log.hpp"
#include "core/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vellomar::core {

namespace {

constexpr std::string_view POOL_TARGET = "vellomar_core::blocking_pool";
// Nice levels a low-priority pool's threads sit below the process.
constexpr int LOW_PRIORITY_STEP = 10;

// The start pool's bound: its jobs are openings that wait on the disk, a few per CPU at most.
constexpr unsigned START_POOL_THREADS_MAX = 16;
constexpr unsigned START_POOL_THREADS_PER_CPU = 2;
// At most this often a retiring thread gives the free heap back, whatever many retire at once.
constexpr std::chrono::seconds RELEASE_EVERY{5};

// The pool whose worker this thread is, if any.
thread_local BlockingPool* this_threads_pool = nullptr;

// While it lives, this thread takes no signal, so a thread started meanwhile takes none either.
struct SignalsBlocked {
    sigset_t before;
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

// Makes the pools' threads that threads at low priority ask for, at the priority of the thread
// that made it. Made by the first low-priority pool, on the thread that makes that pool; never
// destroyed, as a request may still be on its way at exit.
class ThreadMaker {
public:
    ThreadMaker() {
        const SignalsBlocked blocked;
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "vellomar-maker");
            run();
        }).detach();
    }

    void make(BlockingJob start) {
        {
            std::lock_guard lock(mu_);
            due_.push_back(std::move(start));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return !due_.empty(); });
            auto start = std::move(due_.front());
            due_.pop_front();
            lock.unlock();
            start();
            start = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<BlockingJob> due_;
};

ThreadMaker& thread_maker() {
    static auto* maker = new ThreadMaker;
    return *maker;
}

}  // namespace

struct BlockingPool::State {
    // An idle thread's own wake-up, so that the one to wake can be chosen.
    struct Sleeper {
        std::condition_variable wake;
        bool woken = false;
    };

    struct Queued {
        BlockingJob job;
        std::chrono::steady_clock::time_point since;
    };
    enum class Grower { None, Starting, Running };

    std::mutex mu;
    // Rung as a thread leaves, and as the grower's thread is stored, for the destructor.
    std::condition_variable left;
    std::deque<Queued> queue;
    // The idle threads, the latest to go idle last. The latest is woken first: a steady load
    // then keeps the same few threads busy and warm, and the rest stay idle long enough to
    // retire, which gives back what each thread's allocator cache holds.
    std::vector<Sleeper*> sleepers;
    // Threads running (started and not let go or retired).
    unsigned threads = 0;
    bool stopping = false;
    bool ended = false;
    std::vector<std::thread> workers;
    std::chrono::steady_clock::time_point last_release{};
    // The thread that starts a thread more for work that has waited (past the prompt ones). It
    // sleeps without a deadline while nothing waits, so an idle process has no timed wake-up.
    Grower grower = Grower::None;
    // Asleep without a deadline: only then does a job posted to a queue with no thread idle
    // need to wake it (with a job already queued, it is waiting for that one's deadline).
    bool grower_idle = false;
    std::thread grower_thread;
    std::condition_variable grow;
    std::chrono::steady_clock::time_point next_growth{};

    static void run(BlockingJob& job) {
        try {
            job();
        } catch (const std::exception& e) {
            log::error(POOL_TARGET, "A blocking job failed: {}", e.what());
        } catch (...) {
            log::error(POOL_TARGET, "A blocking job failed");
        }
    }

    // Call with mu held: wakes the latest idle thread, if any.
    bool wake_one() {
        if (sleepers.empty()) return false;
        Sleeper* s = sleepers.back();
        sleepers.pop_back();
        s->woken = true;
        s->wake.notify_one();
        return true;
    }

    void wake_all() {
        while (wake_one()) {
        }
    }

    // A thread started by the grower has no job of its own: it takes the queue's.
    void work(BlockingPool* pool, std::unique_ptr<BlockingJob> first) {
        this_threads_pool = pool;
        // Named for `top -H` and the tests that count a process's threads by kind.
        ::pthread_setname_np(::pthread_self(), pool->priority_ == Priority::Low ? "vellomar-start" : "vellomar-pool");
        if (pool->priority_ == Priority::Low) {
            // Where the system refuses it (a sandbox's filter), the work still runs, at the usual priority.
            const auto self = static_cast<id_t>(::gettid());
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice + LOW_PRIORITY_STEP, 19));
        }
        if (first) run(*first);
        first.reset();  // what it holds goes before the next job, outside the lock
        std::unique_lock lock(mu);
        bool release = false;
        for (;;) {
            if (!queue.empty()) {
                BlockingJob job = std::move(queue.front().job);
                queue.pop_front();
                lock.unlock();
                run(job);
                job = nullptr;
                lock.lock();
                continue;
            }
            if (stopping || ended) break;
            Sleeper me;
            sleepers.push_back(&me);
            if (me.wake.wait_for(lock, pool->retire_after_, [&] { return me.woken; })) continue;
            std::erase(sleepers, &me);
            if (retire(release)) break;
        }
        --threads;
        left.notify_all();
        grow.notify_one();
        lock.unlock();
        // Past here the pool may be gone.
        if (release) platform::release_free_heap();
    }

    // Starts a thread whenever the oldest queued job has waited GROWTH_WAIT and the bound allows,
    // at most one each GROWTH_WAIT. (A job is queued beside an idle thread only for as long as
    // that thread takes to wake, so no idle thread is left out of account.)
    void grow_while_work_waits(BlockingPool* pool) {
        std::unique_lock lock(mu);
        while (!stopping && !ended) {
            if (queue.empty() || threads >= pool->max_threads_) {
                grower_idle = true;
                grow.wait(lock);
                grower_idle = false;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto due = std::max(queue.front().since + GROWTH_WAIT, next_growth);
            if (now < due) {
                grow.wait_until(lock, due);
                continue;
            }
            ++threads;
            lock.unlock();
            const bool started = pool->start_thread(nullptr, false);
            lock.lock();
            // Where the system refuses threads, asking again at once would only fill the log.
            next_growth = std::chrono::steady_clock::now() + (started ? GROWTH_WAIT : std::chrono::seconds(1));
        }
        // A grower let go by `end` is joined by nobody: the destructor waits for this instead.
        grower = Grower::None;
        left.notify_all();
        lock.unlock();
        // Past here the pool may be gone.
    }

    // Call with mu held. A thread retiring from a pool still in use takes its handle along (one
    // whose handle is not stored yet stays), and now and then, as threads go, gives the
    // allocator's free pages back to the system: what the ones before held in their caches is
    // free by then.
    bool retire(bool& release) {
        const auto self = std::ranges::find(workers, std::this_thread::get_id(), &std::thread::get_id);
        if (self == workers.end()) return false;
        self->detach();
        workers.erase(self);
        const auto now = std::chrono::steady_clock::now();
        release = threads == 1 || now - last_release >= RELEASE_EVERY;
        if (release) last_release = now;
        return true;
    }
};

BlockingPool::BlockingPool(unsigned max_threads, Priority priority, std::chrono::milliseconds retire_after,
                           unsigned prompt_threads)
    : max_threads_(std::max(1u, max_threads)),
      prompt_threads_(prompt_threads == 0 || priority == Priority::Low ? max_threads_
                                                                       : std::min(prompt_threads, max_threads_)),
      priority_(priority),
      retire_after_(std::max(retire_after, std::chrono::milliseconds(1))),
      state_(std::make_unique<State>()) {
    // Its threads' requests for threads go to the maker, which must not be made by one of them.
    if (priority == Priority::Low) (void)thread_maker();
}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> workers;
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake_all();
    state_->grow.notify_all();
    state_->left.wait(lock, [this] { return state_->grower != State::Grower::Starting; });
    // The grower first: a thread it is starting now is stored among the workers as it starts.
    std::thread grower = std::move(state_->grower_thread);
    lock.unlock();
    if (grower.joinable()) grower.join();
    lock.lock();
    workers = std::move(state_->workers);
    lock.unlock();
    for (auto& t : workers) t.join();
    // Threads let go by `end` are not joined: each says when it has left.
    lock.lock();
    state_->left.wait(lock, [this] { return state_->threads == 0 && state_->grower == State::Grower::None; });
}

void BlockingPool::end() {
    std::vector<std::thread> workers;
    std::thread grower;
    {
        std::lock_guard lock(state_->mu);
        state_->ended = true;
        state_->wake_all();
        state_->grow.notify_all();
        workers = std::move(state_->workers);
        grower = std::move(state_->grower_thread);
    }
    for (auto& t : workers) t.detach();
    if (grower.joinable()) grower.detach();
}

unsigned BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

unsigned BlockingPool::idle_count() const {
    std::lock_guard lock(state_->mu);
    return static_cast<unsigned>(state_->sleepers.size());
}

void BlockingPool::post(BlockingJob job) {
    auto& s = *state_;
    {
        std::unique_lock lock(s.mu);
        if (s.ended) {
            lock.unlock();
            blocking_pool().post(std::move(job));
            return;
        }
        // An idle thread takes it, else a new one while the prompt ones are not all running, else
        // it waits its turn, and the grower starts a thread more if it waits long.
        if (!s.sleepers.empty() || s.threads >= prompt_threads_) {
            s.queue.push_back({std::move(job), std::chrono::steady_clock::now()});
            if (s.wake_one() || s.threads >= max_threads_) return;
            if (s.grower != State::Grower::None) {
                if (s.grower_idle) s.grow.notify_one();
                return;
            }
            s.grower = State::Grower::Starting;
            lock.unlock();
            start_grower();
            return;
        }
        ++s.threads;
    }
    auto first = std::make_unique<BlockingJob>(std::move(job));
    // A thread takes the scheduling policy of the thread that makes it, and an unprivileged
    // thread may not raise its own: one made here by a low-priority thread would keep that
    // priority for good, and the process-wide pool with it.
    if (this_threads_pool && this_threads_pool->priority_ == Priority::Low) {
        thread_maker().make([this, f = first.release()] { start_thread(std::unique_ptr<BlockingJob>(f), false); });
        return;
    }
    start_thread(std::move(first), true);
}

// Made as the pool's threads are, at the usual priority and taking no signal. Where it cannot be
// made, the queued work still runs, on the threads there are.
void BlockingPool::start_grower() {
    auto make = [this] {
        auto& s = *state_;
        std::thread t;
        try {
            const SignalsBlocked blocked;
            t = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "vellomar-grow");
                state_->grow_while_work_waits(this);
            });
        } catch (const std::system_error& e) {
            log::warn(POOL_TARGET, "Cannot start the blocking pool's grower: {}", e.what());
        }
        std::lock_guard lock(s.mu);
        // A grower that began and already left (the pool ended meanwhile) has said so itself.
        if (s.grower == State::Grower::Starting) s.grower = t.joinable() ? State::Grower::Running : State::Grower::None;
        if (t.joinable() && s.ended) t.detach();
        else s.grower_thread = std::move(t);
        s.left.notify_all();
    };
    if (this_threads_pool && this_threads_pool->priority_ == Priority::Low) thread_maker().make(std::move(make));
    else make();
}

// Started outside the lock: creating a thread takes long enough that other posters and
// finishing threads should not wait for it. The new thread's first job is this one; it stays
// ours until the thread exists, so a thread that cannot start loses no job. The thread takes
// no signal: one started before a command set its handling up (a registry scan before the
// interactive agent's interrupt guard) would otherwise take a Ctrl-C meant for the guard and
// end the process with its child still running. Children started from it get a clean mask.
bool BlockingPool::start_thread(std::unique_ptr<BlockingJob> first, bool may_throw) {
    auto& s = *state_;
    try {
        const SignalsBlocked blocked;
        std::thread t([this, &s, f = first.get()] { s.work(this, std::unique_ptr<BlockingJob>(f)); });
        (void)first.release();
        std::lock_guard lock(s.mu);
        // Ended meanwhile: the thread leaves once its job is done, and nobody joins it.
        if (s.ended) t.detach();
        else s.workers.push_back(std::move(t));
        return true;
    } catch (const std::system_error& e) {
        std::unique_lock lock(s.mu);
        --s.threads;
        s.left.notify_all();
        if (s.threads == 0) {
            log::error(POOL_TARGET, "Cannot start a blocking-pool thread: {}", e.what());
            if (may_throw) throw;
            return false;
        }
        log::warn(POOL_TARGET, "Cannot start another blocking-pool thread ({} running): {}", s.threads, e.what());
        if (first) {
            s.queue.push_back({std::move(*first), std::chrono::steady_clock::now()});
            (void)s.wake_one();
        }
        return false;
    }
}

void post_blocking(BlockingJob job) { blocking_pool().post(std::move(job)); }

BlockingPool& start_pool() {
    // Never destroyed, as the process-wide pool is not.
    static auto* pool = new BlockingPool(std::min(START_POOL_THREADS_MAX, START_POOL_THREADS_PER_CPU * usable_cpus()),
                                         BlockingPool::Priority::Low);
    return *pool;
}

void end_start_pool() { start_pool().end(); }

void post_beside(BlockingJob job) {
    if (this_threads_pool) this_threads_pool->post(std::move(job));
    else post_blocking(std::move(job));
}

}  // namespace vellomar::core
