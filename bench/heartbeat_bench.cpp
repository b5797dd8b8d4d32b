// The heartbeat's recurring costs beside their floors, alternating within each run. One scheduler
// pass over 200 agents (a task-board poll each and the due rule, nothing due) beside 200 bare
// board reads (a connection and the two queries) on the same tasks.db; and one proactive check
// with the fake `claude` answering a report at once, through to the bus line, beside the same
// fake spawned and read to its end. Counters: median_us and p99_us of the path, floor_median_us,
// and ratio (path median / floor median).
#include "latency_counters.hpp"
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "stores/message_queue.hpp"
#include "stores/task_store.hpp"
#include "quiet_main.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
namespace hb = vellomar::gateway::heartbeat;
using Clock = std::chrono::steady_clock;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;
constexpr int AGENTS = 200;

std::string agent_name(int i) { return fmt::format("agent-{:03}", i); }

struct Home {
    fs::path dir;
    Home() {
        dir = fs::temp_directory_path() / ("vellomar-heartbeat-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "agents" / "ops");
        // A board of 2,000 finished tasks spread over the agents: every poll searches, none finds.
        auto tasks = vellomar::stores::TaskStore::open(dir).value();
        for (int i = 0; i < 2000; ++i) {
            auto row = vellomar::stores::TaskRow::make(fmt::format("t{}", i), "done work", "", "high", agent_name(i % AGENTS), "boss");
            row.status = "done";
            (void)tasks->insert_task(row);
        }
        (void)vellomar::stores::MessageQueue::open(dir);
        std::ofstream(dir / "agents" / "ops" / "agent.toml")
            << "[agent]\nname = \"ops\"\ndisplay_name = \"ops\"\nrole = \"specialist\"\nstatus = \"active\"\ntrigger = \"\"\n"
               "reports_to = \"\"\nicon = \"\"\n[model]\npreferred = \"p\"\nfallback = \"f\"\naccount_pool = []\n[container]\n"
               "timeout_ms = 1000\nmax_concurrent = 1\nreadonly_project = false\nadditional_mounts = []\n[heartbeat]\n"
               "enabled = true\ninterval_seconds = 60\nmax_concurrent_runs = 1\ncron = \"\"\n[budget]\nmonthly_limit_cents = 1\n"
               "warn_threshold_percent = 80\nhard_stop = false\n[permissions]\ncan_create_agents = false\ncan_send_cross_agent = false\n"
               "can_modify_own_skills = false\ncan_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = []\n"
               "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n[proactive]\nenabled = true\n"
               "quiet_hours_start = 0\nquiet_hours_end = 0\nmax_messages_per_hour = 4000000000\nnotify_channel = \"telegram\"\n"
               "notify_chat_id = \"42\"\n";
        std::ofstream(dir / "agents" / "ops" / "PROACTIVE.md") << "Check the disk of db-1 and report when it is above 90%.\n";
        std::ofstream(dir / "report.txt") << "Disk 95% full on db-1\n";
        ::setenv("FAKE_CLAUDE_STREAM", (dir / "report.txt").c_str(), 1);
        ::unsetenv("FAKE_CLAUDE_LOG");
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Home& home() {
    static Home h;
    return h;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The measured path and its floor alternate within one run, so both see the same machine load.
void report_pair(benchmark::State& state, std::vector<double>& path, std::vector<double>& floor) {
    const double p = median_of(path), f = median_of(floor);
    state.counters["floor_median_us"] = f;
    state.counters["ratio"] = f > 0 ? p / f : 0;
    vellomar::bench::report_latency(state, path);
}

// One pass over 200 agents (a poll each, the due rule, nothing due), waited for to its end;
// its floor: 200 bare board reads (a connection and the two queries) one after another.
void BM_TickOver200Agents(benchmark::State& state) {
    auto& h = home();
    vellomar::core::Runtime rt(2);
    std::vector<hb::AgentDefinition> defs;
    for (int i = 0; i < AGENTS; ++i) {
        hb::AgentDefinition d;
        d.name = agent_name(i);
        d.heartbeat.enabled = true;
        d.heartbeat.cron = "0 0 0 1 1 ?";  // New Year only: never due here
        d.max_silence_hours = 1e9;
        defs.push_back(std::move(d));
    }
    auto env = std::make_shared<hb::HeartbeatEnv>();
    auto scheduler = std::make_shared<hb::HeartbeatScheduler>(rt.io().get_executor(), h.dir, [&] { return defs; }, env);
    scheduler->sync_from_registry();
    const auto cutoff = vellomar::core::to_rfc3339(vellomar::core::now_utc() - std::chrono::minutes(30));
    std::vector<double> pass, bare;
    for (auto _ : state) {
        pass.push_back(time_us([&] {
            if (!scheduler->tick().empty()) state.SkipWithError("an agent was due");
            while (scheduler->in_flight() > 0) std::this_thread::yield();
        }));
        bare.push_back(time_us([&] {
            for (int i = 0; i < AGENTS; ++i) {
                auto db = vellomar::core::Db::open(h.dir / "tasks.db");
                if (!db) state.SkipWithError("open");
                auto todo = vellomar::stores::TaskStore::next_todo_in(*db, agent_name(i));
                auto stalled = vellomar::stores::TaskStore::stalled_task_in(*db, agent_name(i), cutoff);
                if (!todo || !stalled || *todo || *stalled) state.SkipWithError("unexpected board read");
            }
        }));
    }
    report_pair(state, pass, bare);
}
BENCHMARK(BM_TickOver200Agents)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One proactive check with the fake answering a report at once, through to the bus line; its
// floor: the same fake spawned and read to its end.
void BM_ProactiveCheck(benchmark::State& state) {
    auto& h = home();
    vellomar::core::Runtime rt(2);
    auto states = std::make_shared<hb::ProactiveStates>();
    auto env = std::make_shared<hb::HeartbeatEnv>();
    env->locate_claude = [] { return std::optional<std::string>(FAKE); };
    std::vector<double> check, bare;
    for (auto _ : state) {
        check.push_back(time_us([&] { rt.block_on(hb::execute_proactive_check(h.dir, "ops", states, env)); }));
        bare.push_back(time_us([&] {
            auto command = vellomar::core::command_for(FAKE);
            command.args = {"--print", "-p", "Execute the proactive checks now."};
            command.stderr_mode = vellomar::core::Command::Output::Discard;
            command.time_limit(std::chrono::seconds(30));
            auto out = vellomar::core::run_process(command);
            if (!out || !out->status.success()) state.SkipWithError("fake failed");
        }));
    }
    std::error_code ec;
    if (fs::file_size(h.dir / "bus_queue.jsonl", ec) == 0 || ec) state.SkipWithError("no notification was queued");
    fs::remove(h.dir / "bus_queue.jsonl", ec);
    report_pair(state, check, bare);
}
BENCHMARK(BM_ProactiveCheck)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
