// The agent message bus. A bus pass over a 10 MiB file that holds 100 agent messages among
// answers it keeps, with an instant turn, beside reading the same file and replacing it through
// a synced temporary file; and draining 1,000 pending queue rows with an instant turn and no
// cycle pause, beside bare ack + complete of the same rows.
#include <benchmark/benchmark.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "stores/message_queue.hpp"

#include <fmt/core.h>

#include <cstdio>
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
        char templ[] = "/tmp/vellomar-dispatch-bench-XXXXXX";
        dir = ::mkdtemp(templ);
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
    return [](gd::TurnRequest) -> boost::asio::awaitable<gd::TextResult> { co_return gd::TextResult("done"); };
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

}  // namespace

BENCHMARK_MAIN();
