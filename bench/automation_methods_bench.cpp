// The dashboard's cron and task board lists through the gateway's /ws socket beside the raw
// query of the same rows, in the same program on the same files: `cron.list` over 10,000 cron
// tasks beside the seventeen columns read by `created_at`, and `tasks.list` over 10,000 tasks
// beside the fourteen columns read by `updated_at`. The difference is the store's row reading,
// the JSON of the rows, the method table and the socket.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/handlers/board_deps.hpp"
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/handlers/registry.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "stores/cron_store.hpp"
#include "stores/task_store.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"
#include "ws_gateway.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway {
// Fills two databases with the same number of rows and times how long a list takes by several
// routes: over the socket, by plain SQL, by the store and by a direct dispatch. `fixture` builds
// the stores, the gateway and one client session once, and both benchmarks reuse them.
// `list_beside_raw` does the measuring for either list, given the method, the file, a JSON key to
// count by, and two functions for the raw query and the store read. The direct dispatch bypasses
// the session, so it needs a user context of its own, and this type supplies one with the admin
// role.
struct auth_user_context_for_bench {
    auth::UserContext user = [] {
        auth::UserContext u;
        u.role = auth::UserRole::Admin;
        return u;
    }();
};
}  // namespace vellomar::gateway

namespace {

namespace fs = std::filesystem;
using namespace vellomar;

constexpr int ROWS = 10'000;

struct Home {
    // Declared first so that it is destroyed last: the stores below keep their files in this
    // directory. `dir` is only a reference to the path in it.
    bench_tmp::Dir tmp{"vellomar-automation-bench"};
    const fs::path& dir = tmp.path;
    std::shared_ptr<stores::CronStore> cron = stores::CronStore::open(dir).value();
    std::shared_ptr<stores::TaskStore> tasks = stores::TaskStore::open(dir).value();
    Home() {
        for (int i = 0; i < ROWS; ++i) {
            auto row = stores::CronTaskRow::make(fmt::format("id-{:05}", i), fmt::format("task-{}", i),
                                                              fmt::format("agent{}", i % 20), "0 9 * * *",
                                                              "Summarise the overnight tickets and post the three that need a person");
            // Minutes and seconds come from i, the milliseconds from i % 1000: row 9999 gets
            // 00:02:46.999. No two rows share a stamp, so the sort has no ties, but the order is
            // not quite that of insertion: row 1000 (16.000) sorts before row 960 (16.960).
            row.created_at = fmt::format("2026-01-01T00:{:02}:{:02}.{:03}+00:00", i / 3600 % 60, i / 60 % 60, i % 1000);
            // Every third row, 3334 in all, has the optional columns filled, so the readers meet
            // both set and unset values.
            if (i % 3 == 0) {
                row.last_run_at = row.created_at;
                row.last_status = "success";
                row.run_count = i;
                row.notify_channel = "telegram";
                row.notify_chat_id = "123456789";
            }
            if (!cron->insert(row)) std::abort();
            auto task = stores::TaskRow::make(fmt::format("t-{:05}", i), fmt::format("Follow up with customer {}", i),
                                             "Call back about the delayed order and note what they said", "medium",
                                             fmt::format("agent{}", i % 20), "user-1");
            // The task list is sorted by `updated_at`, so this is the column that gets the spread
            // of stamps.
            task.updated_at = row.created_at;
            task.tags = "support,orders";
            if (!tasks->insert_task(task)) std::abort();
        }
    }
};

struct Fixture {
    Home home;
    // The gateway is given the stores that `home` already holds, so it serves the rows inserted
    // there. The callback reads `home` through `this`, which is why `home` is declared before it.
    bench_ws::Gateway gateway{home.dir, [this](gateway::server::AppState& s) {
                                  s.families.get<gateway::handlers::CronDeps>().store.store(home.cron);
                                  s.families.get<gateway::handlers::BoardDeps>().tasks.store(home.tasks);
                              }};
    // Comes last because it needs the port of a gateway that is already constructed; destruction
    // runs the other way, session first.
    bench_ws::Session session{gateway.port()};
};

Fixture& fixture() {
    // Set before the static is built, so that the gateway's own start is under the filter too.
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    static Fixture f;
    return f;
}

// Filled by position from the query, so the fields must keep the order of the selected columns.
// The rows are kept as owned strings, which makes the floor pay for copying the text and not just
// for stepping.
struct RawCron {
    std::string id, name, agent_id, cron, task;
    bool enabled;
    std::string created_at, updated_at;
    std::optional<std::string> last_run_at, last_status, last_error;
    std::int64_t run_count, failure_count;
    std::optional<std::string> notify_channel, notify_chat_id, notify_thread_id, cron_timezone;
};

struct RawTask {
    std::string id, title, description, status, priority, assigned_to, created_by, created_at, updated_at;
    std::optional<std::string> completed_at, blocked_reason, parent_task_id;
    std::string tags;
    std::optional<std::string> message_id;
};

std::size_t raw_cron_rows(core::Db& db) {
    auto st = db.prepare(
        "SELECT id, name, agent_id, cron, task, enabled, created_at, updated_at, last_run_at, last_status, last_error, "
        "run_count, failure_count, notify_channel, notify_chat_id, notify_thread_id, cron_timezone FROM cron_tasks "
        "ORDER BY created_at ASC");
    if (!st) std::abort();
    std::vector<RawCron> rows;
    // A failed step ends the loop just as the last row does; the caller notices because the count
    // then falls short of `ROWS`.
    while (st->step().value_or(false)) {
        rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4),
                        st->column_int(5) != 0, st->column_text(6), st->column_text(7), st->column_opt_text(8),
                        st->column_opt_text(9), st->column_opt_text(10), st->column_int(11), st->column_int(12),
                        st->column_opt_text(13), st->column_opt_text(14), st->column_opt_text(15), st->column_opt_text(16)});
    }
    return rows.size();
}

