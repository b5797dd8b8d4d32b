// Runs an HttpServer on 127.0.0.1 and an ephemeral port for the length of a test. The serving
// machinery is compiled once, in test_server.cpp.
#pragma once

#include "core/runtime.hpp"
#include "net/server.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace testnet {

class ServerHarness {
public:
    explicit ServerHarness(vellomar::net::Router router, vellomar::net::ServerOptions options = {}, unsigned threads = 2);
    ~ServerHarness();
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    std::uint16_t port() const;
    vellomar::core::Runtime& runtime();
    vellomar::net::HttpServer& server();

    // Pulls the stop trigger and waits for serve() to return.
    void stop();
    bool finished_within(std::chrono::milliseconds t);
    void trigger();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testnet
