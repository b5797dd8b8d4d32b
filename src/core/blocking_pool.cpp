#include "core/blocking_pool.hpp"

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

constexpr unsigned START_POOL_THREADS = 16;
// At most this often a retiring thread gives the free heap back, whatever many retire at once.
constexpr std::chrono::seconds RELEASE_EVERY{5};

// The pool whose worker this thread is, if any.
thread_local BlockingPool* this_threads_pool = nullptr;

// Makes the pools' threads that threads at low priority ask for, at the priority of the thread
// that made it. Made by the first low-priority pool, on the thread that makes that pool; never
// destroyed, as a request may still be on its way at exit.
class ThreadMaker {
public:
    ThreadMaker() {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread([this] { run(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

    std::mutex mu;
    // Rung as a thread leaves, for the destructor of a pool whose threads were let go.
    std::condition_variable left;
    std::deque<BlockingJob> queue;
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

    void work(BlockingPool* pool, std::unique_ptr<BlockingJob> first) {
        this_threads_pool = pool;
        if (pool->priority_ == Priority::Low) {
            // Where the system refuses it (a sandbox's filter), the work still runs, at the usual priority.
            const auto self = static_cast<id_t>(::gettid());
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice + LOW_PRIORITY_STEP, 19));
        }
        run(*first);
        first.reset();  // what it holds goes before the next job, outside the lock
        std::unique_lock lock(mu);
        bool release = false;
        for (;;) {
            if (!queue.empty()) {
                BlockingJob job = std::move(queue.front());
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
        lock.unlock();
        // Past here the pool may be gone.
        if (release) platform::release_free_heap();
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

BlockingPool::BlockingPool(unsigned max_threads, Priority priority, std::chrono::milliseconds retire_after)
    : max_threads_(std::max(1u, max_threads)),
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
    workers = std::move(state_->workers);
    lock.unlock();
    for (auto& t : workers) t.join();
    // Threads let go by `end` are not joined: each says when it has left.
    lock.lock();
    state_->left.wait(lock, [this] { return state_->threads == 0; });
}

void BlockingPool::end() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mu);
        state_->ended = true;
        state_->wake_all();
        workers = std::move(state_->workers);
    }
    for (auto& t : workers) t.detach();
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
        // An idle thread takes it, else a new one while the bound allows, else it waits its turn.
        if (!s.sleepers.empty() || s.threads >= max_threads_) {
            s.queue.push_back(std::move(job));
            (void)s.wake_one();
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

// Started outside the lock: creating a thread takes long enough that other posters and
// finishing threads should not wait for it. The new thread's first job is this one; it stays
// ours until the thread exists, so a thread that cannot start loses no job. The thread takes
// no signal: one started before a command set its handling up (a registry scan before the
// interactive agent's interrupt guard) would otherwise take a Ctrl-C meant for the guard and
// end the process with its child still running. Children started from it get a clean mask.
void BlockingPool::start_thread(std::unique_ptr<BlockingJob> first, bool may_throw) {
    auto& s = *state_;
    try {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        struct Restore {
            sigset_t* mask;
            ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
        } restore{&before};
        std::thread t([this, &s, f = first.get()] { s.work(this, std::unique_ptr<BlockingJob>(f)); });
        (void)first.release();
        std::lock_guard lock(s.mu);
        // Ended meanwhile: the thread leaves once its job is done, and nobody joins it.
        if (s.ended) t.detach();
        else s.workers.push_back(std::move(t));
    } catch (const std::system_error& e) {
        std::unique_lock lock(s.mu);
        --s.threads;
        s.left.notify_all();
        if (s.threads == 0) {
            log::error(POOL_TARGET, "Cannot start a blocking-pool thread: {}", e.what());
            if (may_throw) throw;
            return;
        }
        log::warn(POOL_TARGET, "Cannot start another blocking-pool thread ({} running): {}", s.threads, e.what());
        s.queue.push_back(std::move(*first));
        (void)s.wake_one();
    }
}

void post_blocking(BlockingJob job) { blocking_pool().post(std::move(job)); }

BlockingPool& start_pool() {
    // Never destroyed, as the process-wide pool is not.
    static auto* pool = new BlockingPool(START_POOL_THREADS, BlockingPool::Priority::Low);
    return *pool;
}

void end_start_pool() { start_pool().end(); }

void post_beside(BlockingJob job) {
    if (this_threads_pool) this_threads_pool->post(std::move(job));
    else post_blocking(std::move(job));
}

}  // namespace vellomar::core
