/*
 * Describes the machine so that a backend and a model size can be chosen. GPU vendors are found by
 * running their command line tools, NVIDIA first and AMD only if that fails; memory comes from a
 * meminfo file and, for NVIDIA, a second query. A probe that fails is not an error: detection
 * falls through to the next source or to zero.
 */
#include "inference/hardware.hpp"

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"

#include <charconv>
#include <tuple>
#include <optional>
#include <string_view>
#include <vector>

namespace vellomar::inference {

namespace {

// The standard output of a probe that ran and exited with status 0.
boost::asio::awaitable<std::optional<std::string>> probe(std::string program, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit) {
    auto command = core::async_command_for(std::move(program));
    command.args = std::move(args);
    command.time_limit(limit);
    auto out = co_await core::async_run_process(std::move(command));
    // A program that could not be run and one that exited with a failure look the same to the
    // caller: no output.
    if (!out || !out->status.success()) co_return std::nullopt;
    co_return core::utf8_lossy(out->stdout_text);
}

std::vector<std::string_view> lines_of(std::string_view text) { return core::utf8::split_lines(text); }

// Accepts a whole decimal number or gives 0. from_chars takes no plus sign, so one is removed
// first; "12x", an empty text and a value too large for 64 bits all give 0.
std::uint64_t read_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

// A "Name:   1234 kB" line of the meminfo file, in MB.
std::uint64_t meminfo_mb(std::string_view text, std::string_view label) {
    for (auto line : lines_of(text)) {
        // The colon must follow the label directly, so a longer field name that merely starts with
        // it does not match.
        if (!line.starts_with(label) || line.size() <= label.size() || line[label.size()] != ':') continue;
        auto rest = core::utf8::trim(line.substr(label.size() + 1));
        if (rest.ends_with("kB")) rest = core::utf8::trim(rest.substr(0, rest.size() - 2));
        // Integer division drops the remainder: "16384000 kB" gives 16000 MB.
        return read_u64(rest) / 1024;
    }
    return 0;
}

}  // namespace

// An unreadable file gives zeros for both, as a missing line does for its own value.
std::pair<std::uint64_t, std::uint64_t> detect_ram(const std::filesystem::path& meminfo) {
    auto text = core::read_file(meminfo);
    if (!text) return {0, 0};
    return {meminfo_mb(*text, "MemTotal"), meminfo_mb(*text, "MemAvailable")};
}

boost::asio::awaitable<HardwareInfo> detect_hardware(HardwareOptions options) {
    HardwareInfo info;
    if (auto nvidia = co_await probe("nvidia-smi", {"--query-gpu=name", "--format=csv,noheader,nounits"}, options.probe_limit)) {
        const auto lines = lines_of(*nvidia);
        info.gpu_type = GpuType::NvidiaCuda;
        info.gpu_name = lines.empty() ? "NVIDIA GPU" : std::string(core::utf8::trim(lines.front()));
    } else if (auto amd = co_await probe("rocm-smi", {"--showproductname"}, options.probe_limit)) {
        info.gpu_type = GpuType::AmdRocm;
        info.gpu_name = "AMD GPU (ROCm)";
        for (auto line : lines_of(*amd)) {
            // Takes the first line that mentions "GPU"; if none does, the generic name set above
            // stays.
            if (line.find("GPU") == std::string_view::npos) continue;
            info.gpu_name = std::string(core::utf8::trim(line));
            break;
        }
    } else {
        info.gpu_type = GpuType::None;
        info.gpu_name = "CPU only";
    }

    auto meminfo = options.meminfo;
    // The file is read on the blocking pool to keep the coroutine's thread free. The lambda may
    // refer to the local path because the coroutine frame lives until the await is over.
    std::tie(info.ram_total_mb, info.ram_available_mb) =
        co_await core::on_blocking_pool([&meminfo] { return detect_ram(meminfo); });

    if (info.gpu_type == GpuType::NvidiaCuda) {
        auto memory = co_await probe("nvidia-smi", {"--query-gpu=memory.total,memory.free", "--format=csv,noheader,nounits"},
                                     options.probe_limit);
        const auto lines = memory ? lines_of(*memory) : std::vector<std::string_view>{};
        // Only the first line counts, so with several cards the memory is that of the first one
        // listed.
        if (!lines.empty()) {
            std::vector<std::string_view> pieces;
            std::string_view line = lines.front();
            // Splits at commas and trims each piece: "24576, 20480" gives "24576" and "20480". For
            // the last piece comma is npos, and substr takes the rest.
            for (;;) {
                const auto comma = line.find(',');
                pieces.push_back(core::utf8::trim(line.substr(0, comma)));
                if (comma == std::string_view::npos) break;
                line.remove_prefix(comma + 1);
            }
            // Any other number of fields leaves the video memory values unset by this query, and
            // the sizing below then depends on their initial values.
            if (pieces.size() == 2) {
                info.vram_total_mb = read_u64(pieces[0]);
                info.vram_available_mb = read_u64(pieces[1]);
            }
        }
    }

    info.cpu_cores = core::usable_cpus();
    info.recommended_backend = BackendType::LlamaCpp;
    // Free video memory is used when a total is known, even if little of it is free; otherwise
    // free RAM is. An AMD card is sized by RAM, as only the NVIDIA branch reads video memory.
    const std::uint64_t usable = info.vram_total_mb != 0 ? info.vram_available_mb : info.ram_available_mb;
    // Allows 70 percent of the free memory. Multiplying first keeps the precision of the integer
    // division: 10240 MB gives 7168 MB, or 7.0 GB.
    info.max_model_size_gb = static_cast<double>(usable * 7 / 10) / 1024.0;
    co_return info;
}

}  // namespace vellomar::inference
