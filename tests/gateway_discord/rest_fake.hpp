// A small Discord REST stand-in on 127.0.0.1: records every request and answers each through the
// test's function (default 200 "{}").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellomar::test {

// One request as handle() parsed it. The target holds the path and any query exactly as they stood
// on the request line.
struct RestCall {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

    // The argument must already be lower case, since only the stored names are folded. The first
    // match wins when a header is repeated, and an absent header gives an empty string, just as an
    // empty one does.
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
};

struct RestReply {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;
};

class RestFake {
public:
    using Script = std::function<RestReply(const RestCall&)>;

    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. Clients can connect as soon as this returns, because the backlog holds them until the
    // thread reaches accept.
    explicit RestFake(Script script = {}) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the blocked accept with an error, which ends serve(); without it the join
    // would wait for a connection.
    ~RestFake() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    RestFake(const RestFake&) = delete;
    RestFake& operator=(const RestFake&) = delete;

    // The host, as VELLOMAR_DISCORD_API_BASE takes it.
    std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string api_base() const { return host() + "/api/v10"; }
    void script(Script s) {
        std::lock_guard lock(mu_);
        script_ = std::move(s);
    }
    std::vector<RestCall> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    // Connections are served one after another, so the script is not run for two requests at once.
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    // A client that closes before its whole request has arrived gets no reply and leaves no entry
    // in calls_.
    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // The search stops once the blank line is found. A 100-byte head with Content-Length
            // 20 makes need 100 + 4 + 20 = 124 bytes.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos)
                need = head_end + 4 + content_length(data.substr(0, head_end));
            if (head_end != std::string::npos && data.size() >= need) break;
        }
        RestCall call;
        const auto head = data.substr(0, head_end);
        const auto line_end = head.find("\r\n");
        const auto first = head.substr(0, line_end);
        call.method = first.substr(0, first.find(' '));
        // The target lies between the first and last space: in "POST /x HTTP/1.1" they are at 4
        // and 7, so 7 - 4 - 1 = 2 characters are taken.
        call.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        for (std::size_t pos = line_end + 2; pos < head.size();) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const auto h = head.substr(pos, end - pos);
            const auto colon = h.find(':');
            auto name = h.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            call.headers.emplace_back(name, h.substr(h.find_first_not_of(' ', colon + 1)));
            pos = end + 2;
        }
        call.body = data.substr(head_end + 4);
        RestReply reply;
        {
            // The script runs under the lock, so it must not call calls() or script() on this
            // object. Recording before the reply goes out means a client that has its answer will
            // find its request in calls().
            std::lock_guard lock(mu_);
            if (script_) reply = script_(call);
            calls_.push_back(std::move(call));
        }
        std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
        for (const auto& [n, v] : reply.headers) wire += n + ": " + v + "\r\n";
        wire += "Connection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        // send may take only part of the data, so the offset moves on by what was taken.
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would kill
        // the test.
        for (std::size_t off = 0; off < wire.size();) {
            const auto n = ::send(c, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Works on a lower-cased copy of the head. The 15 is the length of "content-length:",
    // std::stoul skips the space after it, and a missing header counts as no body.
    static std::size_t content_length(std::string head) {
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const auto at = head.find("content-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    Script script_;
    std::vector<RestCall> calls_;
};

}  // namespace vellomar::test
