#include "mcp/stdio_server.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/redact.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vellomar::mcp {

namespace {

constexpr std::string_view STDIO_SERVER_TARGET = "vellomar_mcp::stdio_server";

using nlohmann::json;
namespace rpc = net::jsonrpc;

core::Error gateway(std::string text) { return core::Error::gateway(std::move(text)); }

}  // namespace

StdioServer::StdioServer(std::unique_ptr<McpDispatcher> dispatcher, Principal principal, NamespaceContext ns,
                         std::unique_ptr<McpRedactionLayer> redaction, std::string version)
    : dispatcher_(std::move(dispatcher)),
      principal_(std::move(principal)),
      ns_(std::move(ns)),
      redaction_(std::move(redaction)),
      version_(std::move(version)) {}

StdioServer::~StdioServer() = default;

core::Result<std::unique_ptr<StdioServer>> StdioServer::start(const std::filesystem::path& home, std::string version) {
    log::info(STDIO_SERVER_TARGET, "Starting Vellomar MCP server");
    auto agent = get_default_agent(home);
    auto principal = authenticate_from_env(home);
    if (!principal) return core::fail(gateway(fmt::format("MCP authentication failed: {}", principal.error().to_string())));
    auto ns = resolve(*principal);
    if (!ns) return core::fail(gateway(fmt::format("MCP namespace resolution failed: {}", ns.error().to_string())));
    log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP server authenticated",
              {{"client_id", principal->client_id},
               {"caller_agent", agent},
               {"namespace", ns->ns},
               {"is_external", principal->is_external ? "true" : "false"}});

    auto dispatcher = std::make_unique<McpDispatcher>(home, agent);
    std::unique_ptr<McpRedactionLayer> layer;
    if (auto made = McpRedactionLayer::try_init(home, agent); !made) {
        log::emit(log::Level::Error, STDIO_SERVER_TARGET,
                  "MCP redaction layer failed to init \u2014 continuing WITHOUT redaction", {{"error", made.error()}});
    } else if (*made) {
        log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP redaction layer enabled", {{"agent", agent}});
        layer = std::move(*made);
    }
    return std::make_unique<StdioServer>(std::move(dispatcher), std::move(*principal), std::move(*ns), std::move(layer),
                                         std::move(version));
}

std::optional<std::string> StdioServer::handle_line(std::string_view line) {
    line = core::utf8::trim(line);
    if (line.empty()) return std::nullopt;
    std::string parse_error;
    auto request = rpc::parse(line, &parse_error);
    if (!request) {
        log::emit(log::Level::Warn, STDIO_SERVER_TARGET, fmt::format("MCP server: invalid JSON: {}", parse_error),
                  {{"line", mask_api_keys(line)}});
        return rpc::dump(rpc::error(nullptr, rpc::PARSE_ERROR, "Parse error"));
    }
    auto req = rpc::view(*request);
    const std::string id_text = req.id ? rpc::dump(*req.id) : "null";
    json answer;
    if (req.method == "initialize") return initialize_response(id_text, version_);
    if (req.method == "tools/list") return tools_list_response(id_text, principal_.is_external);
    if (req.method == "notifications/initialized") return std::nullopt;
    if (req.method != "tools/call") {
        answer = rpc::error(req.id, rpc::METHOD_NOT_FOUND, fmt::format("Method not found: {}", req.method));
    } else {
        json params = req.params ? *req.params : json(nullptr);
        std::string tool = params.is_object() && params.contains("name") && params["name"].is_string()
                               ? params["name"].get<std::string>()
                               : std::string();
        std::optional<json> denied;
        if (redaction_ && params.is_object())
            if (auto args = params.find("arguments"); args != params.end() && args_contain_tokens(*args)) {
                auto decision = redaction_->decide_tool_args(tool, *args);
                if (decision.kind == EgressDecision::Kind::Deny)
                    denied = egress_deny_response(req.id, tool, decision.reason, decision.tokens_seen);
            }
        if (denied) {
            answer = std::move(*denied);
        } else {
            answer = dispatcher_->dispatch_tool_call(principal_, ns_, req.id, &params);
            if (redaction_)
                if (auto result = answer.find("result"); result != answer.end()) redaction_->redact_tool_result(tool, *result);
        }
    }
    return mask_api_keys(rpc::dump(answer));
}

core::Result<void> StdioServer::serve(std::FILE* in, std::FILE* out) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    struct Free {
        char*& p;
        ~Free() { std::free(p); }
    } free_buffer{buffer};
    for (;;) {
        errno = 0;
        ssize_t n = ::getline(&buffer, &capacity, in);
        if (n < 0) {
            if (std::ferror(in)) return core::fail(gateway(fmt::format("Failed to read from stdin: {}", std::strerror(errno))));
            log::info(STDIO_SERVER_TARGET, "MCP server: stdin closed, shutting down");
            return {};
        }
        std::string_view line(buffer, static_cast<std::size_t>(n));
        if (!core::is_valid_utf8(line))
            return core::fail(gateway("Failed to read from stdin: stream did not contain valid UTF-8"));
        auto answer = handle_line(line);
        if (!answer) continue;
        answer->push_back('\n');
        if (std::fwrite(answer->data(), 1, answer->size(), out) != answer->size())
            return core::fail(gateway(fmt::format("Failed to write to stdout: {}", std::strerror(errno))));
        if (std::fflush(out) != 0)
            return core::fail(gateway(fmt::format("Failed to flush stdout: {}", std::strerror(errno))));
    }
}

core::Result<void> run_mcp_server(const std::filesystem::path& home, std::string version) {
    // A client that closes its end must surface as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    auto server = StdioServer::start(home, std::move(version));
    if (!server) return core::fail(server.error());
    return (*server)->serve(stdin, stdout);
}

}  // namespace vellomar::mcp
