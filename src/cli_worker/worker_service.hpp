// What the managed worker answers: `/healthz` for readiness and `/rpc` for the protocol's
// methods, over the same session pool the gateway runs in-process.
#pragma once

#include "cli_runtime/pool.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "cli_worker/worker_http.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vellomar::cli_worker {

class WorkerService {
public:
    WorkerService(std::filesystem::path home, std::string token, cli_runtime::SpawnerSettings settings);
    ~WorkerService();
    WorkerService(const WorkerService&) = delete;
    WorkerService& operator=(const WorkerService&) = delete;

    boost::asio::awaitable<HttpReply> handle(HttpCall call);
    // Refuses further work and shuts every session down.
    void shutdown();

private:
    boost::asio::awaitable<HttpReply> rpc(std::string body);

    std::shared_ptr<cli_runtime::PtyPool> pool_;
    std::string token_;
};

}  // namespace vellomar::cli_worker
