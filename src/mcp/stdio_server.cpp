#include "mcp/stdio_server.hpp"

#include "container/one_shot.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_id.hpp"
#include "core/config_file.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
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

#include <unistd.h>

namespace vellomar::mcp {

namespace {

constexpr std::string_view STDIO_SERVER_TARGET = "vellomar_mcp::stdio_server";

using nlohmann::json;
namespace rpc = net;

core::Error gateway(std::string text) { return core::Error::gateway(std::move(text)); }

// The one namespace every keyless local server used before each agent had its own.
constexpr std::string_view EARLIER_LOCAL_NS = "internal/default";

bool is_main_agent(const std::filesystem::path& home, const std::string& agent) {
    if (!core::is_valid_agent_id(agent)) return false;
    auto text = core::read_bytes(home / "agents" / agent / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return false;
    auto config = core::AgentConfig::parse(*text);
    return config && config->agent.role == core::AgentRole::Main;
}

// The answer as it is when it names no key, which is nearly always.
std::string masked(std::string answer) {
    if (answer.find("vlm_") == std::string::npos) return answer;
    return mask_api_keys(answer);
}

}  // namespace

StdioServer::StdioServer(std::unique_ptr<McpDispatcher> dispatcher, Principal principal, NamespaceContext ns,
                         std::unique_ptr<McpRedactionLayer> redaction, std::string version)
    : dispatcher_(std::move(dispatcher)),
      principal_(std::move(principal)),
      ns_(std::move(ns)),
      redaction_(std::move(redaction)),
      version_(std::move(version)),
      request_(std::make_unique<json>()) {}

StdioServer::~StdioServer() = default;

core::Result<std::unique_ptr<StdioServer>> StdioServer::start(const std::filesystem::path& home, std::string version) {
    log::info(STDIO_SERVER_TARGET, "Starting Vellomar MCP server");
    auto agent = get_default_agent(home);
    // Every agent's `claude` starts its own server with only its agent id set: without a key, the
    // agent id is the client id, so each agent's memories stay its own.
    const bool keyless = !core::env::text("VELLOMAR_MCP_API_KEY");
    auto principal = authenticate_from_env(home, core::is_valid_agent_id(agent) ? agent : std::string("default"));
    if (!principal) return core::fail(gateway(fmt::format("MCP authentication failed: {}", principal.error().to_string())));
    auto ns = resolve(*principal);
    if (!ns) return core::fail(gateway(fmt::format("MCP namespace resolution failed: {}", ns.error().to_string())));
    if (keyless && ns->ns != EARLIER_LOCAL_NS && is_main_agent(home, agent)) ns->earlier = std::string(EARLIER_LOCAL_NS);
    log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP server authenticated",
              {{"client_id", principal->client_id},
               {"caller_agent", agent},
               {"namespace", ns->ns},
               {"is_external", principal->is_external ? "true" : "false"}});

