// The agent tools' costs beside the floor each one sits on: agent_update on a 15-section
// agent.toml (read, parse, check, edit, atomic write with fsync) beside the bare atomic write of
// the same bytes; list_agents over 200 agents beside the registry scan of the same home; and bus
// appends per second from 4 processes while a poller takes lines every 5 ms, beside the same
// appends with no poller, counting every line.
#include "agent/agent_registry.hpp"
#include "core/bus_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "mcp/context.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "mcp/tools/agents.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vellomar;

// Times an operation and its floor inside the same iteration and reports medians as counters, so
// the figures to read are the counters and not the time column, which covers both sides together.
// Each benchmark makes its own `BenchHome`; the two tool benchmarks then go through a
// `ToolCaller`, while the bus benchmark forks writers in `bus_run`. The ratio counter is the
// median of the per-iteration ratios, not the ratio of the two medians. `median` sorts its own
// copy, gives 0 for no samples and takes the upper middle value of an even count: index 150 of
// 300.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A temporary directory that is also the process's VELLOMAR_HOME while the benchmark runs. The
// variable is process-wide, and each new instance overwrites it.
struct BenchHome {
    fs::path dir;
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "vellomar-agent-tools-bench-XXXXXX").string();
        // mkdtemp fills in the X's inside the string's own buffer, so `dir` must be taken from it
        // afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        ::setenv("VELLOMAR_HOME", dir.c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << content;
    }
};

// Every one of the fifteen sections, with comments, as a person keeps the file.
std::string full_agent_toml(const std::string& name, const std::string& role, const std::string& reports_to) {
    // fmt reads {0}, {1} and {2} as the arguments, so the literal braces of the TOML inline table
    // are doubled: {{ kind = ... }} comes out with single braces.
    return fmt::format(
        "# {0}: kept by hand\n[agent]\nname = \"{0}\"\ndisplay_name = \"{0} bot\"\nrole = \"{1}\"\nstatus = \"active\"\n"
        "trigger = \"@{0}\"\nreports_to = \"{2}\"\nicon = \"*\"\n\n"
        "[model]\npreferred = \"claude-sonnet-4-6\"  # default\nfallback = \"claude-haiku-4-5\"\naccount_pool = [\"main\"]\n"
        "api_mode = \"auto\"\n\n"
        "[container]\ntimeout_ms = 1800000\nmax_concurrent = 2\nreadonly_project = true\nadditional_mounts = []\n\n"
        "[heartbeat]\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\ncron = \"0 9 * * *\"\n\n"
        "[budget]\nmonthly_limit_cents = 2000\nwarn_threshold_percent = 80\nhard_stop = true\n\n"
        "[permissions]\ncan_create_agents = false\ncan_send_cross_agent = true\ncan_modify_own_skills = true\n"
        "can_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = [\"telegram\", \"discord\"]\n\n"
        "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\ngvu_enabled = false\nmax_silence_hours = 12.0\n\n"
        "[capabilities]\ncomputer_use = false\n\n[proactive]\nenabled = true\nmax_turns = 8\n\n"
        "[channels.discord]\nbindings = [{{ kind = \"channel\", id = \"1\", description = \"ops\" }}]\n\n"
        "[cultural_context]\n\n[ptc]\n\n[sticker]\n\n[memory]\n\n[prompt]\n\n"
        "[odoo]\nurl = \"http://127.0.0.1:8069\"\n",
        name, role, reports_to);
}

// Calls a tool handler directly, with no server or transport in the timing. One McpContext lives
// through all the calls, while a ToolContext is built anew for each.
class ToolCaller {
public:
    ToolCaller(const fs::path& home, std::string agent)
        : mcp_(home, std::move(agent), mcp::DailyQuota::DEFAULT_LIMIT, 1e9), principal_(mcp::default_principal()),
          ns_(*mcp::resolve(principal_)) {}
    mcp::ToolResult call(mcp::ToolHandler handler, std::string_view name, const nlohmann::json& args) {
        mcp::ToolContext ctx{mcp_, principal_, ns_, name, mcp_.default_agent()};
        return handler(ctx, mcp::ToolArgs(args));
    }

private:
    mcp::McpContext mcp_;
    mcp::Principal principal_;
    // Must stay declared after `principal_`: members are initialised in declaration order, and
    // this one is resolved from it.
    mcp::NamespaceContext ns_;
};

