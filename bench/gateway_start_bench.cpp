// Time from exec of `vellomar gateway` to its first /health 200 on loopback, over a fresh home
// (onboarding included) and over a home with 50 agents; the time until /ready answers 200 (every
// route serves and a sign-in works: ready_ms_p50, and its ratio to the floor) and until the first
// gated route answers 200 (the dashboard's page and its sign-in serve: gated_ms_p50, and
// gated_ratio_p50), and the gateway's resident memory once idle, are reported as counters. Each
// iteration stops the gateway with SIGINT and waits for it.
// Every iteration also starts the floor, a bare Beast server exec'd the same way, right before the
// gateway, so the reported ratio (gateway over floor, medians) compares runs under the same load.
// The harness's own time counts for both: a fork of this process and a poll every millisecond
// add more than the floor's own start takes, which pulls every ratio towards 1.
// VELLOMAR_BENCH_POLL_US sets the poll (default 1000) and VELLOMAR_BENCH_SPAWN=posix starts both
// with posix_spawn instead of fork, for figures closer to what exec to the first answer takes.
#include "support/free_port.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string fmt_request(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::uint16_t free_port() { return vellomar::test::free_loopback_port(); }

bool answers_200(std::uint16_t port, std::string_view path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = fmt_request(path);
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[64] = {};
            const auto n = ::read(fd, buf, sizeof buf - 1);
            ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
        }
    }
    ::close(fd);
    return ok;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

