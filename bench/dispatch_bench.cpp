// The agent message bus. A bus pass over a 10 MiB file that holds 100 agent messages among
// answers it keeps, with an instant turn, beside reading the same file and replacing it through
// a synced temporary file; and draining 1,000 pending queue rows with an instant turn and no
// cycle pause, beside bare ack + complete of the same rows; and the time the running
// dispatcher adds between a delegated message's append and its turn's start, over 1,000
// messages at random moments, beside a bare bell's ring-to-wake on the same runtime.
#include <benchmark/benchmark.h>

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/bus_file.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "stores/message_queue.hpp"

#include "side_by_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace vellomar;
namespace gd = gateway::dispatch;
namespace fs = std::filesystem;

struct BenchHome {
    fs::path dir;
    BenchHome() {
        // Under TMPDIR: a home on a memory file system takes the disk's syncs out of the figures.
        std::string templ = (fs::temp_directory_path() / "vellomar-dispatch-bench-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// 10 MiB: answers that stay, with 100 agent messages spread among them.
const std::string& bus_text() {
    static const std::string text = [] {
        std::string answer_payload;
        while (answer_payload.size() < 1000) answer_payload += "The deployment finished: 3 services restarted, 0 errors. 明天再檢查。 ";
        std::string out;
        int n = 0;
        while (out.size() < 10u * 1024 * 1024) {
            if (n % 100 == 50 && n / 100 < 100)
                out += fmt::format(R"({{"type":"agent_message","message_id":"m{}","agent_id":"agent-{}","payload":"do the thing","timestamp":"2026-01-01T00:00:00+00:00","delegation_depth":1}})",
                                   n, n % 7);
            else
                out += fmt::format(R"({{"type":"agent_response","message_id":"r{}","agent_id":"a","payload":"{}","timestamp":"2099-01-01T00:00:00+00:00","delegation_depth":0}})",
                                   n, answer_payload);
            out.push_back('\n');
            ++n;
        }
        return out;
    }();
    return text;
}

gd::ModeSelector instant_turn() {
    return [](gd::TurnRequest) -> boost::asio::awaitable<gd::ModelResult> { co_return gateway::model::ClaudeReply{.text = "done"}; };
}

void write_file(const fs::path& p, const std::string& text) {
    if (!core::atomic_write(p, text)) std::abort();
}

void BM_BusPass(benchmark::State& state) {
    BenchHome home;
    core::Runtime rt(4);
    gd::DispatchDeps deps;
    deps.select = instant_turn();
    const auto bus = home.dir / "bus_queue.jsonl";
    for (auto _ : state) {
        state.PauseTiming();
        write_file(bus, bus_text());
        state.ResumeTiming();
        auto done = rt.block_on(gd::poll_and_dispatch(home.dir, deps));
        if (!done) state.SkipWithError(done.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bus_text().size()));
}
BENCHMARK(BM_BusPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: read the file, write what stays to a temporary file, sync, rename.
void BM_ReadAndReplace(benchmark::State& state) {
    BenchHome home;
    const auto bus = home.dir / "bus_queue.jsonl";
    for (auto _ : state) {
        state.PauseTiming();
        write_file(bus, bus_text());
        state.ResumeTiming();
        auto text = core::read_bytes(bus, 64u << 20);
        if (!text) std::abort();
        const auto temp = home.dir / "bus_queue.jsonl.tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || core::write_all(fd, *text) != 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
        fs::rename(temp, bus);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bus_text().size()));
}
BENCHMARK(BM_ReadAndReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int ROWS = 1000;

std::shared_ptr<stores::MessageQueue> filled_queue(const fs::path& home) {
    std::error_code ec;
    fs::remove(home / "message_queue.db", ec);
    fs::remove(home / "message_queue.db-wal", ec);
    fs::remove(home / "message_queue.db-shm", ec);
    auto q = stores::MessageQueue::open(home);
    if (!q) std::abort();
    for (int i = 0; i < ROWS; ++i) {
        stores::QueueMessage m;
        m.id = fmt::format("row-{:04}", i);
        m.sender = "boss";
        m.target = "ops";
        m.payload = "do the thing";
        m.created_at = fmt::format("2026-01-01T00:00:00.{:03}+00:00", i % 1000);
        if (!(*q)->enqueue(m)) std::abort();
    }
    return *q;
}

void BM_QueueDrain(benchmark::State& state) {
    BenchHome home;
    core::Runtime rt(2);
    for (auto _ : state) {
        state.PauseTiming();
        auto q = filled_queue(home.dir);
        gd::DispatchDeps deps;
        deps.select = instant_turn();
        gd::AgentDispatcher dispatcher(home.dir, std::move(deps), q);
        state.ResumeTiming();
        for (int pass = 0; pass < ROWS / static_cast<int>(gd::QUEUE_BATCH); ++pass)
            if (!rt.block_on(dispatcher.poll_queue())) std::abort();
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueDrain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same rows taken 10 at a time and marked acked, then done, on the store.
void BM_AckComplete(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state) {
        state.PauseTiming();
        auto q = filled_queue(home.dir);
        state.ResumeTiming();
        for (int pass = 0; pass < ROWS / static_cast<int>(gd::QUEUE_BATCH); ++pass) {
            auto rows = q->pending_messages(gd::QUEUE_BATCH);
            if (!rows) std::abort();
            for (const auto& m : *rows)
                if (!q->ack(m.id) || !q->complete(m.id, "done")) std::abort();
        }
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * ROWS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AckComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time from a delegated message's append (which rings the bell) to its turn's start in a
// running dispatcher with a queue, messages coming at random moments 0-20 ms after the last
// turn began, so some land while the pass that ran it is still finishing. The floor: the bare
// bell's ring until a sleeper on the same runtime wakes. Arg: pool jobs kept busy meanwhile
// (child waits of other chats, each 20-200 ms), 0 or 48.
void BM_DelegatedTurnStart(benchmark::State& state) {
    constexpr int TURNS = 1000;
    const int busy = static_cast<int>(state.range(0));
    BenchHome home;
    core::Runtime rt(4);
    using clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<clock::time_point> started;
    // The latest moment of each hop, and their copy when a turn starts: the hops of its pass.
    constexpr std::size_t HOPS = 5;
    std::array<clock::time_point, HOPS> hops{}, pass_hops{};
    gd::DispatchDeps deps;
    deps.on_hop = [&](gd::PassHop hop) {
        const auto now = clock::now();
        std::lock_guard lock(mu);
        hops[static_cast<std::size_t>(hop)] = now;
    };
    deps.select = [&](gd::TurnRequest) -> boost::asio::awaitable<gd::ModelResult> {
        {
            std::lock_guard lock(mu);
            started = clock::now();
            pass_hops = hops;
        }
        cv.notify_all();
        co_return gateway::model::ClaudeReply{.text = "done"};
    };
    auto q = stores::MessageQueue::open(home.dir);
    if (!q) std::abort();
    std::stop_source stop;
    gd::AgentDispatcher dispatcher(home.dir, deps, *q);
    std::atomic<bool> ended{false};
    boost::asio::co_spawn(rt.io(), [&]() -> boost::asio::awaitable<void> {
        co_await dispatcher.run(stop.get_token());
        ended = true;
    }, boost::asio::detached);
    // Other chats' waits on the pool meanwhile.
    std::atomic<bool> loading{busy > 0};
    std::atomic<int> in_flight{0};
    std::thread load([&] {
        std::mt19937 rng(7);
        while (loading) {
            while (in_flight < busy) {
                ++in_flight;
                const auto ms = std::uniform_int_distribution<int>(20, 200)(rng);
                core::post_blocking([&in_flight, ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    --in_flight;
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The load is under way before the first turn: the pool has grown to it, as in a gateway whose
    // other chats were already busy, rather than growing during the first turns.
    if (busy > 0) {
        while (in_flight < busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // The floor's sleeper: woken by its own bell, it stamps the wake and sleeps again.
    core::Doorbell bell;
    std::optional<clock::time_point> woke;
    std::atomic<bool> floor_ended{false};
    boost::asio::co_spawn(rt.io(), [&]() -> boost::asio::awaitable<void> {
        while (!stop.stop_requested()) {
            if (co_await core::sleep_until(clock::now() + std::chrono::hours(1), stop.get_token(), bell)) {
                std::lock_guard lock(mu);
                woke = clock::now();
            }
            cv.notify_all();
        }
        floor_ended = true;
    }, boost::asio::detached);
    const auto bus = core::bus_file::path_under(home.dir);
    std::mt19937 rng(11);
    for (auto _ : state) {
        bench_pair::Pairs pairs;
        std::vector<double> ours;
        // Per turn, the time of each stretch: append to wake (zero when the pass was already
        // awake), wake to the pool, the lock and read, the rewrite and its syncs, the turn's
        // coroutine started, and the turn's call.
        std::array<std::vector<double>, HOPS + 1> stretches;
        for (int i = 0; i < TURNS; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(rng)));
            auto one_turn = [&] {
                const auto line = fmt::format(
                    R"({{"type":"agent_message","message_id":"t{}","agent_id":"ops","payload":"check the disk","timestamp":"2026-01-01T00:00:00+00:00","delegation_depth":1}})", i);
                std::unique_lock lock(mu);
                started.reset();
                lock.unlock();
                const auto t0 = clock::now();
                if (!core::bus_file::append(bus, line)) std::abort();
                lock.lock();
                if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started.has_value(); })) std::abort();
                ours.push_back(std::chrono::duration<double, std::micro>(*started - t0).count());
                auto from = t0;
                for (std::size_t h = 0; h <= HOPS; ++h) {
                    const auto to = h < HOPS ? std::max(pass_hops[h], from) : *started;
                    stretches[h].push_back(std::chrono::duration<double, std::micro>(to - from).count());
                    from = to;
                }
            };
            auto ring = [&] {
                std::unique_lock lock(mu);
                woke.reset();
                lock.unlock();
                bell.ring();
                lock.lock();
                if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return woke.has_value(); })) std::abort();
            };
            pairs.round(one_turn, ring);
        }
        std::sort(ours.begin(), ours.end());
        auto floors = pairs.floor;
        std::sort(floors.begin(), floors.end());
        state.counters["added_p50_us"] = ours[ours.size() / 2];
        state.counters["added_p99_us"] = ours[ours.size() * 99 / 100];
        state.counters["added_max_us"] = ours.back();
        state.counters["ring_p50_us"] = floors[floors.size() / 2];
        state.counters["ring_p99_us"] = floors[floors.size() * 99 / 100];
        static constexpr const char* NAMES[] = {"to_wake", "to_pool", "lock_read", "rewrite_sync", "to_turn", "turn_call"};
        // Where the slowest turn's time went.
        const auto slowest = static_cast<std::size_t>(std::max_element(pairs.measured.begin(), pairs.measured.end()) - pairs.measured.begin());
        state.counters["slowest_turn"] = static_cast<double>(slowest);
        for (std::size_t h = 0; h <= HOPS; ++h) state.counters[fmt::format("slowest_{}_us", NAMES[h])] = stretches[h][slowest];
        for (std::size_t h = 0; h <= HOPS; ++h) {
            auto& v = stretches[h];
            std::sort(v.begin(), v.end());
            state.counters[fmt::format("{}_p50_us", NAMES[h])] = v[v.size() / 2];
            state.counters[fmt::format("{}_p99_us", NAMES[h])] = v[v.size() * 99 / 100];
        }
        state.counters["late_10ms"] = static_cast<double>(std::count_if(ours.begin(), ours.end(), [](double us) { return us > 10'000; }));
    }
    loading = false;
    load.join();
    stop.request_stop();
    bell.ring();
    // Both loops hold references to this frame: it ends only after they have.
    while (!ended || !floor_ended || in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_DelegatedTurnStart)->Arg(0)->Arg(48)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