// Works as `raw_cron_rows` does, with the position of each column tied to the field order of
// `RawTask`.
std::size_t raw_task_rows(core::Db& db) {
    auto st = db.prepare(
        "SELECT id, title, description, status, priority, assigned_to, created_by, created_at, updated_at, completed_at, "
        "blocked_reason, parent_task_id, tags, message_id FROM tasks WHERE 1=1 ORDER BY updated_at DESC");
    if (!st) std::abort();
    std::vector<RawTask> rows;
    while (st->step().value_or(false)) {
        rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4),
                        st->column_text(5), st->column_text(6), st->column_text(7), st->column_text(8),
                        st->column_opt_text(9), st->column_opt_text(10), st->column_opt_text(11), st->column_text(12),
                        st->column_opt_text(13)});
    }
    return rows.size();
}

// The answer's rows counted without parsing it: the client's parse is not the gateway's time.
std::size_t count_of(const std::string& frame, std::string_view key) {
    std::size_t n = 0;
    // The quotes and the colon belong to the needle, so only a key matches: a quote inside a JSON
    // string value is escaped and breaks the match. The key must occur exactly once per row, so
    // {"schedule":"a"},{"schedule":"b"} counts 2.
    const auto needle = fmt::format("\"{}\":", key);
    for (auto at = frame.find(needle); at != std::string::npos; at = frame.find(needle, at + 1)) ++n;
    return n;
}

template <class Raw, class Store>
void list_beside_raw(benchmark::State& state, const char* method, const char* db_file, const char* key, Raw raw,
                     Store store_read, const char* measured, const char* floor) {
    auto& f = fixture();
    // A connection of its own to the file the store has open. Opening it is not timed, but
    // preparing the statement is, since `raw` does that on each call.
    auto db = core::Db::open(f.home.dir / db_file).value();
    bench_pair::Pairs pairs;
    // Where the difference goes: the store's own read, and the method called in this process
    // without the socket.
    core::Runtime rt{1};
    // The socket route gets its user from the session; the direct call has to pass one in.
    gateway::auth_user_context_for_bench admin;
    std::vector<double> store_us, in_process_us;
    for (auto _ : state) {
        store_us.push_back(bench_pair::micros([&] { store_read(f.home); }));
        in_process_us.push_back(bench_pair::micros([&] {
            (void)rt.block_on(gateway::handlers::dispatch(f.gateway.state(), method, nlohmann::json::object(), admin.user));
        }));
        std::size_t by_query = 0;
        std::string frame;
        // Only the fetch is inside the first function. The frame is kept and its rows are counted
        // afterwards, so the counting adds nothing to the socket's time.
        pairs.round([&] { frame = f.session.raw(method, nlohmann::json::object()); }, [&] { by_query = raw(db); });
        const auto by_socket = count_of(frame, key);
        // Both sides must give all 10,000 rows, or the times would compare different amounts of
        // work. A paged or refused answer stops the benchmark here.
        if (by_socket != static_cast<std::size_t>(ROWS) || by_query != static_cast<std::size_t>(ROWS)) {
            state.SkipWithError("the method and the query read different rows");
            return;
        }
    }
    pairs.report(state, measured, floor, 2.0);
    state.counters["store_read_us"] = bench_pair::median(store_us);
    state.counters["method_in_process_us"] = bench_pair::median(in_process_us);
}

void BM_CronListBesideQuery(benchmark::State& state) {
    // "schedule" is the key in the JSON answer, while the column behind the raw query is called
    // cron.
    list_beside_raw(state, "cron.list", "cron_tasks.db", "schedule", raw_cron_rows,
                    [](Home& h) { (void)h.cron->list_all(); }, "cron_list_ws", "raw_query");
}
BENCHMARK(BM_CronListBesideQuery)->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_TasksListBesideQuery(benchmark::State& state) {
    // The empty filter asks the store for every task, matching the raw query's WHERE 1=1.
    list_beside_raw(state, "tasks.list", "tasks.db", "created_by", raw_task_rows,
                    [](Home& h) { (void)h.tasks->list_tasks({}); }, "tasks_list_ws", "raw_query");
}
BENCHMARK(BM_TasksListBesideQuery)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
