// The sandbox's MCP endpoint: a program inside the container opening connections without end gets
// a host process for a few of them at once and no more (the rest are closed at once, and a closed
// one makes room), each started like every other child, so that it goes with the gateway's `kill
// -9` and with the relay.
#include "container/stdio_relay.hpp"
#include "core/subprocess_guard.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar {
namespace {

using container::STDIO_RELAY_CONNECTIONS;

int connect_relay(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// The first line the connection's program writes (its pid); empty when the relay closes it.
std::string first_line(int fd) {
    std::string line;
    for (char c; line.size() < 64;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

std::string comm_of_parent(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    const int parent = std::atoi(stat.c_str() + close + 4);
    std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

const container::StdioProgram ECHO{"/bin/sh", {"-c", "echo $$; exec cat"}, {}};

TEST(StdioRelay, ServesABoundedNumberOfConnectionsAndItsChildrenGoWithIt) {
    test::TempHome home;
    const auto socket = home / "mcp.sock";
    std::vector<int> pids;
    {
        auto relay = container::StdioRelay::start(socket, ECHO, std::chrono::seconds(300));
        ASSERT_TRUE(relay) << relay.error();
        std::vector<int> served;
        for (std::size_t i = 0; i < STDIO_RELAY_CONNECTIONS; ++i) {
            served.push_back(connect_relay(socket));
            const auto pid = first_line(served.back());
            ASSERT_FALSE(pid.empty()) << "connection " << i << " was not served";
            pids.push_back(std::stoi(pid));
        }
        // Past the bound: closed unserved, again and again.
        for (int i = 0; i < 3; ++i) {
            const int extra = connect_relay(socket);
            EXPECT_EQ(first_line(extra), "") << "a connection past the bound was served";
            ::close(extra);
        }
        EXPECT_EQ((*relay)->refused(), 3u);
        // A connection that closes ends its child and makes room for the next, once the relay
        // has reaped the child (which it does after the child is gone).
        ::close(served.front());
        ASSERT_TRUE(test::process_gone(pids.front()));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((*relay)->serving() == STDIO_RELAY_CONNECTIONS && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ((*relay)->serving(), STDIO_RELAY_CONNECTIONS - 1);
        served.front() = connect_relay(socket);
        const auto next = first_line(served.front());
        ASSERT_FALSE(next.empty());
        pids.push_back(std::stoi(next));
        EXPECT_EQ((*relay)->started(), STDIO_RELAY_CONNECTIONS + 1);
        relay->reset();
        for (int fd : served) ::close(fd);
    }
    for (int pid : pids) EXPECT_TRUE(test::process_gone(pid)) << "a child outlived the relay";
    EXPECT_FALSE(std::filesystem::exists(socket));

    // In a gateway (a stand-in with its guard) the children are the guard's, and go with a
    // `kill -9` of the gateway.
    const auto gateway = test::fork_stand_in([&](int report) {
        if (!core::child_guard::start()) ::_exit(2);
        auto relay = container::StdioRelay::start(socket, ECHO, std::chrono::seconds(300));
        if (!relay) ::_exit(3);
        test::report_line(report, "ready");
        for (;;) ::pause();
    });
    ASSERT_EQ(test::read_report_line(gateway.report), "ready");
    std::vector<int> held, guarded;
    for (std::size_t i = 0; i < STDIO_RELAY_CONNECTIONS; ++i) {
        held.push_back(connect_relay(socket));
        const auto pid = first_line(held.back());
        ASSERT_FALSE(pid.empty());
        guarded.push_back(std::stoi(pid));
        EXPECT_EQ(comm_of_parent(guarded.back()), "vellomar-guard");
    }
    ::kill(gateway.pid, SIGKILL);
    ::waitpid(gateway.pid, nullptr, 0);
    ::close(gateway.report);
    for (int pid : guarded) EXPECT_TRUE(test::process_gone(pid)) << "a child outlived the gateway's kill -9";
    for (int fd : held) ::close(fd);
    for (int pid : guarded)
        if (test::process_running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vellomar
