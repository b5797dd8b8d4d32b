// The reports over a large home, each beside its floor in the same run: `vellomar weekly-report`
// (in process and as a whole program) over 100 agents with 1,000,000 cost rows, 10,000 activity
// rows each and 365 daily audit files, beside the bare aggregate queries it needs; and
// `cost_summary` through a running `vellomar mcp-server` beside the bare aggregate query on the
// same file.
#include "cli/commands/weekly_report.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "stores/cost_telemetry.hpp"
#include "stores/evolution_query.hpp"
#include "stores/task_store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Everything runs against one temporary home, built and seeded by the first benchmark that asks
// for it and removed when the process ends. Building it also sets VELLOMAR_HOME, which spawned
// programs inherit through environ, so in-process calls, child programs and raw SQL all work on
// the same files. Each benchmark obtains the home before its timed loop, which keeps the seeding
// out of the figures. A failed check, in setup or inside a loop, ends the process with status 1
// instead of letting the run go on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace wr = vellomar::cli::commands;
using vellomar::core::Db;

// The seeds deal rows out by x % AGENTS, so each agent gets 1,000,000 / 100 = 10,000 cost rows.
constexpr int AGENTS = 100;
constexpr int COST_ROWS = 1'000'000;
// The activity table gets 100 * 10,000 = 1,000,000 rows. The floor query reads at most 10,000 rows
// per agent, so a larger value here needs a larger LIMIT there.
constexpr int ACTIVITY_PER_AGENT = 10'000;
constexpr int AUDIT_DAYS = 365;
// 365 * 20 = 7,300 audit events in all, which is 73 for each agent.
constexpr int EVENTS_PER_DAY = 20;

// Must give the same text as printf('agent-%03d') in the seeding SQL, for example agent-007 for 7;
// otherwise the rows would belong to no agent directory and the queries by name would find
// nothing.
std::string agent_name(int i) { return fmt::format("agent-{:03}", i); }

// The one argument fills display_name, name and trigger through {0}. This is a format string, so a
// literal brace added to the TOML would have to be doubled.
std::string agent_toml(const std::string& name) {
    return fmt::format(
        "[agent]\ndisplay_name = \"{0}\"\nicon = \"*\"\nname = \"{0}\"\nreports_to = \"\"\nrole = \"worker\"\nstatus = \"active\"\n"
        "trigger = \"@{0}\"\n\n[budget]\nhard_stop = true\nmonthly_limit_cents = 2000\nwarn_threshold_percent = 80\n\n"
        "[container]\nadditional_mounts = []\nmax_concurrent = 2\nreadonly_project = true\ntimeout_ms = 1800000\n\n"
        "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n\n"
        "[heartbeat]\ncron = \"\"\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\n\n"
        "[model]\naccount_pool = [\"main\"]\nfallback = \"claude-haiku-4-5\"\npreferred = \"claude-sonnet-4-6\"\n\n"
        "[permissions]\nallowed_channels = []\ncan_create_agents = false\ncan_modify_own_skills = true\ncan_modify_own_soul = false\n"
        "can_schedule_tasks = false\ncan_send_cross_agent = true\n",
        name);
}

// std::exit still destroys finished statics, so a fully built Home is removed even when a later
// check fails.
void must(bool ok, std::string_view what) {
    if (!ok) {
        fmt::print(stderr, "reports_bench: setup failed: {}\n", what);
        std::exit(1);
    }
}

// The whole home, made once for every benchmark of the run.
struct Home {
    fs::path dir;

