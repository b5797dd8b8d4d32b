#include "cli/service/port_stop.hpp"

#include "core/platform.hpp"
#include "core/subprocess.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vellomar::cli::service {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds LSOF_LIMIT{10};
constexpr char TCP_LISTEN_STATE[] = "0A";

std::optional<std::int32_t> read_pid(std::string_view text) {
    std::int32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The inodes of the sockets listening on the port, from one /proc/net table.
void listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != TCP_LISTEN_STATE || inode == "0") continue;
        unsigned local_port = 0;
        const auto hex = std::string_view(local).substr(colon + 1);
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
        if (ec == std::errc() && end == hex.data() + hex.size() && local_port == port) inodes.insert(inode);
    }
}

void print_pid_list(std::string_view format_before, const std::vector<std::int32_t>& pids) {
    fmt::print("{}[{}]\n", format_before, fmt::join(pids, ", "));
}

}  // namespace

std::vector<std::int32_t> find_listening_pids_in_proc(std::uint16_t port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    std::vector<std::int32_t> pids;
    if (inodes.empty()) return pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = read_pid(it->path().filename().string());
        if (!pid) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(fd->path(), link_ec).string();
            if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
            if (inodes.contains(target.substr(8, target.size() - 9))) {
                pids.push_back(*pid);
                break;
            }
        }
    }
    return pids;
}

std::vector<std::int32_t> find_listening_pids(std::uint16_t port) {
    auto command = core::command_for("lsof");
    command.arg("-ti").arg(fmt::format(":{}", port)).arg("-sTCP:LISTEN");
    command.stderr_mode = core::Command::Output::Discard;
    command.time_limit(LSOF_LIMIT);
    auto ran = core::run_process(command);
    if (!ran) return find_listening_pids_in_proc(port);
    std::vector<std::int32_t> pids;
    std::istringstream words(ran->stdout_text);
    for (std::string word; words >> word;)
        if (auto pid = read_pid(word); pid && std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
    return pids;
}

void stop_port_listeners(std::uint16_t port, const StopTimings& timings) {
    auto pids = find_listening_pids(port);
    if (pids.empty()) {
        fmt::print("\u2713 No process found on port {}. Service stopped.\n", port);
        return;
    }
    print_pid_list("Sending SIGTERM to PID(s): ", pids);
    for (auto pid : pids) (void)core::platform::terminate_process(pid);
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + timings.grace;
    for (;;) {
        std::this_thread::sleep_for(timings.poll);
        pids = find_listening_pids(port);
        if (pids.empty()) {
            fmt::print("\u2713 Service stopped gracefully. Port {} released.\n", port);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    print_pid_list("Graceful shutdown timed out. Sending SIGKILL to: ", pids);
    for (auto pid : pids) (void)core::platform::kill_process(pid);
    std::fflush(stdout);
    std::this_thread::sleep_for(timings.after_kill);
    pids = find_listening_pids(port);
    if (pids.empty()) {
        fmt::print("\u2713 Service killed. Port {} released.\n", port);
        return;
    }
    std::fflush(stdout);
    fmt::print(stderr, "\u26a0 Could not kill process(es): [{}]. Try: kill -9 {}\n", fmt::join(pids, ", "),
               fmt::join(pids, " "));
}

}  // namespace vellomar::cli::service
