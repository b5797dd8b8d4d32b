// The task board and its automation, each measured path beside its floor in the same program:
// - `process_event` for task events against 50 rules of which one matches each event, with an
//   instant action, beside `list_rules` plus the history and activity inserts run bare;
// - `tasks_list` through the MCP dispatch on a board of 100,000 tasks, beside `list_tasks_page`
//   with the same filter and limit on the store.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "stores/autopilot_store.hpp"
#include "stores/task_store.hpp"
#include "gateway/scheduling/autopilot_engine.hpp"
#include "gateway/scheduling/autopilot_event.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace vellomar;
namespace fs = std::filesystem;
namespace ap = gateway::scheduling;
using nlohmann::json;

struct BenchHome {
    fs::path dir;
    BenchHome() {
        char templ[] = "/tmp/vellomar-board-bench-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

constexpr int RULES = 50;
constexpr int EVENTS_PER_ITERATION = 1'000;

struct EngineFixture {
    BenchHome home;
    std::shared_ptr<stores::AutopilotStore> rules = stores::AutopilotStore::open(home.dir).value();
    std::shared_ptr<stores::TaskStore> tasks = stores::TaskStore::open(home.dir).value();
    std::vector<ap::AutopilotEvent> events;
    // The breaker would hold back a rule that fires hundreds of times a second; an hour passes
    // between two events, so every match runs its action.
    std::chrono::steady_clock::time_point now{};
    ap::AutopilotEngine engine{rules, tasks,
                               [](const std::string&, const std::string&, const json&, const json&) {
                                   return std::expected<void, std::string>{};
                               },
                               [this] { return now += std::chrono::hours(1); }};
    EngineFixture() {
        for (int i = 0; i < RULES; ++i)
            (void)rules->insert_rule({fmt::format("r{:02}", i), fmt::format("rule {}", i), true, "task_created",
                                      json{{"field", "task.assigned_to"}, {"op", "eq"}, {"value", fmt::format("agent-{}", i)}}.dump(),
                                      R"({"type":"delegate","target_agent":"qa","prompt":"Review {task.title}"})",
                                      "2026-01-01T00:00:00+00:00", std::nullopt, 0});
        for (int i = 0; i < EVENTS_PER_ITERATION; ++i)
            events.push_back(ap::AutopilotEvent::task_created(
                json{{"id", fmt::format("t{}", i)}, {"title", "Fix login"}, {"assigned_to", fmt::format("agent-{}", i % RULES)},
                     {"priority", "high"}, {"status", "todo"}}));
    }
};

void BM_ProcessEvent(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    EngineFixture f;
    for (auto _ : state)
        for (const auto& e : f.events)
            if (!f.engine.process_event(e)) state.SkipWithError("process_event failed");
    state.SetItemsProcessed(state.iterations() * EVENTS_PER_ITERATION);
}

void BM_ProcessEventFloor(benchmark::State& state) {
    EngineFixture f;
    for (auto _ : state)
        for (int i = 0; i < EVENTS_PER_ITERATION; ++i) {
            auto listed = f.rules->list_rules();
            benchmark::DoNotOptimize(listed);
            (void)f.rules->append_history({core::uuid_v4(), "r00", "rule 0", stores::board_now(), "success",
                                           "Triggered by task_created"});
            (void)f.tasks->append_activity({core::uuid_v4(), "autopilot_triggered", "autopilot", std::nullopt,
                                            "Autopilot rule 'rule 0' fired on task_created", stores::board_now(),
                                            R"({"rule_id":"r00","success":true})"});
        }
    state.SetItemsProcessed(state.iterations() * EVENTS_PER_ITERATION);
}

constexpr int TASKS = 100'000;

struct BoardFixture {
    BenchHome home;
    std::shared_ptr<stores::TaskStore> tasks = stores::TaskStore::open(home.dir).value();
    mcp::McpDispatcher dispatcher{home.dir, "agent-7"};
    mcp::Principal principal = mcp::default_principal();
    mcp::NamespaceContext ns = *mcp::resolve(principal);
    json id = 1;
    json params = {{"name", "tasks_list"}, {"arguments", {{"status", "todo"}, {"limit", 50}}}};
    BoardFixture() {
        static const char* STATUSES[] = {"todo", "in_progress", "done", "blocked"};
        for (int i = 0; i < TASKS; ++i) {
            auto row = stores::TaskRow::make(fmt::format("task-{:06}", i), fmt::format("Task {}", i), "Do the thing",
                                            i % 3 ? "medium" : "high", fmt::format("agent-{}", i % 20), "main");
            row.status = STATUSES[i % 4];
            (void)tasks->insert_task(row);
        }
    }
};

BoardFixture& board_fixture() {
    static BoardFixture f;
    return f;
}

void BM_TasksListThroughDispatch(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    auto& f = board_fixture();
    for (auto _ : state) {
        auto answer = f.dispatcher.dispatch_tool_call(f.principal, f.ns, &f.id, &f.params);
        benchmark::DoNotOptimize(answer);
    }
}

void BM_TasksListStoreFloor(benchmark::State& state) {
    auto& f = board_fixture();
    stores::TaskFilter filter{"todo", "agent-7", std::nullopt};
    for (auto _ : state) {
        auto page = f.tasks->list_tasks_page(filter, 50);
        benchmark::DoNotOptimize(page);
    }
}

}  // namespace

BENCHMARK(BM_ProcessEvent)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessEventFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TasksListThroughDispatch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TasksListStoreFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
