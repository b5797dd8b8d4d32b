// Trust upkeep at scale, each beside its floor:
// - one federation import of 5,000 updates (half of them for rows already there) through the
//   trust store, beside a bare SQLite transaction doing the same reads and writes (one read,
//   one upsert, one history row per update) on a file of the same schema;
// - one janitor run over 50 agents of 200 pages each (every page with a trust row that agrees
//   with its front matter, so the snapshot sync reads every page and rewrites none), beside
//   list_pages over the same wikis.
// Files live in a temp directory (VELLOMAR_BENCH_DIR overrides its parent), removed at exit.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "memory/wiki/janitor.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vellomar;
using namespace vellomar::memory::wiki;

constexpr int UPDATES = 5000;
constexpr int AGENTS = 50;
constexpr int PAGES_PER_AGENT = 200;

fs::path bench_root() {
    const char* parent = std::getenv("VELLOMAR_BENCH_DIR");
    return fs::path(parent ? parent : fs::temp_directory_path().c_str()) / fmt::format("wiki-trust-bench-{}", ::getpid());
}

struct TrustFixture {
    fs::path root = bench_root();
    std::shared_ptr<WikiTrustStore> store;
    std::vector<FederatedTrustUpdate> batch;

    TrustFixture() {
        fs::create_directories(root);
        log::set_filter(*log::Filter::parse("error"));
        store = *WikiTrustStore::open_with_config(root / "wiki_trust.db", {});
        // A sender's time far ahead, so every run merges every update rather than skipping it.
        const auto at = core::parse_rfc3339("2100-01-01T00:00:00Z").value();
        for (int i = 0; i < UPDATES; ++i)
            batch.push_back({fmt::format("entities/page-{:05}.md", i), fmt::format("agent-{}", i % 10), 0.6F, false, at, std::nullopt});
        std::vector<FederatedTrustUpdate> half(batch.begin(), batch.begin() + UPDATES / 2);
        (void)store->import_federated(half);
        // The bare side gets a file with the same schema and the same rows.
        (void)store->with([&](core::SqliteStore::Conn& c) { return c.db().exec(fmt::format("VACUUM INTO '{}'", (root / "bare.db").string())); });
        agents();
    }
    ~TrustFixture() {
        store.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void agents() {
        for (int a = 0; a < AGENTS; ++a) {
            const auto agent = fmt::format("agent-{:02}", a);
            const auto wiki = root / "agents" / agent / "wiki";
            std::vector<FederatedTrustUpdate> rows;
            for (int p = 0; p < PAGES_PER_AGENT; ++p) {
                const char* dir = p % 2 ? "entities" : "concepts";
                fs::create_directories(wiki / dir);
                const auto path = fmt::format("{}/page-{:03}.md", dir, p);
                std::ofstream(wiki / path) << fmt::format(
                    "---\ntitle: \"Page {}\"\ncreated: 2025-01-01T00:00:00+00:00\nupdated: 2025-01-02T00:00:00+00:00\ntags: [\"t{}\"]\n"
                    "layer: deep\ntrust: 0.600\n---\n\n{}\n",
                    p, p % 7, std::string(1200, 'x'));
            }
        }
        // One trust row per page, agreeing with the front matter.
        (void)store->bootstrap_from_wiki(root / "agents");
    }
};

TrustFixture& fixture() {
    static TrustFixture f;
    return f;
}

void BM_FederationImport(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto applied = f.store->import_federated(f.batch);
        if (!applied || *applied != static_cast<std::size_t>(UPDATES)) state.SkipWithError("import failed");
    }
}
BENCHMARK(BM_FederationImport)->Unit(benchmark::kMillisecond);

