// The main of a benchmark whose code logs as it works: the log is off, so the figures are the
// work's and not a terminal's.
#pragma once

#include "core/log.hpp"

#include <benchmark/benchmark.h>

#define VELLOMAR_BENCHMARK_QUIET_MAIN()                                         \
    int main(int argc, char** argv) {                                           \
        vellomar::log::set_filter(*vellomar::log::Filter::parse("off"));        \
        benchmark::Initialize(&argc, argv);                                     \
        benchmark::RunSpecifiedBenchmarks();                                    \
        benchmark::Shutdown();                                                  \
        return 0;                                                               \
    }
