// `vellomar mcp-server`: MCP over standard input and output, one JSON-RPC message per line and
// one answer line per message, served one at a time as the principal authenticated at start.
// Standard output carries nothing but answers. Input is read while a call of a tool that may wait
// runs (ToolWait), so that the client's `notifications/cancelled` and the input's end reach it: a
// cancelled call is cut short and never answered; the input's end, SIGINT and SIGTERM end the
// running program with its container before the server ends. Every other message is read,
// handled and answered on one thread.
#pragma once

#include "core/error.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::mcp {

class McpDispatcher;
class McpRedactionLayer;

class StdioServer {
public:
    // Authenticates from the environment and resolves the namespace; the errors are the fatal
    // start-up failures ("MCP authentication failed: {}", ...).
    static core::Result<std::unique_ptr<StdioServer>> start(const std::filesystem::path& home, std::string version);
    StdioServer(std::unique_ptr<McpDispatcher> dispatcher, Principal principal, NamespaceContext ns,
                std::unique_ptr<McpRedactionLayer> redaction, std::string version);
    ~StdioServer();

    // The answer line to one input line (without its line feed), or none (blank lines,
    // notifications/initialized and notifications/cancelled, and a call cancelled before or while
    // it ran). API keys in it are already masked. One call at a time: each request is read into
    // the value the last one left.
    std::optional<std::string> handle_line(std::string_view line);

    // The client's cancellation of the request with this id (its JSON text): the call is cut
    // short if it runs, skipped if it is still to come, and not answered. Any thread.
    void cancel(std::string_view id_text);
    // The running call and every later one are cut short: the input ended, or a signal came.
    // Any thread.
    void end_calls();
    // Whether a call is running now.
    bool busy() const;

    // From now on every tools/call is refused with a text naming `redaction_error`: redaction
    // is switched on but its manager could not start.
    void refuse_tool_calls(std::string redaction_error);

    // Reads `in` until it ends or fails to read, writing each answer to `out`.
    core::Result<void> serve(std::FILE* in, std::FILE* out);

    McpDispatcher& dispatcher() { return *dispatcher_; }

    // The running call and the cancellations, shared by the threads.
    struct Calls;

private:
    // handle_line, calling `read_on` (when given) before a call of a tool that may wait.
    std::optional<std::string> handle_line(std::string_view line, const std::function<void()>* read_on);

    std::unique_ptr<McpDispatcher> dispatcher_;
    Principal principal_;
    NamespaceContext ns_;
    std::unique_ptr<McpRedactionLayer> redaction_;
    std::string version_;
    std::optional<std::string> refusal_;
    // The last request read, kept so that the next one reuses its members and texts.
    std::unique_ptr<nlohmann::json> request_;
    std::unique_ptr<Calls> calls_;
};

// The whole command: start, serve standard input and output.
core::Result<void> run_mcp_server(const std::filesystem::path& home, std::string version);

}  // namespace vellomar::mcp
