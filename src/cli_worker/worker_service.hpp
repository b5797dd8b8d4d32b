// What the managed worker answers: `/healthz` for readiness and `/rpc` for the protocol's
// methods, over the same session pool the gateway runs in-process. Served by the program's one
// HTTP server (src/net) through the route table `router` builds.
#pragma once

#include "cli_runtime/pool.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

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

    // `/healthz` for every method, `/rpc` (POST with the bearer token; 405 for other methods),
    // and the protocol's 404 envelope for every other path.
    static net::Router router(std::shared_ptr<WorkerService> service);

    // Checks the bearer token, then runs the call.
    boost::asio::awaitable<net::HttpResponse> handle_rpc(const net::HttpRequest& request);
    // Refuses further work and shuts every session down.
    void shutdown();

private:
    boost::asio::awaitable<net::HttpResponse> rpc(std::string body);

    std::shared_ptr<cli_runtime::PtyPool> pool_;
    std::string token_;
};

}  // namespace vellomar::cli_worker
