// A client's end of a Unix stream socket, for tests and benchmarks that play the program on the
// far side of one of the gateway's sockets. Header-only: the benchmarks use it too.
#pragma once

#include <cstring>
#include <filesystem>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellomar::test {

// A connection to the socket at `path`, or -1.
inline int connect_unix(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// All of `bytes`, or false once the far end stops taking them (closed: no SIGPIPE).
inline bool send_all(int fd, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vellomar::test