    Home() {
        std::string tmpl = (fs::temp_directory_path() / "vellomar-reports-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside tmpl itself, so dir may be taken from the string only
        // after this call.
        must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
        dir = tmpl;
        ::setenv("VELLOMAR_HOME", dir.c_str(), 1);
        ::setenv("VELLOMAR_LOG", "off", 1);
        ::unsetenv("EVOLUTION_EVENTS_DIR");
        ::unsetenv("VELLOMAR_MCP_API_KEY");
        for (int i = 0; i < AGENTS; ++i) {
            fs::create_directories(dir / "agents" / agent_name(i));
            std::ofstream(dir / "agents" / agent_name(i) / "agent.toml") << agent_toml(agent_name(i));
        }
        seed_costs();
        seed_activity();
        seed_audit();
    }
    ~Home() {
        // The error_code overload reports failure without throwing, which matters in a destructor
        // that runs at process exit.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Spread over the last 14 days, so both report windows hold rows.
    void seed_costs() const {
        // The store is opened first because the raw INSERT below needs token_usage to exist and
        // nothing here creates it.
        must(vellomar::stores::CostTelemetry::open(dir / "cost_telemetry.db").has_value(), "telemetry");
        auto db = Db::open(dir / "cost_telemetry.db");
        must(db.has_value(), "open telemetry");
        // Row x is dated x * 1209600 / 1,000,000 seconds ago, where 1209600 is 14 days. Row 0 is
        // now, row 500,000 is 604,800 seconds or exactly 7 days old, and the last row, 999,999, is
        // 1,209,598 seconds old. The counter starts at 0, hence the bound of COST_ROWS - 1.
        must(db->exec(fmt::format(
                          "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
                          "INSERT INTO token_usage (agent_id, request_type, model, input_tokens, cache_read_tokens, cache_creation_tokens, "
                          "output_tokens, cache_efficiency, cost_millicents, cache_hit_rate, cache_savings_millicents, created_at) "
                          "SELECT printf('agent-%03d', x % {}), 'chat', 'claude-sonnet-4-6', 1000 + x % 977, x % 5000, x % 300, 200 + x % 97, "
                          "(x % 100) / 100.0, 300 + x % 1000, (x % 90) / 100.0, x % 50, "
                          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (x * 1209600 / {}) || ' seconds') FROM n",
                          COST_ROWS - 1, AGENTS, COST_ROWS))
                 .has_value(),
             "seed costs");
    }

    // All inside the last 6 days: the walk reads every row of each agent.
    void seed_activity() const {
        must(vellomar::stores::TaskStore::open(dir).has_value(), "tasks");
        auto db = Db::open(dir / "tasks.db");
        must(db.has_value(), "open tasks");
        // The integer division x / AGENTS gives each block of 100 rows, one per agent, the same
        // time, and blocks lie 50 seconds apart. The last block is 9,999 * 50 = 499,950 seconds
        // old, about 5.8 days, so a 7-day window holds them all.
        must(db->exec(fmt::format(
                          "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < {}) "
                          "INSERT INTO activity (id, event_type, agent_id, summary, timestamp) "
                          "SELECT 'act-' || x, CASE x % 4 WHEN 0 THEN 'task_created' WHEN 1 THEN 'task_updated' WHEN 2 THEN 'comment' "
                          "ELSE 'task_completed' END, printf('agent-%03d', x % {}), 'did something', "
                          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (x / {} * 50) || ' seconds') FROM n",
                          AGENTS * ACTIVITY_PER_AGENT - 1, AGENTS, AGENTS))
                 .has_value(),
             "seed activity");
    }

    void seed_audit() const {
        const auto events = dir / "evolution" / "events";
        fs::create_directories(events);
        const auto now = vellomar::core::now_utc();
        constexpr const char* TYPES[] = {"skill_activate", "security_scan", "gvu_generation", "skill_deactivate"};
        // Runs on across the days, so that day 0 covers agents 0 to 19, day 1 covers 20 to 39, and
        // each agent comes round again every five days.
        int n = 0;
        for (int day = 0; day < AUDIT_DAYS; ++day) {
            const auto t = now - std::chrono::hours(24 * day);
            // Scoped to one day's pass, so each file is flushed and closed before the index reads
            // the directory.
            std::ofstream out(events / (vellomar::core::utc_date(t) + ".jsonl"));
            for (int e = 0; e < EVENTS_PER_DAY; ++e, ++n)
                out << fmt::format(R"({{"timestamp":"{}","event_type":"{}","agent_id":"{}","outcome":"{}","metadata":{{}}}})",
                                   vellomar::core::to_rfc3339(t - std::chrono::minutes(e)), TYPES[n % 4], agent_name(n % AGENTS),
                                   n % 5 == 0 ? "failure" : "success")
                    << '\n';
        }
        // The bare queries read audit_index directly and do no sync of their own, so the index has
        // to be filled during setup.
        auto index = vellomar::stores::evolution::AuditEventIndex::open(dir);
        must(index.has_value() && index->sync_from_files().has_value(), "first audit sync");
    }
};

