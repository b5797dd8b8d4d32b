// Two administration methods over large homes, each beside its floor, in pairs:
// - `analytics.summary` over a month of 100,000 cost records (20 agents) beside the raw SQLite
//   aggregate of the same window on an open connection;
// - `audit.unified_log`, a page of 100, over 1,000,000 audit lines (security log, 30 daily
//   evolution files, redaction log) beside a bare reverse read of the lines that page is made of.
// Both methods go through the method table's dispatch (gate, blocking pool, handler).
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"
#include "side_by_side.hpp"
#include "stores/cost_telemetry.hpp"
#include "temp_dir.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace gs = vellomar::gateway::server;
namespace gh = vellomar::gateway::handlers;
namespace core = vellomar::core;
using nlohmann::json;

constexpr int COST_RECORDS = 100'000;
constexpr int AGENTS = 20;
constexpr int AUDIT_LINES = 1'000'000;
constexpr int PAGE = 100;

vellomar::auth::UserContext admin() {
    vellomar::auth::UserContext u;
    u.user_id = "bench";
    u.role = vellomar::auth::UserRole::Admin;
    return u;
}

struct Home {
    bench_tmp::Dir dir{"vellomar-admin-bench"};
    std::shared_ptr<gs::AppState> state = std::make_shared<gs::AppState>();
    core::Runtime rt{2};

    Home() {
        vellomar::log::set_filter(vellomar::log::Filter{.default_level = vellomar::log::Level::Error});
        state->home = dir.path;
        gh::fill_state(*state);
    }
    // The handler of the row run here, as the blocking pool runs it (the gate passes for the
    // administrator), without the hop onto the pool.
    json handler(std::string_view method, json params) {
        const auto* row = gh::find_method(method);
        auto user = admin();
        gh::MethodCall call{*state, row->name, gh::Params(std::move(params)), &user, state->families, state->home};
        auto reply = row->handler.sync(call);
        return reply.is_ok() ? std::move(reply.payload()) : json::object();
    }
    // The payload, or an empty object on an error.
    json call(std::string method, json params) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), admin()));
        auto* res = out.reply.response();
        return res && res->ok && res->payload ? std::move(*res->payload) : json::object();
    }
};

// ---- analytics.summary ------------------------------------------------------------------------

struct CostHome : Home {
    CostHome() {
        namespace ct = vellomar::stores;
        const auto path = dir.path / "cost_telemetry.db";
        if (!ct::CostTelemetry::open(path)) std::abort();  // the store's own schema and indexes
        auto db = core::Db::open(path);
        if (!db || !db->exec("BEGIN")) std::abort();
        auto st = db->prepare(
            "INSERT INTO token_usage (agent_id, request_type, model, input_tokens, cache_read_tokens, cache_creation_tokens, "
            "output_tokens, cache_efficiency, cost_millicents, cache_hit_rate, cache_savings_millicents, created_at) "
            "VALUES (?1, 'chat', 'claude-sonnet-4-6', ?2, ?3, 0, ?4, 0.5, ?5, 0.4, ?6, ?7)");
        if (!st) std::abort();
        const auto now = core::now_utc();
        for (int i = 0; i < COST_RECORDS; ++i) {
            // Spread over the last 29 days, newest last.
            const auto at = now - std::chrono::seconds(29LL * 86400 * (COST_RECORDS - i) / COST_RECORDS);
            st->bind_all(fmt::format("agent{}", i % AGENTS), std::int64_t{1000 + i % 500}, std::int64_t{2000}, std::int64_t{300},
                         std::int64_t{4000 + i % 100}, std::int64_t{150}, core::to_rfc3339(at, core::SecondsFormat::Micros, true));
            if (!st->step()) std::abort();
            st->reset();
        }
        if (!db->exec("COMMIT")) std::abort();
    }
};

CostHome& cost_home() {
    static CostHome h;
    return h;
}

void BM_AnalyticsSummaryBesideRawAggregate(benchmark::State& state) {
    auto& h = cost_home();
    auto db = core::Db::open(h.dir.path / "cost_telemetry.db");
    if (!db) std::abort();
    const auto cutoff = core::to_rfc3339(core::now_utc() - std::chrono::hours(720), core::SecondsFormat::Micros, true);
    auto raw = db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_creation_tokens), 0), "
        "COALESCE(SUM(output_tokens), 0), COALESCE(AVG(cache_efficiency), 0.0), COALESCE(SUM(cost_millicents), 0), "
        "COALESCE(AVG(cache_hit_rate), 0.0), COALESCE(SUM(cache_savings_millicents), 0) FROM token_usage WHERE created_at >= ?1");
    if (!raw) std::abort();
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        std::int64_t ours = 0, floor = 0;
        pairs.round([&] { ours = h.call("analytics.summary", json{{"period", "month"}})["totals"].value("total_requests", std::int64_t{0}); },
                    [&] {
                        raw->bind_all(cutoff);
                        if (raw->step() && raw->column_count() > 0) floor = raw->column_int(0);
                        raw->reset();
                    });
        if (ours != COST_RECORDS || floor != COST_RECORDS) {
            state.SkipWithError(fmt::format("counted {} and {}", ours, floor).c_str());
            return;
        }
    }
    pairs.report(state, "analytics_summary", "raw_aggregate", 1.5);
}
BENCHMARK(BM_AnalyticsSummaryBesideRawAggregate)->Iterations(40)->Unit(benchmark::kMillisecond);

