// A one-thread HTTP/1.1 server on 127.0.0.1 for tests of outside APIs: it records each request
// (request line, headers, body) and answers every one with the response the test set.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellomar::test {

// Runs a loopback HTTP server on its own thread, so that a test can point a client at base_url()
// and afterwards read back what the client sent. serve() accepts one connection at a time and
// gives it to handle(), which reads one request, records it and sends the reply set at that
// moment. The test and the server thread share the reply fields and the recorded requests, both
// guarded by mu_. Call respond() before the request it is meant for; until then the reply is
// status 200 with {}.
struct SeenRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
};

class FakeHttpServer {
public:
    FakeHttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname reads back
        // below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started in the body, when all members are initialised: thread_ is declared before mu_
        // and the reply fields that the thread uses.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        // Set before the shutdown wakes a blocked accept, so that serve() leaves its loop and the
        // join can finish.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void respond(int status, std::string body, std::string content_type = "application/json") {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
        content_type_ = std::move(content_type);
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[8192];
        std::size_t head_end = std::string::npos, need = 0;
        for (;;) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            // A peer that closes early leaves no record and gets no reply.
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            // The head may arrive in pieces, so all of data is searched until the blank line turns
            // up. With a 60-byte head and Content-Length: 5, need is 60 + 4 + 5 = 69.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                need = head_end + 4 + content_length(data.substr(0, head_end));
            }
            if (head_end != std::string::npos && data.size() >= need) break;
        }
        SeenRequest req;
        const auto head = data.substr(0, head_end);
        const auto line_end = head.find("\r\n");
        const auto first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // The text between the first and last space: "POST /v1/x HTTP/1.1" has them at 4 and 10,
        // so substr(5, 5) gives "/v1/x".
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        for (std::size_t pos = line_end + 2; pos < head.size();) {
            auto end = head.find("\r\n", pos);
            // head ends before the blank line, so its last header has no CRLF to find.
            if (end == std::string::npos) end = head.size();
            const auto h = head.substr(pos, end - pos);
            const auto colon = h.find(':');
            auto name = h.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            req.headers.emplace_back(name, h.substr(h.find_first_not_of(' ', colon + 1)));
            pos = end + 2;
        }
        req.body = data.substr(head_end + 4);
        std::string reply;
        {
            // Recorded before the reply goes out: a client that has its response finds its request
            // in requests(). The one lock also keeps status and body from the same respond() call.
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(req));
            reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: " + content_type_ +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
        }
        for (std::size_t off = 0; off < reply.size();) {
            // send may take only part of the reply. MSG_NOSIGNAL makes a closed peer an error
            // return, not a SIGPIPE that ends the test process.
            const auto n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Works on a lower-cased copy, so any spelling of the name matches; 15 is the length of
    // "content-length:", and stoul skips the space after it.
    static std::size_t content_length(std::string head) {
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const auto at = head.find("content-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    int status_ = 200;
    std::string body_ = "{}";
    std::string content_type_ = "application/json";
    std::vector<SeenRequest> seen_;
};

}  // namespace vellomar::test
