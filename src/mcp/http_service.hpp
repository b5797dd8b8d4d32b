// The MCP HTTP transport's work, apart from serving: authentication of each request, the call
// envelope and the HTTP rate class, the mapping of a JSON-RPC answer onto an HTTP status, and
// the SSE stream-call flow. The routes of http_server.cpp adapt it to the gateway's server.
#pragma once

#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "mcp/sse_store.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellomar::mcp {

// A finished HTTP answer: status, JSON body text, extra headers.
struct McpHttpAnswer {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Caller {
    Principal principal;
    NamespaceContext ns;
};

// 200 without `error`; 400 for -32700/-32600/-32602, 404 for -32601, 403 for -32003, 429 (with
// Retry-After when the message names one) for -32029; 500 otherwise.
McpHttpAnswer into_http_response(const nlohmann::json& answer);
// The first number after "retry after" (any case), trailing commas ignored.
std::optional<std::uint64_t> extract_retry_after(std::string_view message);

std::expected<Caller, McpHttpAnswer> authenticate_bearer(std::optional<std::string_view> authorization,
                                                         const std::filesystem::path& home);
std::expected<Caller, McpHttpAnswer> authenticate_bearer_or_query(std::optional<std::string_view> authorization,
                                                                  std::optional<std::string_view> api_key,
                                                                  const std::filesystem::path& home);

inline constexpr std::string_view TIMEOUT_MESSAGE = "Request timed out (30s limit exceeded)";

class McpHttpService {
public:
    McpHttpService(std::shared_ptr<McpDispatcher> dispatcher, std::chrono::seconds timeout);

    McpDispatcher& dispatcher() { return *dispatcher_; }
    // Idle streams get a heartbeat comment this often, so that proxies keep them open.
    std::chrono::milliseconds heartbeat() const { return heartbeat_; }
    void set_heartbeat(std::chrono::milliseconds every) { heartbeat_ = every; }
    // Open streams end when this is requested (the process's shutdown).
    std::stop_token stop_token() const { return stop_; }
    void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }
    SseEventStore& sse_store() { return sse_; }
    std::chrono::seconds timeout() const { return timeout_; }
    const std::filesystem::path& home() const { return dispatcher_->home(); }

    // A call that passed authentication, the envelope and the HTTP rate class.
    struct Admitted {
        Caller caller;
        std::shared_ptr<const nlohmann::json> id;
        std::shared_ptr<const nlohmann::json> params;
    };
    // POST /mcp/v1/call up to the dispatch. `check_envelope` is false on the stream route,
    // which reads neither `jsonrpc` nor `method`.
    std::expected<Admitted, McpHttpAnswer> admit(std::optional<std::string_view> authorization,
                                                 const nlohmann::json& body, bool check_envelope = true);
    // The dispatch itself; blocking (tools touch SQLite and files), so servers run it off their
    // I/O threads. Static over a shared dispatcher: work abandoned at the time limit may finish
    // after the service is gone.
    static nlohmann::json run(McpDispatcher& dispatcher, const Admitted& call);
    std::shared_ptr<McpDispatcher> shared_dispatcher() const { return dispatcher_; }
    // The answer of a call abandoned at the time limit.
    static nlohmann::json timed_out(const Admitted& call);

    // The stream call's events: progress before the dispatch, the result after it.
    void push_progress(std::string_view conn_id, const Admitted& call);
    void push_result(std::string_view conn_id, const Admitted& call, const nlohmann::json& answer);
    static McpHttpAnswer accepted(std::string_view conn_id);

private:
    std::shared_ptr<McpDispatcher> dispatcher_;
    std::chrono::seconds timeout_;
    std::chrono::milliseconds heartbeat_{30'000};
    std::stop_token stop_;
    SseEventStore sse_;
};

}  // namespace vellomar::mcp
