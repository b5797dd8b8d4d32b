// The evolution audit index as the dashboard uses it: a first sync of 100,000 events, an
// incremental sync after a few appends, and a filtered query page on the full index.
#include "stores/evolution_query.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace vellomar::stores::evolution;

constexpr int EVENTS = 100'000;
constexpr int DAYS = 10;
constexpr const char* AGENTS[] = {"sales", "support", "research", "ops", "finance"};
constexpr const char* TYPES[] = {"skill_activate", "skill_deactivate", "security_scan", "gvu_generation", "skill_graduate"};

std::string event_line(int i) {
    const int day = 1 + i % DAYS;
    const int second = i / DAYS;
    return nlohmann::ordered_json{
        {"timestamp", fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", day, second / 3600 % 24, second / 60 % 60,
                                  second % 60, i % 1000)},
        {"event_type", TYPES[i % 5]},
        {"agent_id", AGENTS[(i / 5) % 5]},
        {"skill_id", fmt::format("skill-{}", i % 40)},
        {"generation", nullptr},
        {"outcome", i % 7 == 0 ? "failure" : "success"},
        {"trigger_signal", "prediction_error_diagnosis"},
        {"metadata", {{"reason", "max_active_capacity_exceeded"}, {"new_skill", fmt::format("skill-{}", i % 41)}}},
    }
        .dump();
}

struct Workspace {
    fs::path root;
    fs::path events;
    Workspace() {
        char tmpl[] = "/tmp/vellomar-audit-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        events = root / "events";
        fs::create_directories(events);
        std::vector<std::ofstream> files;
        for (int d = 1; d <= DAYS; ++d) files.emplace_back(events / fmt::format("2026-03-{:02}.jsonl", d));
        for (int i = 0; i < EVENTS; ++i) files[static_cast<std::size_t>(i % DAYS)] << event_line(i) << '\n';
    }
    ~Workspace() { fs::remove_all(root); }
    void drop_index() const {
        for (const char* f : {"audit_index.db", "audit_index.db-wal", "audit_index.db-shm"}) fs::remove(root / f);
    }
};

const Workspace& workspace() {
    static const Workspace w;
    return w;
}

void BM_FirstSync100k(benchmark::State& state) {
    const auto& w = workspace();
    for (auto _ : state) {
        state.PauseTiming();
        w.drop_index();
        state.ResumeTiming();
        auto index = AuditEventIndex::open(w.root, w.events);
        auto n = index->sync_from_files();
        if (!n || *n != EVENTS) state.SkipWithError("sync did not index every event");
    }
    state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_FirstSync100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IncrementalSync100Appended(benchmark::State& state) {
    const auto& w = workspace();
    w.drop_index();
    auto index = AuditEventIndex::open(w.root, w.events);
    (void)index->sync_from_files();
    const auto extra = w.events / "2026-03-11.jsonl";
    int next = EVENTS;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::ofstream out(extra, std::ios::app);
            for (int i = 0; i < 100; ++i) out << event_line(next++) << '\n';
        }
        state.ResumeTiming();
        auto n = index->sync_from_files();
        if (!n || *n != 100) state.SkipWithError("incremental sync missed lines");
    }
    fs::remove(extra);
    w.drop_index();
}
BENCHMARK(BM_IncrementalSync100Appended)->Unit(benchmark::kMicrosecond);

void BM_FilteredQueryPage(benchmark::State& state) {
    const auto& w = workspace();
    w.drop_index();
    auto index = AuditEventIndex::open(w.root, w.events);
    (void)index->sync_from_files();
    const AuditQueryFilter filter{.agent_id = "support",
                                  .event_type = "gvu_generation",
                                  .since = "2026-03-03T00:00:00+00:00",
                                  .until = "2026-03-09T00:00:00+00:00",
                                  .limit = 100,
                                  .offset = 200};
    for (auto _ : state) {
        auto page = index->query(filter);
        if (!page || page->events.size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_FilteredQueryPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