fs::path make_home(int agents) {
    char tmpl[] = "/tmp/vellomar-gwbench-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    for (int i = 0; i < agents; ++i) {
        const auto dir = home / "agents" / ("agent-" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream(dir / "agent.toml") << "[agent]\nname = \"agent-" << i << "\"\ndisplay_name = \"Agent " << i
                                          << "\"\nrole = \"" << (i == 0 ? "main" : "worker") << "\"\n";
        std::ofstream(dir / "SOUL.md") << "# Agent " << i << "\n";
    }
    if (agents > 0) std::ofstream(home / "config.toml") << "[general]\n";
    return home;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Microseconds between polls: VELLOMAR_BENCH_POLL_US, default 1000.
std::chrono::microseconds poll_interval() {
    const char* text = std::getenv("VELLOMAR_BENCH_POLL_US");
    const long us = text ? std::atol(text) : 0;
    return std::chrono::microseconds(us > 0 ? us : 1000);
}

bool posix_spawning() {
    const char* text = std::getenv("VELLOMAR_BENCH_SPAWN");
    return text && std::string_view(text) == "posix";
}

void poll_until_200(std::uint16_t port, std::string_view path) {
    const auto interval = poll_interval();
    while (!answers_200(port, path)) std::this_thread::sleep_for(interval);
}

// A posix_spawn start of `program arg` with the home and port set, made ready before the clock
// starts so that the figure holds the spawn alone.
class PosixSpawn {
public:
    PosixSpawn(const char* program, const char* arg, const fs::path& home, std::uint16_t port) : program_(program) {
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("VELLOMAR_HOME=") && !entry.starts_with("VELLOMAR_PORT=")) env_text_.emplace_back(entry);
        }
        env_text_.push_back("VELLOMAR_HOME=" + home.string());
        env_text_.push_back("VELLOMAR_PORT=" + std::to_string(port));
        for (auto& e : env_text_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        argv_.push_back(const_cast<char*>(program));
        if (arg) argv_.push_back(const_cast<char*>(arg));
        argv_.push_back(nullptr);
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    PosixSpawn(const PosixSpawn&) = delete;
    PosixSpawn& operator=(const PosixSpawn&) = delete;
    ~PosixSpawn() { posix_spawn_file_actions_destroy(&actions_); }

    pid_t run() {
        pid_t pid = 0;
        if (const int rc = ::posix_spawn(&pid, program_, &actions_, nullptr, argv_.data(), envp_.data()); rc != 0) {
            std::fprintf(stderr, "cannot start %s: %s\n", program_, std::strerror(rc));
            std::exit(1);
        }
        return pid;
    }

private:
    const char* program_;
    std::vector<std::string> env_text_;
    std::vector<char*> envp_;
    std::vector<char*> argv_;
    posix_spawn_file_actions_t actions_;
};

// Exec's `program args...` with the home and port set, polls /health until it answers 200 and
// returns the milliseconds that took; the process is left running.
double exec_to_health(const char* program, const char* arg, const fs::path& home, std::uint16_t port, pid_t& pid,
                      Clock::time_point& start) {
    std::optional<PosixSpawn> posix;
    if (posix_spawning()) posix.emplace(program, arg, home, port);
    start = Clock::now();
    if (posix) {
        pid = posix->run();
    } else {
        pid = ::fork();
        if (pid == 0) {
            ::setenv("VELLOMAR_HOME", home.c_str(), 1);
            ::setenv("VELLOMAR_PORT", std::to_string(port).c_str(), 1);
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(99);
            ::execl(program, program, arg, static_cast<char*>(nullptr));
            ::_exit(98);
        }
    }
    poll_until_200(port, "/health");
    return ms_since(start);
}

// The executable under test: VELLOMAR_BENCH_GATEWAY_BIN (another build, for a before/after
// comparison in one sitting), else the one built beside this bench.
const char* gateway_bin() {
    const char* other = std::getenv("VELLOMAR_BENCH_GATEWAY_BIN");
    return other && *other ? other : VELLOMAR_BIN;
}

// A stopped gateway's child guard ends what the gateway started once it is gone, some
// milliseconds of CPU after the gateway itself has been reaped. The next start must not share
// its cores with that: this process takes the guard in as it is orphaned (a subreaper) and waits
// for it, and for anything else left, to end (10 s at most), so each start is measured alone.
void stop_gateway(pid_t pid) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        const pid_t got = ::waitpid(-1, nullptr, WNOHANG);
        if (got < 0) break;  // no child left
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Exec of `program gateway` over a home of its own to its first gated 200; the gateway is stopped.
double exec_to_gated(const char* program, int agents) {
    const auto home = make_home(agents);
    const auto port = free_port();
    pid_t pid = 0;
    Clock::time_point start;
    exec_to_health(program, "gateway", home, port, pid, start);
    poll_until_200(port, "/api/runtime/status");
    const double ms = ms_since(start);
    poll_until_200(port, "/ready");
    stop_gateway(pid);
    fs::remove_all(home);
    return ms;
}

void start_to_health(benchmark::State& state) {
    const int agents = static_cast<int>(state.range(0));
    long rss = 0;
    std::vector<double> ours, floor, ready, gated, other;
    // VELLOMAR_BENCH_OTHER_BIN: another build (the one before a change), started in the same
    // round, the order swapped every round, for its gated start beside this one's.
    const char* other_bin = std::getenv("VELLOMAR_BENCH_OTHER_BIN");
    for (auto _ : state) {
        const bool other_first = other_bin && *other_bin && ours.size() % 2 == 1;
        if (other_first) other.push_back(exec_to_gated(other_bin, agents));
        const auto home = make_home(agents);
        pid_t bare = 0, pid = 0;
        Clock::time_point start;
        floor.push_back(exec_to_health(BARE_BIN, nullptr, home, free_port(), bare, start));
        ::kill(bare, SIGKILL);
        ::waitpid(bare, nullptr, 0);
        const auto port = free_port();
        const double ms = exec_to_health(gateway_bin(), "gateway", home, port, pid, start);
        ours.push_back(ms);
        state.SetIterationTime(ms / 1000);
        // Every other route answers 503 until the whole start (a first run's files included) is done.
        poll_until_200(port, "/api/runtime/status");
        gated.push_back(ms_since(start));
        poll_until_200(port, "/ready");
        ready.push_back(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
        rss = rss_kib(pid);
        stop_gateway(pid);
        fs::remove_all(home);
        if (other_bin && *other_bin && !other_first) other.push_back(exec_to_gated(other_bin, agents));
    }
    if (!other.empty()) {
        state.counters["other_gated_ms_p50"] = median(other);
        state.counters["other_gated_ratio_p50"] = median(other) / std::max(median(floor), 1e-9);
    }
    state.counters["idle_rss_kib"] = static_cast<double>(rss);
    state.counters["ms_p50"] = median(ours);
    state.counters["ready_ms_p50"] = median(ready);
    state.counters["gated_ms_p50"] = median(gated);
    state.counters["gated_ratio_p50"] = median(gated) / std::max(median(floor), 1e-9);
    state.counters["ready_ratio_p50"] = median(ready) / std::max(median(floor), 1e-9);
    state.counters["floor_ms_p50"] = median(floor);
    state.counters["ratio_p50"] = median(ours) / std::max(median(floor), 1e-9);
}
// A field of /proc/<pid>/status ("Threads:").
long status_field(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

// The threads of a gateway at rest, started under the first `cpus` CPUs of this process's mask (0:
// all of them), as `taskset -c` gives them at exec: the spawning thread's mask is inherited.
long last_io = 0, last_fixed = 0;
long idle_threads(unsigned cpus) {
    cpu_set_t mine, narrow;
    ::sched_getaffinity(0, sizeof mine, &mine);
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine) && (cpus == 0 || taken < static_cast<int>(cpus))) CPU_SET(cpu, &narrow), ++taken;
    ::sched_setaffinity(0, sizeof narrow, &narrow);
    const auto home = make_home(0);
    const auto port = free_port();
    pid_t pid = 0;
    Clock::time_point start;
    exec_to_health(gateway_bin(), "gateway", home, port, pid, start);
    ::sched_setaffinity(0, sizeof mine, &mine);
    poll_until_200(port, "/ready");
    // Past the pools' two seconds of idling, after which their threads retire.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const long threads = status_field(pid, "Threads:");
    // By kind (each carries its name): the pools' and the connections' come and go with the work.
    long io = 0, passing = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "comm");
        std::string name;
        std::getline(in, name);
        io += name == "vellomar-io";
        passing += name == "vellomar-pool" || name == "vellomar-grow" || name == "vellomar-conn" || name == "vellomar-start";
    }
    last_io = io;
    last_fixed = threads - passing;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    return threads;
}

