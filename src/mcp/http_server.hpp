// `vellomar http-server`: the MCP tools over HTTP with server-sent events, served by the
// gateway's HTTP server and router. Each request carries its own API key.
#pragma once

#include "core/error.hpp"
#include "net/router.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace vellomar::core {
class Runtime;
}

namespace vellomar::mcp {

class McpHttpService;

inline constexpr std::size_t MCP_BODY_LIMIT = 2 * 1024 * 1024;

// GET /healthz, POST /mcp/v1/call and, with SSE, GET /mcp/v1/stream and POST
// /mcp/v1/stream/call; every route passes the capability check and carries the capability
// headers. The service must outlive the router.
net::Router build_router(McpHttpService& service, bool enable_sse);

struct HttpServerConfig {
    std::string bind = "127.0.0.1:8765";
    std::chrono::seconds timeout{30};
    bool enable_sse = true;
};

// Checks the address, opens the memory database, prints the banner, binds and serves until
// the runtime's shutdown signal. Returns only with an error or after a shutdown.
core::Result<void> run_http_server(const std::filesystem::path& home, const HttpServerConfig& config,
                                   core::Runtime& runtime);

}  // namespace vellomar::mcp
