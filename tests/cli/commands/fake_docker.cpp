/*
 * Listens on a unix socket and serves clients one at a time from a background thread, giving each
 * the same bytes. The constructor is done only when the socket is listening, so a client may
 * connect at once. The destructor raises stop_, waits for the thread and only then closes the
 * descriptor that the thread polls.
 */
#include "cli/commands/fake_docker.hpp"

#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellomar::test {

FakeDocker::FakeDocker(std::filesystem::path socket, std::string response)
    : socket_(std::move(socket)), response_(std::move(response)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = socket_.string();
    // A path exactly as long as sun_path is refused too, as the terminating zero needs a byte.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
        throw std::runtime_error("cannot listen on " + path);
    // Started last, since serve() uses fd_ and response_.
    thread_ = std::thread([this] { serve(); });
}

FakeDocker::~FakeDocker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
}

void FakeDocker::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout lets an idle loop notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        char buf[1024];
        // The blank line ends the HTTP headers; a request body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        (void)::write(client, response_.data(), response_.size());
        ::close(client);
    }
}

}  // namespace vellomar::test