// The threads of a gateway at rest on two CPUs against on every CPU this process has, in
// alternated runs (VELLOMAR_BENCH_THREAD_RUNS, default 5): threads_2cpu_min and _max are the
// same when the count follows the mask every time; the ratio's floor is the unpinned count.
void BM_IdleThreadsTwoCpusAgainstAll(benchmark::State& state) {
    const char* text = std::getenv("VELLOMAR_BENCH_THREAD_RUNS");
    const int runs = text && std::atoi(text) > 0 ? std::atoi(text) : 5;
    std::vector<double> two, all, two_io, all_io, two_fixed, all_fixed;
    const auto one = [&](unsigned cpus) {
        (cpus ? two : all).push_back(static_cast<double>(idle_threads(cpus)));
        (cpus ? two_io : all_io).push_back(static_cast<double>(last_io));
        (cpus ? two_fixed : all_fixed).push_back(static_cast<double>(last_fixed));
    };
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            one(i % 2 == 0 ? 2 : 0);
            one(i % 2 == 0 ? 0 : 2);
        }
    }
    const auto range = [&](const char* name, const std::vector<double>& v) {
        state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
        state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
    };
    // Less the pools' and the connections' threads: the same every run when they follow the mask.
    range("fixed_2cpu", two_fixed);
    range("fixed_all", all_fixed);
    range("io_2cpu", two_io);
    range("io_all", all_io);
    cpu_set_t mine;
    ::sched_getaffinity(0, sizeof mine, &mine);
    state.counters["cpus"] = CPU_COUNT(&mine);
    state.counters["threads_2cpu_min"] = *std::min_element(two.begin(), two.end());
    state.counters["threads_2cpu_max"] = *std::max_element(two.begin(), two.end());
    state.counters["threads_all_min"] = *std::min_element(all.begin(), all.end());
    state.counters["threads_all_max"] = *std::max_element(all.begin(), all.end());
    state.counters["ratio"] = median(two) / std::max(median(all), 1.0);
}
BENCHMARK(BM_IdleThreadsTwoCpusAgainstAll)->Iterations(1)->Unit(benchmark::kSecond);

// Pairs per home kind: VELLOMAR_BENCH_START_RUNS (default 9); more steady the medians on a loaded machine.
int start_runs() {
    const char* text = std::getenv("VELLOMAR_BENCH_START_RUNS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 9;
}
BENCHMARK(start_to_health)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(start_runs())->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