void BM_AgentUpdateBesideAtomicWrite(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    BenchHome home;
    home.write("agents/main/agent.toml", full_agent_toml("main", "main", ""));
    home.write("agents/lead/agent.toml", full_agent_toml("lead", "team-leader", "main"));
    ToolCaller caller(home.dir, "main");
    const auto path = home.dir / "agents/lead/agent.toml";
    std::vector<double> tool_us, write_us, ratio;
    int n = 0;
    for (auto _ : state) {
        // A new name each round ("Lead 1", "Lead 2") means the update always has a real change to
        // write.
        const auto name = fmt::format("Lead {}", ++n);
        auto t0 = Clock::now();
        auto r = caller.call(mcp::tools::agent_update, "agent_update", {{"agent_id", "lead"}, {"display_name", name}});
        auto t1 = Clock::now();
        if (r.is_error) {
            state.SkipWithError(r.text.c_str());
            return;
        }
        // Reading back what the tool has just written gives the floor the same bytes to write. The
        // read falls between t1 and t2, so neither figure includes it, and the rewrite leaves the
        // content as the next round expects it.
        const auto bytes = core::read_file(path).value();
        auto t2 = Clock::now();
        (void)core::atomic_write(path, bytes, {.mode = 0644});
        auto t3 = Clock::now();
        tool_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        write_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        ratio.push_back(tool_us.back() / write_us.back());
    }
    state.counters["agent_update_us"] = median(tool_us);
    state.counters["atomic_write_us"] = median(write_us);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_AgentUpdateBesideAtomicWrite)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ListAgentsBesideRegistryScan(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    BenchHome home;
    home.write("agents/main/agent.toml", full_agent_toml("main", "main", ""));
    // Starts at 1 because main is the first of the 200; the names run from agent001 to agent199.
    for (int a = 1; a < 200; ++a) {
        const auto name = fmt::format("agent{:03}", a);
        home.write("agents/" + name + "/agent.toml", full_agent_toml(name, "worker", "main"));
        home.write("agents/" + name + "/SOUL.md", "# " + name + "\nHelpful and precise.\n");
    }
    ToolCaller caller(home.dir, "main");
    std::vector<double> tool_us, scan_us, ratio;
    bool flip = false;
    for (auto _ : state) {
        double tool = 0, scan = 0;
        auto run_tool = [&] {
            auto t = Clock::now();
            auto r = caller.call(mcp::tools::list_agents, "list_agents", nlohmann::json::object());
            tool = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            // Checked after the clock is read, so the comparison costs the figure nothing. The
            // number in the text must follow the number of agents written above.
            if (r.is_error || !r.text.starts_with("Found 200 agent(s)")) std::abort();
        };
        auto run_scan = [&] {
            auto t = Clock::now();
            // Built inside the timed part, so every round scans from an empty registry.
            agent::AgentRegistry registry(home.dir / "agents");
            if (!registry.scan()) std::abort();
            scan = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        };
        // The order alternates, tool first in the first round, so that neither side always gains
        // from files the other has just brought into the page cache. Over 60 rounds each goes
        // first 30 times.
        if ((flip = !flip)) {
            run_tool();
            run_scan();
        } else {
            run_scan();
            run_tool();
        }
        tool_us.push_back(tool);
        scan_us.push_back(scan);
        ratio.push_back(tool / scan);
    }
    state.counters["list_agents_us"] = median(tool_us);
    state.counters["registry_scan_us"] = median(scan_us);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_ListAgentsBesideRegistryScan)->Iterations(60)->Unit(benchmark::kMillisecond);

constexpr int WRITERS = 4;
constexpr int LINES_PER_WRITER = 2000;

// Appends per second from WRITERS forked processes; with `poll`, the parent takes the lines every
// 5 ms meanwhile. Gives the rate and whether every line arrived exactly once.
std::pair<double, bool> bus_run(const fs::path& bus, bool poll) {
    std::error_code ec;
    // Lines left from an earlier run would spoil the count. A file that does not exist yet is no
    // error here.
    fs::remove(bus, ec);
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < LINES_PER_WRITER; ++i) {
                // The pair of w and i makes each of the 8000 lines unique, which the duplicate
                // check below depends on.
                auto line = fmt::format(R"({{"type":"agent_message","w":{},"i":{},"payload":"{}"}})", w, i, std::string(120, 'x'));
                if (!core::bus_file::append(bus, line)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::string> taken;
    auto take = [&] {
        // The predicate accepts every line. A failed take adds nothing, and a later one can still
        // collect the lines.
        auto lines = core::bus_file::take(bus, [](std::string_view) { return true; });
        if (lines) taken.insert(taken.end(), lines->begin(), lines->end());
    };
    std::size_t running = children.size();
    while (running > 0) {
        if (poll) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& pid : children) {
            int status = 0;
            // With `poll`, WNOHANG returns 0 for a child still running and the loop goes back to
            // taking lines; without it, the call blocks on each child in turn. A reaped entry
            // becomes -1 and is skipped from then on, so `running` drops once per child.
            if (pid > 0 && ::waitpid(pid, &status, poll ? WNOHANG : 0) == pid) {
                pid = -1;
                --running;
            }
        }
    }
    // The clock stops before the last take, so the run without a poller times no taking at all.
    // That take then collects all the lines of such a run, or those appended after the last poll.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    take();
    // Sorting puts equal lines side by side. The count alone is not enough: one line lost and
    // another taken twice would still make 8000.
    std::sort(taken.begin(), taken.end());
    const bool whole = taken.size() == static_cast<std::size_t>(WRITERS * LINES_PER_WRITER) &&
                       std::adjacent_find(taken.begin(), taken.end()) == taken.end();
    // The division is in double: 8000 lines in 0.5 seconds give 16000 per second.
    return {WRITERS * LINES_PER_WRITER / seconds, whole};
}

void BM_BusAppendsWithPoller(benchmark::State& state) {
    BenchHome home;
    const auto bus = core::bus_file::path_under(home.dir);
    std::vector<double> with, without, ratio;
    bool all_whole = true;
    for (auto _ : state) {
        auto [plain, plain_whole] = bus_run(bus, false);
        auto [polled, polled_whole] = bus_run(bus, true);
        all_whole = all_whole && plain_whole && polled_whole;
        without.push_back(plain);
        with.push_back(polled);
        // Below 1 when polling slows the writers down.
        ratio.push_back(polled / plain);
    }
    if (!all_whole) state.SkipWithError("a line was lost or taken twice");
    state.counters["appends_per_s_polled"] = median(with);
    state.counters["appends_per_s_alone"] = median(without);
    state.counters["ratio"] = median(ratio);
}
BENCHMARK(BM_BusAppendsWithPoller)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