// ---- audit.unified_log ------------------------------------------------------------------------

struct AuditHome : Home {
    std::vector<std::filesystem::path> newest;  // each trail's newest file

    AuditHome() {
        std::filesystem::create_directories(dir.path / "evolution/events");
        std::filesystem::create_directories(dir.path / "redaction");
        std::ofstream security(dir.path / "security_audit.jsonl"), redaction(dir.path / "redaction/audit.jsonl");
        std::ofstream evolution;
        const auto start = core::now_utc() - std::chrono::hours(24 * 30);
        std::string day;
        for (int i = 0; i < AUDIT_LINES; ++i) {
            const auto at = start + std::chrono::seconds(30LL * 86400 * i / AUDIT_LINES);
            const auto stamp = core::to_rfc3339(at, core::SecondsFormat::Micros, false);
            switch (i % 5) {
                case 0:
                case 1:
                    security << fmt::format(R"({{"timestamp":"{}","event_type":"circuit_breaker_trip","agent_id":"agent{}","severity":"warning","details":{{"reason":"too many errors in a row","scope":"agent"}}}})",
                                            stamp, i % AGENTS)
                             << '\n';
                    break;
                case 2:
                case 3: {
                    const auto today = stamp.substr(0, 10);
                    if (today != day) {
                        day = today;
                        evolution.close();
                        evolution.open(dir.path / "evolution/events" / (day + ".jsonl"));
                    }
                    evolution << fmt::format(R"({{"timestamp":"{}","event_type":"skill_activate","agent_id":"agent{}","skill_id":"faq","generation":null,"outcome":"success","trigger_signal":null,"metadata":{{"score":0.8}}}})",
                                             stamp, i % AGENTS)
                              << '\n';
                    break;
                }
                default:
                    redaction << fmt::format(R"({{"agent_id":"agent{}","category":"pii","event":"redact","rule_id":"email","source_category":"tool_result","token":"[EMAIL_{}]","ts":"{}"}})",
                                             i % AGENTS, i, stamp)
                              << '\n';
            }
        }
        newest = {dir.path / "security_audit.jsonl", dir.path / "evolution/events" / (day + ".jsonl"), dir.path / "redaction/audit.jsonl"};
    }
};

AuditHome& audit_home() {
    static AuditHome h;
    return h;
}

// The last `n` lines of a file, read backwards in 64 KiB blocks: no parsing, no merging.
std::size_t tail_lines(const std::filesystem::path& path, std::size_t n) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t pos = ::lseek(fd, 0, SEEK_END);
    std::string block(64 * 1024, '\0');
    std::vector<std::string> lines;
    std::string carry;
    while (pos > 0 && lines.size() <= n) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(block.size())));
        pos -= static_cast<off_t>(want);
        if (::pread(fd, block.data(), want, pos) != static_cast<ssize_t>(want)) break;
        std::string_view chunk(block.data(), want);
        std::string text = std::string(chunk) + carry;
        std::size_t end = text.size();
        while (lines.size() <= n) {
            const auto nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
            if (nl == std::string::npos) break;
            if (end > nl + 1) lines.emplace_back(text.substr(nl + 1, end - nl - 1));
            end = nl;
        }
        carry = text.substr(0, end);
    }
    ::close(fd);
    return std::min(lines.size(), n);
}

void BM_UnifiedLogPageBesideReverseRead(benchmark::State& state) {
    auto& h = audit_home();
    bench_pair::Pairs pairs;
    // The page takes its lines from the three trails in turn (the data interleaves them), so
    // the floor reads as many from the end of each.
    const std::size_t per_trail = PAGE / 3 + 1;
    for (auto _ : state) {
        std::size_t ours = 0, floor = 0;
        pairs.round([&] { ours = h.call("audit.unified_log", json{{"limit", PAGE}})["entries"].size(); },
                    [&] {
                        floor = 0;
                        for (const auto& f : h.newest) floor += tail_lines(f, per_trail);
                    });
        if (ours != PAGE || floor < PAGE) {
            state.SkipWithError(fmt::format("read {} and {} lines", ours, floor).c_str());
            return;
        }
    }
    pairs.report(state, "unified_log_page", "reverse_read", 2.0);
}
BENCHMARK(BM_UnifiedLogPageBesideReverseRead)->Iterations(200)->Unit(benchmark::kMillisecond);

// The same page from the handler alone: what the method costs without the pool's thread hop,
// which a loaded machine makes long and uneven.
void BM_UnifiedLogHandlerBesideReverseRead(benchmark::State& state) {
    auto& h = audit_home();
    bench_pair::Pairs pairs;
    const std::size_t per_trail = PAGE / 3 + 1;
    for (auto _ : state) {
        std::size_t ours = 0, floor = 0;
        pairs.round([&] { ours = h.handler("audit.unified_log", json{{"limit", PAGE}})["entries"].size(); },
                    [&] {
                        floor = 0;
                        for (const auto& f : h.newest) floor += tail_lines(f, per_trail);
                    });
        if (ours != PAGE || floor < PAGE) {
            state.SkipWithError(fmt::format("read {} and {} lines", ours, floor).c_str());
            return;
        }
    }
    pairs.report(state, "unified_log_handler", "reverse_read", 2.0);
}
BENCHMARK(BM_UnifiedLogHandlerBesideReverseRead)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
