// Start-up cost of whole vellomar processes against a program that only prints a line: `claude`
// starts `vellomar hook agent-file-guard` (the thin `vellomar-hook` where it is installed) before
// every tool call an agent makes, so this is user-visible latency. Each iteration spawns both (in alternating order) and waits for them;
// the counters are the medians of the two wall times and of their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Wall time of one run in microseconds, or a negative value when it did not exit with 0; the
// run's minor page faults in `faults`.
double run_once(const char* path, const std::vector<const char*>& args, const char* input, double& faults) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    const auto end = std::chrono::steady_clock::now();
    faults = static_cast<double>(usage.ru_minflt);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A home of its own, so the runs' log files stay out of the user's, and the hook's envelope.
struct BenchHome {
    std::filesystem::path dir;
    std::string envelope;

    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vellomar-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
        ::setenv("VELLOMAR_HOME", dir.c_str(), 1);
        ::unsetenv("VELLOMAR_LOG");
        envelope = (dir / "envelope.json").string();
        // An agent-structure file inside an agent directory: every check runs and the call is allowed.
        std::ofstream(envelope) << R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Write",)"
                                << R"("tool_input":{"file_path":")" << (dir / "agents/nova/SOUL.md").string()
                                << R"(","content":"# Nova"}})";
    }
    // What `status` and `agent list` read: one agent.
    void add_agent() {
        std::filesystem::create_directories(dir / "agents/nova");
        std::ofstream(dir / "agents/nova/agent.toml") << bench_home::agent_toml("nova", true);
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void compare_with_trivial(benchmark::State& state, const char* bin, const std::vector<const char*>& args,
                          bool with_agent = false) {
    BenchHome home;
    if (with_agent) home.add_agent();
    std::vector<double> vellomar, trivial, ratio, faults, trivial_faults;
    bool flip = false;
    for (auto _ : state) {
        double v, t, vf = 0, tf = 0;
        if ((flip = !flip)) {
            v = run_once(bin, args, home.envelope.c_str(), vf);
            t = run_once(TRIVIAL_BIN, {}, home.envelope.c_str(), tf);
        } else {
            t = run_once(TRIVIAL_BIN, {}, home.envelope.c_str(), tf);
            v = run_once(bin, args, home.envelope.c_str(), vf);
        }
        if (v < 0 || t < 0) {
            state.SkipWithError("a program failed to run or exited with an error");
            return;
        }
        vellomar.push_back(v);
        trivial.push_back(t);
        ratio.push_back(v / t);
        faults.push_back(vf);
        trivial_faults.push_back(tf);
    }
    state.counters["vellomar_us"] = median(vellomar);
    state.counters["trivial_us"] = median(trivial);
    state.counters["ratio"] = median(ratio);
    state.counters["page_faults"] = median(faults);
    state.counters["trivial_page_faults"] = median(trivial_faults);
}

void BM_VersionVsTrivial(benchmark::State& state) { compare_with_trivial(state, VELLOMAR_BIN, {"version"}); }
// The two other commands a user types most, over a home with one agent and no gateway running.
void BM_StatusVsTrivial(benchmark::State& state) { compare_with_trivial(state, VELLOMAR_BIN, {"status"}, true); }
void BM_AgentListVsTrivial(benchmark::State& state) { compare_with_trivial(state, VELLOMAR_BIN, {"agent", "list"}, true); }
void BM_HookVsTrivial(benchmark::State& state) { compare_with_trivial(state, VELLOMAR_BIN, {"hook", "agent-file-guard"}); }
// What `claude` runs where the thin executable is installed beside `vellomar`.
void BM_ThinHookVsTrivial(benchmark::State& state) { compare_with_trivial(state, HOOK_BIN, {"hook", "agent-file-guard"}); }

}  // namespace

BENCHMARK(BM_VersionVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AgentListVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HookVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThinHookVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
