// A loopback TCP port that was free a moment ago, for starting a server process on it (a child
// that must be told its port cannot take port 0). Header-only: the benchmarks use it too.
//
// The port is drawn at random below the kernel's ephemeral range, so that the many servers and
// clients of tests running in parallel, which bind port 0 and get ephemeral ports, cannot take
// it in the moment between this check and the child's bind.
#pragma once

#include <cstdint>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellomar::test {

inline std::uint16_t free_loopback_port() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(pick(rng)));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return ntohs(a.sin_port);
    }
}

}  // namespace vellomar::test
