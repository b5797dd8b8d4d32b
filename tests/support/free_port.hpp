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

// A loopback port this test holds (listening) until it goes out of scope: for a server that must
// find its port taken.
class TakenLoopbackPort {
public:
    TakenLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~TakenLoopbackPort() { ::close(fd_); }
    TakenLoopbackPort(const TakenLoopbackPort&) = delete;
    TakenLoopbackPort& operator=(const TakenLoopbackPort&) = delete;
    // 0 where no port could be taken.
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

}  // namespace vellomar::test
