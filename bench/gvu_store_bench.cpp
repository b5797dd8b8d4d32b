// The soul evolution loop's stores. Updater::apply on a 150-line SOUL.md (scans, drift index,
// fsynced temp write, version row with a sealed rollback text, rename, integrity record) beside
// the floor of the same bytes written atomically plus one prepared insert; and one observation
// finalizer sweep over 1,000 expired versions of 100 agents, with 100,000 prediction-log rows and
// a 5 MiB feedback.jsonl, beside reading the same rows and the same file once. Time per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "gateway/gvu/finalizer.hpp"
#include "gateway/gvu/updater.hpp"

namespace fs = std::filesystem;
namespace gvu = vellomar::gateway::gvu;
namespace core = vellomar::core;
using namespace std::chrono_literals;

namespace {

constexpr int AGENTS = 100;
constexpr int VERSIONS_PER_AGENT = 10;
constexpr int ROWS_PER_AGENT = 1000;
constexpr std::size_t FEEDBACK_BYTES = std::size_t{5} << 20;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "gvu-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

vellomar::security::Key bench_key() {
    vellomar::security::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// 150 lines: a short Tone section the benchmark rewrites and 144 rules.
std::string soul_150() {
    std::string s = "# Alice\n\n## Tone\nwarm\n\n## Rules\n";
    for (int i = 0; i < 144; ++i) s += "- Rule " + std::to_string(i) + ": answer kindly, precisely, with sources.\n";
    return s;
}

void quiet() { vellomar::log::set_filter(*vellomar::log::Filter::parse("error")); }

void BM_UpdaterApply(benchmark::State& state) {
    quiet();
    TempDir home;
    const auto dir = home.path / "agents" / "alice";
    fs::create_directories(dir);
    std::ofstream(dir / "SOUL.md") << soul_150();
    const gvu::Updater updater(gvu::VersionStore::with_crypto(home.path / "evolution.db", bench_key()), 24.0);
    auto proposal = gvu::EvolutionProposal::create("alice", 0, "bench");
    proposal.content = "Keep the tone warm and brief.";
    bool flip = false;
    for (auto _ : state) {
        proposal.soul_patch = gvu::SoulPatch{"Tone", gvu::SoulPatchOp::Replace, (flip = !flip) ? "warm and brief" : "warm"};
        auto v = updater.apply(proposal, dir, {});
        if (!v) state.SkipWithError(v.error().c_str());
    }
}
BENCHMARK(BM_UpdaterApply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AtomicWriteAndInsertOnly(benchmark::State& state) {
    quiet();
    TempDir home;
    const auto text = soul_150();
    const auto target = home.path / "SOUL.md";
    auto store = gvu::VersionStore::with_crypto(home.path / "evolution.db", bench_key());
    auto db = core::Db::open(home.path / "evolution.db");
    const auto sealed = store.encrypt_rollback(text);
    int n = 0;
    for (auto _ : state) {
        if (!core::atomic_write(target, text, {.mode = 0644})) state.SkipWithError("write failed");
        auto st = db->prepare(
            "INSERT INTO soul_versions (version_id, agent_id, soul_hash, soul_summary, applied_at, observation_end, status, "
            "pre_metrics_json, post_metrics_json, proposal_id, rollback_diff) VALUES (?1, 'alice', 'h', 's', 'a', 'b', "
            "'observing', '{}', NULL, 'p', ?2)");
        st->bind_all(std::to_string(++n), sealed);
        if (!st->run()) state.SkipWithError("insert failed");
    }
}
BENCHMARK(BM_AtomicWriteAndInsertOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string agent_name(int a) { return "agent-" + std::to_string(a); }

struct SweepHome {
    TempDir home;
    fs::path template_db;
    core::Timestamp applied = core::now_utc() - 30h;

    SweepHome() {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> err(0.0, 1.0);
        const char* categories[] = {"Negligible", "Moderate", "Significant", "Critical"};
        {
            auto db = core::Db::open(home.path / "prediction.db");
            (void)db->exec(
                "CREATE TABLE prediction_log (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, user_id TEXT NOT NULL, "
                "composite_error REAL NOT NULL, category TEXT NOT NULL, timestamp TEXT NOT NULL); CREATE INDEX "
                "idx_prediction_log_agent ON prediction_log(agent_id); BEGIN");
            auto st = db->prepare(
                "INSERT INTO prediction_log (agent_id, user_id, composite_error, category, timestamp) VALUES (?1, 'u', ?2, ?3, ?4)");
            for (int a = 0; a < AGENTS; ++a)
                for (int r = 0; r < ROWS_PER_AGENT; ++r) {
                    st->bind_all(agent_name(a), err(rng), categories[r % 4], core::to_rfc3339(applied + std::chrono::seconds(60 + r)));
                    (void)st->run();
                }
            (void)db->exec("COMMIT");
        }
        {
            std::ofstream out(home.path / "feedback.jsonl");
            std::size_t written = 0;
            for (int i = 0; written < FEEDBACK_BYTES; ++i) {
                const auto line = fmt::format(R"({{"kind":"user_feedback","agent_id":"{}","signal_type":"{}","timestamp":"{}","detail":"reply {}"}})",
                                              agent_name(i % AGENTS), i % 3 ? "positive" : "negative",
                                              core::to_rfc3339(applied + std::chrono::seconds(i)), i);
                out << line << '\n';
                written += line.size() + 1;
            }
        }
        template_db = home.path / "template.db";
        auto store = gvu::VersionStore::with_crypto(template_db, bench_key());
        for (int a = 0; a < AGENTS; ++a) {
            fs::create_directories(home.path / "agents" / agent_name(a));
            std::ofstream(home.path / "agents" / agent_name(a) / "SOUL.md") << "# " << agent_name(a) << "\n";
            for (int v = 0; v < VERSIONS_PER_AGENT; ++v) {
                gvu::SoulVersion sv;
                sv.version_id = agent_name(a) + "-" + std::to_string(v);
                sv.agent_id = agent_name(a);
                sv.soul_hash = "h";
                sv.applied_at = applied;
                sv.observation_end = core::now_utc() - 1h;
                // One version in ten had a low error before and now rolls back.
                if (v == 0) sv.pre_metrics.avg_prediction_error = 0.05;
                sv.rollback_diff = soul_150();
                (void)store.record_version(sv);
            }
        }
        // A closed file: no WAL left beside it to copy.
        auto db = core::Db::open(template_db);
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    void reset() const {
        const auto db = home.path / "evolution.db";
        std::error_code ec;
        fs::remove(fs::path(db.string() + "-wal"), ec);
        fs::remove(fs::path(db.string() + "-shm"), ec);
        fs::copy_file(template_db, db, fs::copy_options::overwrite_existing);
    }
};

void BM_FinalizerSweep(benchmark::State& state) {
    quiet();
    SweepHome h;
    for (auto _ : state) {
        state.PauseTiming();
        h.reset();
        // The store keeps its connection: one made before the file was replaced would still see
        // the old one.
        const auto finalizer = gvu::ObservationFinalizer::for_home(h.home.path, bench_key());
        state.ResumeTiming();
        const auto report = finalizer.tick();
        if (report.size() != AGENTS * VERSIONS_PER_AGENT) state.SkipWithError("not every version was finalized");
    }
    state.counters["versions"] = AGENTS * VERSIONS_PER_AGENT;
}
BENCHMARK(BM_FinalizerSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SameRowsAndFileReadOnly(benchmark::State& state) {
    quiet();
    SweepHome h;
    for (auto _ : state) {
        auto db = core::Db::open(h.home.path / "prediction.db");
        auto st = db->prepare("SELECT agent_id, composite_error, category, timestamp FROM prediction_log");
        double sum = 0;
        std::size_t rows = 0;
        while (*st->step()) {
            sum += st->column_double(1);
            benchmark::DoNotOptimize(st->column_text(3));
            ++rows;
        }
        auto file = core::read_bytes(h.home.path / "feedback.jsonl", std::numeric_limits<std::size_t>::max());
        if (rows != AGENTS * ROWS_PER_AGENT || !file) state.SkipWithError("bad fixture");
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SameRowsAndFileReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
