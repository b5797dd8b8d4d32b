// Start-up cost of a whole `vellomar version` process against a program that only prints a
// line. `claude` starts a vellomar process before every tool call, so this is user-visible.
// Each iteration spawns both (in alternating order) and waits for them; the counters are the
// medians of the two wall times and of their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Wall time of one run in microseconds, or a negative value when it did not exit with 0.
double run_once(const char* path, const char* arg) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
    if (!arg) argv[1] = nullptr;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_VersionVsTrivial(benchmark::State& state) {
    // Every vellomar process opens the day's log file under its home: keep it off the user's own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellomar-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    ::setenv("VELLOMAR_HOME", tmpl.c_str(), 1);
    std::vector<double> vellomar, trivial, ratio;
    bool flip = false;
    for (auto _ : state) {
        double v, t;
        if ((flip = !flip)) {
            v = run_once(VELLOMAR_BIN, "version");
            t = run_once(TRIVIAL_BIN, nullptr);
        } else {
            t = run_once(TRIVIAL_BIN, nullptr);
            v = run_once(VELLOMAR_BIN, "version");
        }
        if (v < 0 || t < 0) {
            state.SkipWithError("a program failed to run or exited with an error");
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
            return;
        }
        vellomar.push_back(v);
        trivial.push_back(t);
        ratio.push_back(v / t);
    }
    state.counters["vellomar_us"] = median(vellomar);
    state.counters["trivial_us"] = median(trivial);
    state.counters["ratio"] = median(ratio);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

}  // namespace

BENCHMARK(BM_VersionVsTrivial)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
