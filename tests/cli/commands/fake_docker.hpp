// A Docker daemon stand-in on a unix socket: answers every request with one fixed HTTP response.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vellomar::test {

class FakeDocker {
public:
    FakeDocker(std::filesystem::path socket, std::string response);
    ~FakeDocker();
    FakeDocker(const FakeDocker&) = delete;
    FakeDocker& operator=(const FakeDocker&) = delete;

    // The DOCKER_HOST value that points at it.
    std::string host() const { return "unix://" + socket_.string(); }

private:
    void serve();

    std::filesystem::path socket_;
    std::string response_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vellomar::test