// A function-local static is built on the first call and shared afterwards. A run filtered down to
// one benchmark therefore still gets a seeded home, and repetitions do not seed again.
Home& home() {
    static Home h;
    return h;
}

// ---- weekly report ----------------------------------------------------------------------------

void BM_WeeklyReportInProcess(benchmark::State& state) {
    const auto& dir = home().dir;
    for (auto _ : state) {
        auto report = wr::collect(dir, 7, std::nullopt);
        // The agent count guards against timing a report that found an empty or partial home.
        must(report.has_value() && report->agents.size() == AGENTS, "collect");
        benchmark::DoNotOptimize(wr::render_markdown(*report));
    }
}
// Three fixed iterations in each of three repetitions make nine timed reports; only the aggregates
// over the repetitions are printed.
BENCHMARK(BM_WeeklyReportInProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// The statements the report runs, prepared once, with the activity walk done as cheaply as the
// rows allow: the least any implementation of the report does.
void BM_WeeklyReportBareQueries(benchmark::State& state) {
    const auto& dir = home().dir;
    auto cost = Db::open(dir / "cost_telemetry.db");
    auto tasks = Db::open(dir / "tasks.db");
    auto audit = Db::open(dir / "audit_index.db");
    must(cost && tasks && audit, "open floors");
    auto summary = cost->prepare(
        "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_creation_tokens), 0), "
        "COALESCE(SUM(output_tokens), 0), COALESCE(AVG(cache_efficiency), 0.0), COALESCE(SUM(cost_millicents), 0), "
        "COALESCE(AVG(cache_hit_rate), 0.0), COALESCE(SUM(cache_savings_millicents), 0) FROM token_usage WHERE agent_id = ?1 AND "
        "created_at >= ?2");
    // The LIMIT equals ACTIVITY_PER_AGENT, so one page returns all the rows of an agent.
    auto activity = tasks->prepare(
        "SELECT id, event_type, agent_id, task_id, summary, timestamp, metadata FROM activity WHERE agent_id = ?1 ORDER BY timestamp "
        "DESC LIMIT 10000 OFFSET 0");
    auto totals = audit->prepare(
        "SELECT COUNT(*), SUM(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END), SUM(CASE WHEN event_type = 'skill_activate' THEN 1 "
        "ELSE 0 END), SUM(CASE WHEN event_type = 'llm_fallback_triggered' THEN 1 ELSE 0 END) FROM audit_index WHERE agent_id = ?1 AND "
        "timestamp >= ?2");
    auto per_type = audit->prepare(
        "SELECT event_type, COUNT(*), SUM(CASE WHEN outcome = 'success' THEN 1 ELSE 0 END) FROM audit_index WHERE agent_id = ?1 AND "
        "timestamp >= ?2 GROUP BY event_type HAVING COUNT(*) > 0");
    must(summary && activity && totals && per_type, "prepare floors");
    // Steps through every row so that SQLite does the full work, and adds up column 1 to give the
    // loop a result. The reset is needed because SQLite refuses new bindings on a statement that
    // is still in the middle of a run.
    auto drain = [](vellomar::core::Statement& st) {
        std::int64_t n = 0;
        while (st.step().value_or(false)) n += st.column_int(1);
        st.reset();
        return n;
    };
    for (auto _ : state) {
        // The cutoffs are taken afresh in each iteration. The seeded stamps have a fixed width and
        // one UTC offset, so comparing them as text follows time order.
        const auto now = vellomar::core::now_utc();
        const auto week = vellomar::core::to_rfc3339(now - std::chrono::hours(24 * 7));
        const auto two = vellomar::core::to_rfc3339(now - std::chrono::hours(24 * 14));
        std::int64_t sink = 0;
        for (int i = 0; i < AGENTS; ++i) {
            const auto name = agent_name(i);
            // About 5,000 of the agent's 10,000 cost rows fall in the 7-day window, and nearly all
            // of them in the 14-day one.
            summary->bind_all(name, week);
            sink += drain(*summary);
            summary->bind_all(name, two);
            sink += drain(*summary);
            // Column 5 is the timestamp, counted from 0. Parsing it on each row keeps that cost in
            // the floor: 100 agents * 10,000 rows make 1,000,000 parses per iteration.
            activity->bind_all(name);
            while (activity->step().value_or(false)) sink += vellomar::core::parse_rfc3339(activity->column_text(5)).has_value();
            activity->reset();
            totals->bind_all(name, week);
            sink += drain(*totals);
            per_type->bind_all(name, week);
            sink += drain(*per_type);
        }
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_WeeklyReportBareQueries)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// Microseconds of one whole run of the program with the given arguments and standard input.
double run_program(const std::vector<std::string>& args, const char* input = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(VELLOMAR_BIN)};
    // argv only points into the strings of args, which outlive the spawn, and it must end with a
    // null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The clock starts after the argument setup and is read again once the child is reaped, so
    // process start and exit are part of the figure.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    must(::posix_spawn(&pid, VELLOMAR_BIN, &actions, nullptr, argv.data(), environ) == 0, "spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal fails here too.
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "program exit status");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_WeeklyReportProgram(benchmark::State& state) {
    (void)home();
    for (auto _ : state) {
        const auto us = run_program({"weekly-report"});
        // UseManualTime takes the time from this call, in seconds: 250,000 microseconds become
        // 0.25 and are printed as 250 ms.
        state.SetIterationTime(us / 1e6);
    }
}
BENCHMARK(BM_WeeklyReportProgram)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// ---- cost_summary -----------------------------------------------------------------------------

// One `vellomar mcp-server` on pipes for the whole benchmark.
struct Server {
    pid_t pid = -1;
    int to = -1, from = -1;
    // Bytes read past the end of one answer, kept for the next call.
    std::string pending;

    Server() {
        int in[2], out[2];
        must(::pipe(in) == 0 && ::pipe(out) == 0, "pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The child must not keep the write end of its own standard input, or it would never see
        // end of file when the parent closes its side.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(VELLOMAR_BIN), const_cast<char*>("mcp-server"), nullptr};
        must(::posix_spawn(&pid, VELLOMAR_BIN, &actions, nullptr, argv, environ) == 0, "spawn server");
        // The parent then closes the child's two ends. Without closing out[1], a read after the
        // server's death would block instead of returning 0.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    // The pipes are closed before the wait, because waitpid blocks until the server exits and the
    // end of its input is what tells it to stop.
    ~Server() {
        ::close(to);
        ::close(from);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Sends one line and returns the next line without its newline. Answers are matched by order
    // alone, so each request must be answered by exactly one line.
    std::string call(const std::string& line) {
        const auto request = line + "\n";
        must(::write(to, request.data(), request.size()) == static_cast<ssize_t>(request.size()), "write request");
        for (;;) {
            // An answer may arrive over several reads, and one read may carry more than an answer:
            // from "A\nB" this returns A and leaves B pending.
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                auto answer = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return answer;
            }
            char buf[65536];
            const auto n = ::read(from, buf, sizeof buf);
            // 0 means the server closed its output and -1 a read error; neither can complete the
            // line.
            must(n > 0, "read answer");
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

void BM_CostSummaryThroughServer(benchmark::State& state) {
    (void)home();
    Server server;
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cost_summary","arguments":{}}})";
    // Only this untimed call looks at the content of the answer; the timed ones just wait for a
    // full line.
    must(server.call(request).find("total_requests") != std::string::npos, "first cost_summary");  // opens the telemetry
    for (auto _ : state) benchmark::DoNotOptimize(server.call(request));
}
BENCHMARK(BM_CostSummaryThroughServer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CostSummaryBareQuery(benchmark::State& state) {
    auto db = Db::open(home().dir / "cost_telemetry.db");
    must(db.has_value(), "open telemetry floor");
    auto st = db->prepare(
        "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_creation_tokens), 0), "
        "COALESCE(SUM(output_tokens), 0), COALESCE(AVG(cache_efficiency), 0.0), COALESCE(SUM(cost_millicents), 0), "
        "COALESCE(AVG(cache_hit_rate), 0.0), COALESCE(SUM(cache_savings_millicents), 0) FROM token_usage WHERE created_at >= ?1");
    must(st.has_value(), "prepare telemetry floor");
    for (auto _ : state) {
        // A 24-hour window over rows spread across 14 days covers about one in fourteen, some
        // 71,000 of the 1,000,000.
        st->bind_all(vellomar::core::to_rfc3339(vellomar::core::now_utc() - std::chrono::hours(24)));
        std::int64_t n = 0;
        while (st->step().value_or(false)) n += st->column_int(0);
        st->reset();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_CostSummaryBareQuery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
