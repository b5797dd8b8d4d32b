// A network namespace of the test's own (inside a user namespace, so no privileges are needed)
// whose loopback also carries 10.203.0.1, and a relay process in it: every connection made to
// the relay's 127.0.0.1 port in the test's namespace is carried to a port on 10.203.0.1 inside,
// so a server running there sees a peer that is not a loopback address. Processes join the
// namespace through enter(), called in the child of a fork.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gatest {

class NetnsRelay {
public:
    static constexpr const char* INSIDE_IP = "10.203.0.1";

    explicit NetnsRelay(std::uint16_t inside_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        port_ = ntohs(at.sin_port);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::setpgid(0, 0);
            const char ok = set_up_inside(uid, gid) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::close(ready[1]);
            if (ok != 'y') ::_exit(1);
            serve(inside_port);
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 'n';
        if (pid_ > 0 && ::read(ready[0], &ok, 1) != 1) ok = 'n';
        ::close(ready[0]);
        available_ = ok == 'y';
        if (!available_) why_ = "user and network namespaces are not available here";
    }
    ~NetnsRelay() {
        if (listener_ >= 0) ::close(listener_);
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NetnsRelay(const NetnsRelay&) = delete;
    NetnsRelay& operator=(const NetnsRelay&) = delete;

    bool available() const { return available_; }
    const std::string& why() const { return why_; }
    // The port in the test's namespace that leads inside.
    std::uint16_t port() const { return port_; }

    // Joins the namespaces; for the child of a fork, before it executes anything.
    void enter() const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid_));
        const int user = ::open(path, O_RDONLY | O_CLOEXEC);
        std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid_));
        const int net = ::open(path, O_RDONLY | O_CLOEXEC);
        if (user < 0 || net < 0 || ::setns(user, CLONE_NEWUSER) != 0 || ::setns(net, CLONE_NEWNET) != 0) ::_exit(97);
        ::close(user);
        ::close(net);
    }

private:
    static bool write_file(const char* path, const char* text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const auto n = static_cast<ssize_t>(std::strlen(text));
        const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
        ::close(fd);
        return ok;
    }

    static bool set_up_inside(uid_t uid, gid_t gid) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        char map[64];
        std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
        if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", map)) return false;
        std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
        if (!write_file("/proc/self/gid_map", map)) return false;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        bool ok = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ok && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        addr->sin_family = AF_INET;
        ok = ok && ::inet_pton(AF_INET, INSIDE_IP, &addr->sin_addr) == 1 && ::ioctl(s, SIOCSIFADDR, &alias) == 0;
        ::close(s);
        return ok;
    }

    // One process per connection, copying both ways until either side ends.
    void serve(std::uint16_t inside_port) const {
        ::signal(SIGCHLD, SIG_IGN);
        for (;;) {
            const int outside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (outside < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (::fork() != 0) {
                ::close(outside);
                continue;
            }
            const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(inside_port);
            ::inet_pton(AF_INET, INSIDE_IP, &to.sin_addr);
            if (inside < 0 || ::connect(inside, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
            pump(outside, inside);
            ::_exit(0);
        }
    }

    static void pump(int a, int b) {
        char buf[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const auto n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                for (ssize_t off = 0; off < n;) {
                    const auto w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool available_ = false;
    std::string why_ = "the relay's socket could not be set up";
};

}  // namespace gatest
