// Isolated turns and task plans beside the floors they stand on, in the same program:
// - a worktree turn (create the worktree, copy the env file, an instant turn that commits one
//   file, merge into main with HEAD put back, remove) beside the same git commands run back to
//   back through the same helper; each side's git processes are counted through GIT_TRACE once,
//   so the floor is seen to run what the turn runs;
// - a 20-step plan run by the executor with an instant dispatch double beside 20 atomic writes of
//   the same plan file.
#include "agent/task_spec.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/dispatch/plan_executor.hpp"
#include "gateway/dispatch/worktree.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gd = vellomar::gateway::dispatch;
using namespace vellomar;

struct Home {
    bench_tmp::Dir tmp{"vellomar-plans-bench"};
    const fs::path& dir = tmp.path;
};

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

void git(const fs::path& dir, std::vector<std::string> args) {
    const auto what = args.front();
    if (auto r = gd::run_git(dir, std::move(args)); !r.ok) {
        std::fprintf(stderr, "git %s in %s failed: %s%s%s\n", what.c_str(), dir.c_str(), r.spawn_error.c_str(), r.err.c_str(), r.out.c_str());
        std::abort();
    }
}

// A repository of its own, with git isolated from the machine's and the user's settings.
struct GitHome {
    Home home;
    fs::path repo = home.dir / "agents/coder";
    GitHome() {
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("HOME", home.dir.c_str(), 1);
        for (const auto* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
            ::setenv(fmt::format("{}_NAME", who).c_str(), "bench", 1);
            ::setenv(fmt::format("{}_EMAIL", who).c_str(), "bench@localhost", 1);
        }
        git(home.dir, {"init", "-q", "-b", "main", "--", repo.string()});
        for (int i = 0; i < 20; ++i) write_file(repo / fmt::format("src/file{}.txt", i), std::string(2000, 'a' + i % 26));
        // A repository ignores its local settings; one that does not leaves every worktree
        // dirty with the copied file, and the turn's worktree is kept rather than merged.
        write_file(repo / ".gitignore", ".env\n");
        git(repo, {"add", "."});
        git(repo, {"commit", "-qm", "first"});
        // Local settings the worktree copies.
        write_file(repo / ".env", "TOKEN=bench\n");
    }
};

void commit_one(const fs::path& dir, const std::string& name) {
    const auto file = fmt::format("made/{}.txt", name);
    write_file(dir / file, fmt::format("{}\n", name));
    git(dir, {"add", "--", file});
    git(dir, {"commit", "-qm", "add " + file});
}

// The commands a committed worktree turn runs, in its order, back to back.
void floor_commands(const fs::path& repo, const fs::path& worktrees, int n) {
    const auto branch = fmt::format("wt/bench/floor-{}", n);
    const auto wt = (worktrees / fmt::format("floor-{}", n)).string();
    auto run = [](const fs::path& dir, std::vector<std::string> args) { (void)gd::run_git(dir, std::move(args)); };
    auto rev = [&](const fs::path& dir, const std::string& what) { run(dir, {"rev-parse", "--verify", "--end-of-options", what}); };
    run(repo, {"rev-parse", "--show-toplevel"});
    run(repo, {"worktree", "list", "--porcelain"});
    run(repo, {"worktree", "add", "-b", branch, "--", wt, "HEAD"});
    rev(wt, "HEAD");
    commit_one(wt, fmt::format("floor-{}", n));
    run(wt, {"status", "--porcelain"});
    rev(repo, "HEAD");
    run(wt, {"rev-list", "--count", "main..HEAD", "--"});
    run(repo, {"symbolic-ref", "refs/remotes/origin/HEAD"});
    rev(repo, "main");
    run(repo, {"status", "--porcelain", "--untracked-files=no"});
    rev(repo, "HEAD");
    run(repo, {"symbolic-ref", "--short", "HEAD"});
    run(repo, {"checkout", "main", "--"});
    run(repo, {"merge", "--no-commit", "--no-ff", "--", branch});
    run(repo, {"merge", "--abort"});
    run(repo, {"log", "--oneline", fmt::format("main..{}", branch), "--"});
    run(repo, {"merge", "--no-ff", "-m", fmt::format("Merge agent worktree: {}", branch), "--", branch});
    rev(repo, "HEAD");
    run(repo, {"checkout", "main", "--"});
    run(repo, {"worktree", "remove", "--force", "--", wt});
    run(repo, {"branch", "-D", "--", branch});
}

