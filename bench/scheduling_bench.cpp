// Scheduled work, each measured path beside its floor in the same program:
// - one cron evaluation (reload from the store and the due rule) over 10,000 enabled tasks of
//   which none is due, beside `list_enabled` alone on the same database;
// - `append_reminder_checked` on a file of 10,000 records, beside a bare locked read and an
//   atomic rewrite of the same bytes plus the new line.
#include <benchmark/benchmark.h>

#include "core/fs.hpp"
#include "core/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include "core/time.hpp"
#include "gateway/scheduling/cron_scheduler.hpp"
#include "stores/cron_store.hpp"
#include "stores/reminders.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace vellomar;
namespace fs = std::filesystem;
namespace cs = gateway::scheduling;
namespace rm = stores;

// Owns a fresh directory under /tmp and deletes it with its contents on destruction, so whatever
// uses files there must be declared after it. The template is a char array because mkdtemp writes
// the final name into it.
struct BenchHome {
    fs::path dir;
    BenchHome() {
        char templ[] = "/tmp/vellomar-scheduling-bench-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

constexpr int CRON_TASKS = 10'000;
constexpr int REMINDERS = 10'000;

// Yearly tasks: each is looked at by the due rule and none fires during the run.
std::shared_ptr<stores::CronStore> seeded_store(const fs::path& home) {
    auto store = stores::CronStore::open(home).value();
    for (int i = 0; i < CRON_TASKS; ++i) {
        // Minute and hour vary while day and month stay at 1 January: i = 61 gives "1 13 1 1 *". A
        // run across that day could see tasks come due.
        auto row = stores::CronTaskRow::make(fmt::format("t{:05}", i), fmt::format("task-{}", i),
                                                        fmt::format("agent-{}", i % 50),
                                                        fmt::format("{} {} 1 1 *", i % 60, i % 24), "Write the yearly report");
        // About a third of the rows, 3,334 of 10,000, carry a time zone, so evaluation meets both
        // kinds.
        if (i % 3 == 0) row.cron_timezone = "Asia/Taipei";
        (void)store->insert(row);
    }
    return store;
}

// Member order matters: the store needs the directory, and the scheduler uses the runtime's
// executor. Destruction runs in reverse, so the scheduler goes first and the directory last.
struct CronFixture {
    BenchHome home;
    std::shared_ptr<stores::CronStore> store = seeded_store(home.dir);
    core::Runtime rt{1};
    std::shared_ptr<cs::CronScheduler> scheduler;
    CronFixture() {
        cs::CronRunContext run;
        run.home = home.dir;
        run.store = store;
        run.turn = [](std::string, std::string, gateway::model::TurnContext)
            -> boost::asio::awaitable<gateway::model::ModelResult> { co_return gateway::model::ClaudeReply{.text = "ok"}; };
        scheduler = std::make_shared<cs::CronScheduler>(rt.io().get_executor(), std::move(run));
    }
};

// Shared by both cron benchmarks, so they read the same database and the 10,000 inserts happen
// once, however often the library calls them.
CronFixture& cron_fixture() {
    static CronFixture f;
    return f;
}

void BM_CronEvaluate(benchmark::State& state) {
    auto& f = cron_fixture();
    for (auto _ : state) {
        auto due = f.rt.block_on(f.scheduler->evaluate());
        // A due task would mean the figure no longer describes the idle case, so the run is
        // reported as an error.
        if (!due.empty()) state.SkipWithError("a task came due");
        benchmark::DoNotOptimize(due);
    }
}

void BM_CronListEnabledFloor(benchmark::State& state) {
    auto& f = cron_fixture();
    for (auto _ : state) {
        auto rows = f.store->list_enabled();
        benchmark::DoNotOptimize(rows);
    }
}

rm::Reminder reminder(int i) {
    rm::Reminder r;
    r.id = fmt::format("r{:05}", i);
    r.agent_id = fmt::format("agent-{}", i % 50);
    // Between 24 and 123 hours ahead, so no reminder falls due during a run.
    r.trigger_at = core::now_utc() + std::chrono::hours(24 + i % 100);
    r.channel = "telegram";
    r.chat_id = "123456789";
    r.message = "Stand-up in five minutes: bring the release notes.";
    r.created_at = "2026-12-17T00:00:00Z";
    return r;
}

struct ReminderFixture {
    BenchHome home;
    std::string seed;
    // Index 10,000 gives the id r10000, one past the seeded r00000 to r09999, so the added record
    // never repeats an existing id.
    rm::Reminder extra = reminder(REMINDERS);
    ReminderFixture() {
        for (int i = 0; i < REMINDERS; ++i) seed += rm::to_line(reminder(i)) + "\n";
    }
    // Restores the file to exactly the seeded records. The temporary stream is closed at the end
    // of the statement, so the bytes have left its buffer before timing resumes.
    void reset() { std::ofstream(rm::reminders_path(home.dir), std::ios::binary | std::ios::trunc) << seed; }
};

void BM_ReminderAppendChecked(benchmark::State& state) {
    ReminderFixture f;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this the file would grow by one record per iteration and already hold the extra
        // id from the second one on.
        f.reset();
        state.ResumeTiming();
        auto done = rm::append_reminder_checked(f.home.dir, f.extra, 1'000'000);
        // Both a failed call and a completed call that added nothing count as errors, since either
        // would time less than a real append.
        if (!done || !done->appended) state.SkipWithError("append refused");
    }
}

void BM_ReminderLockedRewriteFloor(benchmark::State& state) {
    ReminderFixture f;
    // Built once outside the loop, so the floor leaves out the cost of serialising the record.
    const auto line = rm::to_line(f.extra) + "\n";
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
        // Held until the end of the iteration, so the read and the rewrite happen under one lock.
        auto lock = rm::acquire_lock(f.home.dir);
        std::ifstream in(rm::reminders_path(f.home.dir), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto bytes = text.str() + line;
        if (!core::atomic_write(rm::reminders_path(f.home.dir), bytes)) state.SkipWithError("write failed");
    }
}

}  // namespace

// No iteration count is fixed here, so the library picks one, and the five repetitions are printed
// only as aggregates.
BENCHMARK(BM_CronEvaluate)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CronListEnabledFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReminderAppendChecked)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReminderLockedRewriteFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
