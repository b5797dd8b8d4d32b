// A dry synthesis run over 30 daily audit files of 10,000 lines each (half of them soul-evolution
// generations of 50 agents, the rest other audit events), beside reading the same files and
// parsing every line with the audit-trail reader alone. The run adds the metadata numbers, the
// windows, the scores and the sort; compare the two times.
#include <benchmark/benchmark.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "stores/evolution_logger.hpp"
#include "stores/evolution_schema.hpp"
#include "gateway/skill_lifecycle/synthesis_pipeline.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace vellomar;
namespace fs = std::filesystem;

constexpr int DAYS = 30;
constexpr int LINES_PER_DAY = 10'000;
constexpr int AGENTS = 50;

// Writes the audit files that both benchmarks read. now is taken once and kept, since
// evolution_file derives each name from it: the reader finds what the constructor wrote even if
// the date changes during the run.
struct Fixture {
    fs::path root;
    fs::path events;
    core::Timestamp now = core::now_utc();

    Fixture() {
        root = fs::temp_directory_path() / fmt::format("vellomar-synthesis-bench-{}", ::getpid());
        events = root / "events";
        fs::create_directories(events);
        for (int day = 0; day < DAYS; ++day) {
            const auto date_time = now - std::chrono::hours(24 * day);
            std::string text;
            for (int i = 0; i < LINES_PER_DAY; ++i) {
                // Lines run backwards in time, 8 seconds apart: the last, i = 9,999, lies 79,992
                // seconds before the first, a little over 22 hours.
                const auto at = core::to_rfc3339(date_time - std::chrono::seconds(i * 8));
                // 50 is even, so even lines reach only even agent numbers: generations belong to
                // agent-00, agent-02 and so on up to agent-48, 200 a day each, and activations to
                // the odd ones.
                const auto agent = fmt::format("agent-{:02}", i % AGENTS);
                if (i % 2 == 0) {
                    // Doubled braces are fmt's escape for literal ones. For i = 14 the line says
                    // success, a delta of 0.4 and a complexity of 0.2; i = 18 is a failure.
                    text += fmt::format(
                        R"({{"timestamp":"{}","event_type":"gvu_generation","agent_id":"{}","skill_id":null,"generation":{},"outcome":"{}","trigger_signal":"gvu_self_improvement","metadata":{{"effectiveness_score_delta":0.{},"task_complexity":0.{},"generation":{}}}}})",
                        at, agent, i, i % 3 == 0 ? "failure" : "success", i % 10, (i / 7) % 10, i);
                } else {
                    text += fmt::format(
                        R"({{"timestamp":"{}","event_type":"skill_activate","agent_id":"{}","skill_id":"skill-{}","generation":null,"outcome":"success","trigger_signal":"prediction_error_diagnosis","metadata":{{}}}})",
                        at, agent, i % 40);
                }
                text += '\n';
            }
            if (!core::atomic_write(evolution_file(day), text)) std::abort();
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path evolution_file(int day) const {
        return stores::evolution::log_path(events, core::utc_date(now - std::chrono::hours(24 * day)), 0);
    }
};

Fixture& fixture() {
    // Built on the first call, which comes before the timed loop, so writing 300,000 lines is not
    // measured, nor repeated when the library calls a benchmark again to settle its iteration
    // count.
    static Fixture f;
    return f;
}

void BM_DryRun(benchmark::State& state) {
    auto& f = fixture();
    core::Runtime rt{2};
    auto config = gateway::skill_lifecycle::PipelineConfig::defaults(f.root);
    config.events_dir = f.events;
    // The files are 0 to 29 days old, so the oldest lies DAYS - 1 days back.
    config.lookback_days = DAYS - 1;
    std::size_t events = 0;
    for (auto _ : state) {
        auto run = rt.block_on(gateway::skill_lifecycle::run(config, {}));
        events = run.events_parsed;
        benchmark::DoNotOptimize(run);
    }
    state.counters["events"] = static_cast<double>(events);
}

void BM_ReadAndParseLinesAlone(benchmark::State& state) {
    auto& f = fixture();
    std::size_t parsed = 0;
    for (auto _ : state) {
        // Reset per iteration, so the counter reports one pass over the files and not the sum of
        // all iterations.
        parsed = 0;
        for (int day = 0; day < DAYS; ++day) {
            auto text = core::read_bytes(f.evolution_file(day), std::size_t{256} << 20);
            if (!text) std::abort();
            std::string_view rest(*text);
            while (!rest.empty()) {
                const auto nl = rest.find('\n');
                const auto line = rest.substr(0, nl);
                // Without a final newline find gives npos: line has then taken the whole
                // remainder, and emptying rest ends the loop.
                rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                if (line.empty()) continue;
                auto event = stores::evolution::parse_line(line);
                if (event) ++parsed;
                benchmark::DoNotOptimize(event);
            }
        }
    }
    state.counters["lines"] = static_cast<double>(parsed);
}

BENCHMARK(BM_DryRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParseLinesAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the benchmarks run, so that logging is off while they are timed.
    log::set_filter(*log::Filter::parse("off"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
