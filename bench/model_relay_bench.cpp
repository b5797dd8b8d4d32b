// The resident set of a process serving one sandboxed run's model relay while the run attacks it:
// its 16 connections each send a 64 MiB request and hold back the last byte, declared (a
// content-length of 64 MiB, and of the 32 MiB the relay takes) or chunked. The relay is the one
// the gateway starts for every sandboxed run, in a process that does nothing else, so the figures
// are what such a run can make the gateway hold. Counters: rss_start_mb before the attack,
// rss_peak_mb the highest resident set sampled while the connections hold (and the kernel's peak
// mark, reset before each attack), rss_growth_mb the difference, refused the connections answered
// or closed before their last byte, buffered_mb what the relay counts as held at the peak. MB are
// 10^6 bytes.
#include "container/model_relay.hpp"
#include "quiet_main.hpp"
#include "support/unix_socket.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace vellomar;

constexpr std::size_t CONNECTIONS = container::MODEL_RELAY_CONNECTIONS;
constexpr std::size_t REQUEST = std::size_t{64} << 20;
constexpr std::size_t PIECE = std::size_t{1} << 20;

// A size field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
double status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024.0;
    return 0;
}

void reset_peak_mark() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

int connect_to(const std::filesystem::path& socket) {
    const int fd = test::connect_unix(socket);
    if (fd < 0) throw std::runtime_error("connect failed");
    return fd;
}

using test::send_all;

// True when the relay has answered or closed the connection.
bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

enum class Framing { Declared64, Declared32, Chunked };

// One connection's request, all but its last byte; false when the relay stopped it first.
bool send_held_back(int fd, Framing framing, const std::string& piece) {
    const std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n";
    if (framing == Framing::Chunked) {
        if (!send_all(fd, head + "transfer-encoding: chunked\r\n\r\n")) return false;
        const std::string size_line = fmt::format("{:x}\r\n", PIECE);
        for (std::size_t sent = 0; sent < REQUEST; sent += PIECE) {
            const bool last = sent + PIECE >= REQUEST;
            if (!send_all(fd, size_line) || !send_all(fd, std::string_view(piece).substr(0, last ? PIECE - 1 : PIECE))) return false;
        }
        return !answered(fd);
    }
    const std::size_t length = framing == Framing::Declared64 ? REQUEST : container::MODEL_REQUEST_BODY_LIMIT;
    if (!send_all(fd, head + fmt::format("content-length: {}\r\n\r\n", length))) return false;
    for (std::size_t sent = 0; sent + 1 < length; sent += PIECE)
        if (!send_all(fd, std::string_view(piece).substr(0, std::min(PIECE, length - 1 - sent)))) return false;
    return !answered(fd);
}

void relay_attack(benchmark::State& state, Framing framing) {
    const bench_tmp::Dir dir("vellomar-relay-bench");
    const auto socket = dir.path / "model.sock";
    // Nothing is ever sent on: no request arrives whole.
    auto relay = container::ModelRelay::start(socket, "http://127.0.0.1:9", "sk-bench", std::chrono::minutes(30));
    if (!relay) throw std::runtime_error(relay.error());
    const std::string piece(PIECE, 'x');
    for (auto _ : state) {
        reset_peak_mark();
        const double start = status_bytes("VmRSS:");
        std::atomic<bool> sending{true};
        std::atomic<double> peak{start};
        std::atomic<std::size_t> buffered_at_peak{0};
        std::thread sampler([&] {
            while (sending) {
                if (const double now = status_bytes("VmRSS:"); now > peak) {
                    peak = now;
                    buffered_at_peak = (*relay)->buffered();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::vector<int> fds(CONNECTIONS);
        std::atomic<std::size_t> refused{0};
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < CONNECTIONS; ++i)
            senders.emplace_back([&, i] {
                fds[i] = connect_to(socket);
                if (!send_held_back(fds[i], framing, piece)) ++refused;
            });
        for (auto& t : senders) t.join();
        // The connections hold their last byte a while, as the attack would for half an hour.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sending = false;
        sampler.join();
        const double marked = status_bytes("VmHWM:");
        const double top = std::max(peak.load(), marked);
        state.counters["rss_start_mb"] = start / 1e6;
        state.counters["rss_peak_mb"] = top / 1e6;
        state.counters["rss_growth_mb"] = (top - start) / 1e6;
        state.counters["refused"] = static_cast<double>(refused.load());
        state.counters["buffered_mb"] = static_cast<double>(buffered_at_peak.load()) / 1e6;
        for (const int fd : fds) ::close(fd);
    }
}

void BM_RelayHeldBack64MiBDeclared(benchmark::State& state) { relay_attack(state, Framing::Declared64); }
void BM_RelayHeldBack32MiBDeclared(benchmark::State& state) { relay_attack(state, Framing::Declared32); }
void BM_RelayHeldBack64MiBChunked(benchmark::State& state) { relay_attack(state, Framing::Chunked); }

}  // namespace

BENCHMARK(BM_RelayHeldBack64MiBDeclared)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayHeldBack32MiBDeclared)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayHeldBack64MiBChunked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

VELLOMAR_BENCHMARK_QUIET_MAIN();
