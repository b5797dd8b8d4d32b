// The server end of a sandboxed program's tool-call socket. One per run, bound before the program
// starts and closed when it ends: each connection carries one JSON request line, which must hold
// the run's token, and the named tool runs through the MCP dispatch on behalf of the caller of
// `execute_program`; the answer is `{"result": ...}` or `{"error": {"message": ...}}`, then the
// server closes the connection.
#pragma once

#include "core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::mcp::ptc {

// One tool call from the program: the tool's result object, or the text of a refusal.
using PtcToolCall =
    std::function<std::expected<nlohmann::json, std::string>(std::string_view tool, const nlohmann::json& arguments)>;

class PtcRpcServer {
public:
    static constexpr std::uint64_t MAX_CALLS = 50;
    static constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
    static constexpr std::chrono::seconds REQUEST_TIME_LIMIT{10};

    explicit PtcRpcServer(PtcToolCall call);
    // Stops serving and removes the socket file.
    ~PtcRpcServer();
    PtcRpcServer(const PtcRpcServer&) = delete;
    PtcRpcServer& operator=(const PtcRpcServer&) = delete;

    // Binds the socket at `path` and serves it from a thread of its own until stop().
    core::Result<void> listen(std::filesystem::path path);
    // Waits for a call in progress to end; connections after this find no socket.
    void stop();

    const std::filesystem::path& socket_path() const;
    // 32 random hex characters that every request must carry as "token".
    const std::string& token() const;
    // Calls admitted so far (each reached the dispatch).
    std::uint64_t call_count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellomar::mcp::ptc