    auto dispatcher = std::make_unique<McpDispatcher>(home, agent);
    std::unique_ptr<McpRedactionLayer> layer;
    std::optional<std::string> redaction_failure;
    if (auto made = McpRedactionLayer::try_init(home, core::read_config_file(home), agent); !made) {
        log::emit(log::Level::Error, STDIO_SERVER_TARGET,
                  "MCP redaction layer failed to init \u2014 continuing WITHOUT redaction", {{"error", made.error()}});
        redaction_failure = std::move(made.error());
    } else if (*made) {
        log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP redaction layer enabled", {{"agent", agent}});
        layer = std::move(*made);
    }
    auto server = std::make_unique<StdioServer>(std::move(dispatcher), std::move(*principal), std::move(*ns),
                                                std::move(layer), std::move(version));
    // Whoever switched redaction on relies on it: the server keeps answering the protocol, but
    // no tool runs whose result would reach the model unredacted.
    if (redaction_failure) server->refuse_tool_calls(std::move(*redaction_failure));
    return server;
}

void StdioServer::refuse_tool_calls(std::string redaction_error) {
    refusal_ = fmt::format("Tool calls are refused: redaction is enabled in config.toml but could not start ({}). Fix "
                           "the [redaction] settings or switch redaction off, then restart the MCP server.",
                           redaction_error);
}

std::optional<std::string> StdioServer::handle_line(std::string_view line) {
    // Bytes that are not UTF-8 cannot be JSON: such a line is answered like any other that does
    // not parse, so one stray byte of relayed text never costs the agent its tool session.
    const bool utf8 = core::is_valid_utf8(line);
    if (utf8) line = core::utf8::trim(line);
    if (line.empty()) return std::nullopt;
    rpc::Fault fault;
    if (!utf8) fault.message = "stream did not contain valid UTF-8";
    // A large request is not kept for the next: its texts' room would stay taken.
    constexpr std::size_t KEPT_REQUEST_BYTES = 64 * 1024;
    struct Release {
        std::unique_ptr<json>& request;
        bool large;
        ~Release() {
            if (large) *request = nullptr;
        }
    } release{request_, line.size() > KEPT_REQUEST_BYTES};
    const json* request = utf8 && rpc::parse_into(line, *request_, fault) ? request_.get() : nullptr;
    if (!request) {
        // The fault and the size only: a line that does not parse may carry anything (a secret
        // the masks do not know, megabytes of relayed text), and none of it belongs in the log.
        // A repeated key is named in the answer to the client, never in the log.
        const std::string_view what = fault.code == rpc::PARSE_ERROR ? "invalid JSON" : "invalid request";
        const auto reason = core::utf8::trim(std::string_view(fault.message).substr(0, fault.message.find('`')));
        log::emit(log::Level::Warn, STDIO_SERVER_TARGET, fmt::format("MCP server: {}: {}", what, reason),
                  {{"length", std::to_string(line.size())}});
        return mask_api_keys(rpc::dump(rpc::refusal(fault)));
    }
    auto req = rpc::view(*request);
    auto id_text = [&] { return req.id ? rpc::dump(*req.id) : std::string("null"); };
    if (req.method == "initialize") return initialize_response(id_text(), version_);
    if (req.method == "tools/list") return tools_list_response(id_text(), principal_.is_external);
    if (req.method == "ping") return rpc::dump(rpc::response(req.id, json::object()));
    if (req.method == "notifications/initialized") return std::nullopt;
    if (req.method != "tools/call")
        return mask_api_keys(rpc::dump(rpc::error(req.id, rpc::METHOD_NOT_FOUND, fmt::format("Method not found: {}", req.method))));
    if (refusal_) return mask_api_keys(rpc::dump(rpc::error(req.id, rpc::INTERNAL_ERROR, *refusal_)));

    // The request's own params, unless the redaction layer may rewrite the arguments first.
    const json* params = req.params;
    std::optional<json> rewritten;
    const auto call = identify_tool_call(params);
    if (redaction_ && params && params->is_object())
        if (auto found = params->find("arguments"); found != params->end() && args_contain_tokens(*found)) {
            params = &rewritten.emplace(*params);
            auto args = rewritten->find("arguments");
            auto decision = redaction_->decide_tool_args(call.name, *args);
            if (decision.kind == EgressDecision::Kind::Deny)
                return mask_api_keys(
                    rpc::dump(egress_deny_response(req.id, call.name, decision.reason, decision.tokens_seen)));
        }
    // Redaction rewrites the result's strings in the tree; without it the answer is written
    // straight from the tool's result.
    if (!redaction_) return masked(dispatcher_->dispatch_tool_call_text(principal_, ns_, req.id, params, call));
    json answer = dispatcher_->dispatch_tool_call(principal_, ns_, req.id, params, call);
    if (auto result = answer.find("result"); result != answer.end()) redaction_->redact_tool_result(call.name, *result);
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
        auto answer = handle_line(line);
        if (!answer) continue;
        answer->push_back('\n');
        // Straight to the descriptor: one write per answer, and a client that has gone shows at
        // this answer rather than at a later flush.
        if (std::fflush(out) != 0)
            return core::fail(gateway(fmt::format("Failed to flush stdout: {}", std::strerror(errno))));
        std::string_view rest = *answer;
        while (!rest.empty()) {
            ssize_t n = ::write(::fileno(out), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return core::fail(gateway(fmt::format("Failed to write to stdout: {}",
                                                      n == 0 ? "failed to write whole buffer" : std::strerror(errno))));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

core::Result<void> run_mcp_server(const std::filesystem::path& home, std::string version) {
    // A client that closes its end must surface as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    auto server = StdioServer::start(home, std::move(version));
    if (!server) return core::fail(server.error());
    auto served = (*server)->serve(stdin, stdout);
    // The program tool removes its containers after its answers: the process ends once they are gone.
    container::wait_for_removals();
    return served;
}

}  // namespace vellomar::mcp