// How many git processes `f` starts, counted from GIT_TRACE's one line per command.
template <class F>
std::size_t git_processes(const fs::path& scratch, F&& f) {
    const auto trace = scratch / "git-trace.txt";
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    f();
    ::unsetenv("GIT_TRACE");
    std::ifstream in(trace);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("trace: built-in: git") != std::string::npos) ++n;
    fs::remove(trace);
    return n;
}

void BM_WorktreeTurnBesideGitCommands(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    GitHome h;
    core::Runtime rt{2};
    gd::WorktreeCfg cfg;
    cfg.agent_dir = h.repo.string();
    int n = 0;
    gd::TurnRunner turn = [&n](gateway::model::TurnContext ctx) -> boost::asio::awaitable<gd::ModelResult> {
        commit_one(*ctx.worktree_path, fmt::format("turn-{}", n));
        co_return gateway::model::ClaudeReply{.text = "done"};
    };
    bool ok = true;
    auto worktree_turn = [&] {
        auto answer = rt.block_on(gd::dispatch_in_worktree(h.home.dir, "coder", cfg, {}, turn));
        ok = ok && answer && answer->text == "done";
    };
    auto floor = [&] { floor_commands(h.repo, h.home.dir / "worktrees", n); };

    n = 1'000'000;
    const auto by_turn = git_processes(h.home.dir, worktree_turn);
    ++n;
    const auto by_floor = git_processes(h.home.dir, floor);
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        ++n;
        pairs.round(worktree_turn, floor);
    }
    // Every turn merged its file into main and left no worktree behind.
    const bool merged = fs::exists(h.repo / fmt::format("made/turn-{}.txt", n)) &&
                        fs::is_empty(h.home.dir / "worktrees") && gd::run_git(h.repo, {"status", "--porcelain", "--untracked-files=no"}).out.empty();
    if (!ok || !merged) state.SkipWithError("a worktree turn was not merged and removed");
    pairs.report(state, "worktree_turn", "git_commands", 1.3);
    state.counters["git_runs_turn"] = static_cast<double>(by_turn);
    state.counters["git_runs_floor"] = static_cast<double>(by_floor);
}
BENCHMARK(BM_WorktreeTurnBesideGitCommands)->Iterations(60)->Unit(benchmark::kMillisecond);

constexpr int PLAN_STEPS = 20;

agent::TaskSpec twenty_step_plan() {
    std::vector<agent::Step> steps;
    for (int i = 1; i <= PLAN_STEPS; ++i) {
        agent::Step s;
        s.id = static_cast<std::uint8_t>(i);
        s.description = fmt::format("Step {}: gather the figures of region {} and write them up", i, i);
        if (i > 1) s.depends_on = {static_cast<std::uint8_t>(i - 1)};
        steps.push_back(std::move(s));
    }
    return agent::TaskSpec::create("lead", "Write the quarterly report", std::move(steps));
}

void BM_PlanBesideAtomicWrites(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    Home home;
    core::Runtime rt{2};
    const auto agent_dir = home.dir / "agents/lead";
    gd::DispatchDeps deps;
    deps.select = [](gd::TurnRequest req) -> boost::asio::awaitable<gd::ModelResult> {
        co_return gateway::model::ClaudeReply{.text = "answer from " + req.agent_id};
    };
    auto no_wait = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
    auto executor = std::make_shared<gd::TaskPlanExecutor>(rt.io().get_executor(), std::move(deps), no_wait);
    // The floor writes the finished plan's bytes, the size the executor's last saves have.
    std::string bytes;
    {
        auto plan = twenty_step_plan();
        const auto path = plan.save(agent_dir).value();
        if (!rt.block_on(executor->dispatch_taskspec(home.dir, agent_dir, plan))) std::abort();
        bytes = core::read_file(path).value();
        fs::remove(path);
    }
    bench_pair::Pairs pairs;
    bool ok = true;
    for (auto _ : state) {
        auto plan = twenty_step_plan();
        const auto path = plan.save(agent_dir).value();
        pairs.round(
            [&] {
                auto ran = rt.block_on(executor->dispatch_taskspec(home.dir, agent_dir, plan));
                ok = ok && ran && plan.status == agent::TaskStatus::Completed;
            },
            [&] {
                for (int i = 0; i < PLAN_STEPS; ++i) ok = core::atomic_write(path, bytes).has_value() && ok;
            });
        fs::remove(path);
    }
    if (!ok) state.SkipWithError("a plan did not complete or a write failed");
    pairs.report(state, "plan_20_steps", "atomic_write_x20", 2.0);
}
BENCHMARK(BM_PlanBesideAtomicWrites)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
