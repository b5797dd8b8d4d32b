// Runs a body in several forked child processes at once and waits for them, for tests of files
// that several processes write together. A child ends with _exit(0) after its body. Also what
// the tests of servers we start ask of a process by its id: running now, or gone; and what any
// local user reads of every process: its command line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {

inline void run_in_children(int count, const std::function<void(int child)>& body) {
    std::vector<pid_t> pids;
    for (int c = 0; c < count; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            body(c);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The process state letter of /proc/<pid>/stat; none when there is no such process.
inline std::optional<char> process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return std::nullopt;
    const auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
    return all[close + 2];
}

// Running now: its /proc entry is there and it is no zombie.
inline bool process_running(int pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z';
}

// Waits until the process is gone: reaped, or a zombie nobody has reaped yet.
inline bool process_gone(int pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// A stand-in for a long-running parent (the gateway) in a forked child: `body` gets the write end
// of a pipe and reports on it, a line each, what the test needs (the ids of what it started);
// the child ends with _exit(0) after it. The test reads those lines from `report`.
struct StandIn {
    pid_t pid = -1;
    int report = -1;
};

inline StandIn fork_stand_in(const std::function<void(int report)>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        body(pipe_fds[1]);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (pid < 0) ADD_FAILURE() << "fork failed";
    return {pid, pipe_fds[0]};
}

// At the end of a test, whatever its outcome: the stand-in killed and reaped, and each process it
// reported that still runs killed.
struct StandInSweep {
    pid_t stand_in;
    std::vector<int> reported;
    ~StandInSweep() {
        ::kill(stand_in, SIGKILL);
        ::waitpid(stand_in, nullptr, 0);
        for (int pid : reported)
            if (pid > 1 && process_running(pid)) ::kill(pid, SIGKILL);
    }
};

// One line of the report, without its newline; empty at its end.
inline std::string read_report_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Writes one line of the report; a stand-in that cannot report ends at once.
inline void report_line(int fd, const std::string& line) {
    const auto text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// A process's command name and its parent's id, from its stat line; none when it is gone.
struct ProcessEntry {
    std::string name;
    int parent = 0;
    char state = 0;
};
inline std::optional<ProcessEntry> process_entry(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
    return ProcessEntry{stat.substr(open + 1, close - open - 1), std::atoi(stat.c_str() + close + 4), stat[close + 2]};
}

// The running processes named `name` whose parent is `parent` (the child guard's are
// "vellomar-guard": its keeper a child of the process it guards, its starter the keeper's).
inline std::vector<int> children_named(int parent, std::string_view name) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto e = process_entry(std::stoi(pid));
        if (e && e->name == name && e->parent == parent && e->state != 'Z') found.push_back(std::stoi(pid));
    }
    return found;
}

// Every process's command line that holds `text`, as "<pid>: <line>".
inline std::vector<std::string> command_lines_with(std::string_view text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while its line is read fails the read (ESRCH), which a stream
        // reports by throwing: it is read as gone.
        std::string cmdline;
        if (const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
        }
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) found.push_back(name + ": " + cmdline.substr(0, 300));
    }
    return found;
}

}  // namespace vellomar::test
