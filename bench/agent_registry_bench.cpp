// A whole agent registry scan: the gateway rescans after every dashboard edit and the command
// line scans once per command. 200 agents, each with agent.toml, SOUL.md, IDENTITY.md,
// MEMORY.md, CONTRACT.toml and 20 skill files (16 flat, 4 packaged), plus 10 global skills
// that every agent receives a copy of. The time column is per full scan; the second benchmark
// only lists and reads the same files, the floor any scan of this tree pays.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "agent/agent_registry.hpp"
#include "agent_home.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace {

using bench_home::AGENTS;
using bench_home::Home;
using bench_home::SKILLS_PER_AGENT;

void BM_RegistryScan(benchmark::State& state) {
    vellomar::log::set_filter(*vellomar::log::Filter::parse("error"));
    Home home;
    vellomar::agent::AgentRegistry registry(home.agents());
    for (auto _ : state) {
        auto ok = registry.scan();
        if (!ok || registry.list().size() != AGENTS) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(registry.main_agent());
    }
    state.counters["agents"] = AGENTS;
    state.counters["skill_files"] = AGENTS * SKILLS_PER_AGENT;
}
BENCHMARK(BM_RegistryScan)->Unit(benchmark::kMillisecond);

// The floor: listing the same tree and reading every file in it, with nothing parsed or kept.
void BM_ReadSameFilesOnly(benchmark::State& state) {
    Home home;
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(home.agents().parent_path())) {
            if (!entry.is_regular_file()) continue;
            int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
            ::close(fd);
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadSameFilesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
