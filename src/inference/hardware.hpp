// What the local models would run on: the GPU and its memory, main memory, parallelism, the
// recommended backend and the largest model that fits. Engine initialisation logs it; the
// hardware and model tools print and filter by it.
#pragma once

#include "inference/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace vellomar::inference {

struct HardwareInfo {
    GpuType gpu_type = GpuType::None;
    std::string gpu_name;
    std::uint64_t vram_total_mb = 0;
    std::uint64_t vram_available_mb = 0;
    std::uint64_t ram_total_mb = 0;
    std::uint64_t ram_available_mb = 0;
    std::uint32_t cpu_cores = 4;
    BackendType recommended_backend = BackendType::LlamaCpp;
    double max_model_size_gb = 0.0;
};

struct HardwareOptions {
    // Where Linux reports main memory.
    std::filesystem::path meminfo = "/proc/meminfo";
    // A GPU probe that has not ended by then is killed with its process group and counts as failed.
    std::chrono::milliseconds probe_limit{10'000};
};

// Never fails: a probe that cannot run, fails, or prints something unexpected gives its fallback.
boost::asio::awaitable<HardwareInfo> detect_hardware(HardwareOptions options = {});

// (total MB, available MB) from MemTotal and MemAvailable; 0 for a figure that cannot be read.
std::pair<std::uint64_t, std::uint64_t> detect_ram(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace vellomar::inference