void BM_FederationImportBareSqlite(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    if (sqlite3_open((f.root / "bare.db").c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("open failed");
        return;
    }
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
    sqlite3_stmt *read = nullptr, *up = nullptr, *hist = nullptr;
    sqlite3_prepare_v2(db, "SELECT trust, do_not_inject, locked, updated_at FROM wiki_trust_state WHERE page_path = ?1 AND agent_id = ?2", -1, &read,
                       nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO wiki_trust_state(page_path, agent_id, trust, do_not_inject, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT(page_path, agent_id) DO UPDATE SET trust = excluded.trust, do_not_inject = excluded.do_not_inject, "
                       "updated_at = excluded.updated_at",
                       -1, &up, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO wiki_trust_history(ts, page_path, agent_id, old_trust, new_trust, applied_delta, trigger, conversation_id, "
                       "composite_error, signal_kind) VALUES (?6, ?1, ?2, ?3, ?4, ?5, 'federated_import', NULL, NULL, 'federated')",
                       -1, &hist, nullptr);
    const char* now = "2026-03-01 12:00:00";
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& u : f.batch) {
            sqlite3_bind_text(read, 1, u.page_path.data(), static_cast<int>(u.page_path.size()), SQLITE_STATIC);
            sqlite3_bind_text(read, 2, u.agent_id.data(), static_cast<int>(u.agent_id.size()), SQLITE_STATIC);
            double old_trust = 0.5;
            if (sqlite3_step(read) == SQLITE_ROW) old_trust = sqlite3_column_double(read, 0);
            sqlite3_reset(read);
            const double new_trust = (old_trust + u.trust) / 2;
            sqlite3_bind_text(up, 1, u.page_path.data(), static_cast<int>(u.page_path.size()), SQLITE_STATIC);
            sqlite3_bind_text(up, 2, u.agent_id.data(), static_cast<int>(u.agent_id.size()), SQLITE_STATIC);
            sqlite3_bind_double(up, 3, new_trust);
            sqlite3_bind_int(up, 4, 0);
            sqlite3_bind_text(up, 5, now, -1, SQLITE_STATIC);
            sqlite3_step(up);
            sqlite3_reset(up);
            sqlite3_bind_text(hist, 1, u.page_path.data(), static_cast<int>(u.page_path.size()), SQLITE_STATIC);
            sqlite3_bind_text(hist, 2, u.agent_id.data(), static_cast<int>(u.agent_id.size()), SQLITE_STATIC);
            sqlite3_bind_double(hist, 3, old_trust);
            sqlite3_bind_double(hist, 4, new_trust);
            sqlite3_bind_double(hist, 5, new_trust - old_trust);
            sqlite3_bind_text(hist, 6, now, -1, SQLITE_STATIC);
            sqlite3_step(hist);
            sqlite3_reset(hist);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    }
    sqlite3_finalize(read);
    sqlite3_finalize(up);
    sqlite3_finalize(hist);
    sqlite3_close(db);
}
BENCHMARK(BM_FederationImportBareSqlite)->Unit(benchmark::kMillisecond);

void BM_JanitorRun(benchmark::State& state) {
    auto& f = fixture();
    const WikiJanitor janitor(f.store, JanitorConfig{});
    for (auto _ : state) {
        std::uint64_t changed = 0;
        for (int a = 0; a < AGENTS; ++a) {
            const auto agent = fmt::format("agent-{:02}", a);
            const auto report = janitor.run_once(f.root / "agents" / agent / "wiki", agent);
            changed += report.corrected.size() + report.archived.size() + report.snapshots + report.errors;
        }
        if (changed != 0) state.SkipWithError("the janitor changed pages of a settled wiki");
    }
}
BENCHMARK(BM_JanitorRun)->Unit(benchmark::kMillisecond);

void BM_ListPagesAllAgents(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        std::size_t pages = 0;
        for (int a = 0; a < AGENTS; ++a) pages += WikiStore(f.root / "agents" / fmt::format("agent-{:02}", a) / "wiki").list_pages()->size();
        if (pages != static_cast<std::size_t>(AGENTS * PAGES_PER_AGENT)) state.SkipWithError("pages missing");
    }
}
BENCHMARK(BM_ListPagesAllAgents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
