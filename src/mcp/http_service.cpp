#include "mcp/http_service.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mcp/decimal.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vellomar::mcp {

namespace {

using nlohmann::json;
namespace rpc = net;

McpHttpAnswer refuse(unsigned status, std::int64_t code, std::string_view message) {
    return {status, rpc::dump(rpc::error(nullptr, code, message)), {}};
}

std::expected<Caller, McpHttpAnswer> authenticate_key(std::string_view key, const std::filesystem::path& home) {
    auto principal = authenticate_with_key(key, home);
    if (!principal)
        return std::unexpected(refuse(401, -32003, fmt::format("Authentication failed: {}", principal.error().to_string())));
    auto ns = resolve(*principal);
    if (!ns)
        return std::unexpected(
            refuse(500, rpc::INTERNAL_ERROR, fmt::format("Namespace resolution failed: {}", ns.error().to_string())));
    return Caller{std::move(*principal), std::move(*ns)};
}

std::optional<std::uint64_t> parse_count(std::string_view word) {
    while (word.ends_with(',')) word.remove_suffix(1);
    return parse_decimal<std::uint64_t>(word);
}

}  // namespace

McpHttpAnswer into_http_response(const json& answer) {
    McpHttpAnswer out{200, rpc::dump(answer), {}};
    auto error = answer.is_object() ? answer.find("error") : answer.end();
    if (error == answer.end()) return out;
    std::optional<std::int64_t> code;
    if (error->is_object())
        if (auto c = error->find("code"); c != error->end() && c->is_number_integer()) code = c->get<std::int64_t>();
    switch (code.value_or(0)) {
        case rpc::PARSE_ERROR:
        case rpc::INVALID_REQUEST:
        case rpc::INVALID_PARAMS: out.status = 400; break;
        case rpc::METHOD_NOT_FOUND: out.status = 404; break;
        case -32003: out.status = 403; break;
        case -32029: {
            out.status = 429;
            auto message = error->value("message", std::string());
            if (auto secs = extract_retry_after(message)) out.headers.emplace_back("Retry-After", std::to_string(*secs));
            break;
        }
        default: out.status = 500;
    }
    return out;
}

std::optional<std::uint64_t> extract_retry_after(std::string_view message) {
    std::string lower(message);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto at = lower.find("retry after");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(message).substr(at + 11);
    for (;;) {
        rest = core::utf8::trim_start(rest);
        if (rest.empty()) return std::nullopt;
        // A word runs up to the next white space (Unicode White_Space, as trim_start sees it).
        std::size_t end = 0;
        while (end < rest.size() && core::utf8::trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
        if (auto n = parse_count(rest.substr(0, end))) return n;
        rest.remove_prefix(end);
    }
}

std::expected<Caller, McpHttpAnswer> authenticate_bearer(std::optional<std::string_view> authorization,
                                                         const std::filesystem::path& home) {
    if (!authorization)
        return std::unexpected(refuse(401, -32003, "Missing Authorization header. Use: Authorization: Bearer <key>"));
    if (!std::ranges::all_of(*authorization, [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
        return std::unexpected(refuse(401, -32003, "Invalid Authorization header encoding"));
    if (authorization->size() <= 7 || !authorization->starts_with("Bearer "))
        return std::unexpected(refuse(401, -32003, "Authorization header must use: Bearer <key>"));
    return authenticate_key(authorization->substr(7), home);
}

std::expected<Caller, McpHttpAnswer> authenticate_bearer_or_query(std::optional<std::string_view> authorization,
                                                                  std::optional<std::string_view> api_key,
                                                                  const std::filesystem::path& home) {
    if (authorization) return authenticate_bearer(authorization, home);
    if (api_key && !api_key->empty()) return authenticate_key(*api_key, home);
    return std::unexpected(refuse(401, -32003, "Missing API key. Provide Authorization: Bearer <key> or ?api_key=<key>"));
}

McpHttpService::McpHttpService(std::shared_ptr<McpDispatcher> dispatcher, std::chrono::seconds timeout)
    : dispatcher_(std::move(dispatcher)), timeout_(timeout) {}

std::expected<McpHttpService::Admitted, McpHttpAnswer> McpHttpService::admit(std::optional<std::string_view> authorization,
                                                                             const json& body, bool check_envelope) {
    auto caller = authenticate_bearer(authorization, home());
    if (!caller) return std::unexpected(std::move(caller.error()));
    auto req = rpc::view(body);
    auto id = std::make_shared<const json>(req.id ? *req.id : json(nullptr));
    if (check_envelope) {
        auto version = body.is_object() ? body.find("jsonrpc") : body.end();
        if (version == body.end() || *version != "2.0")
            return std::unexpected(into_http_response(rpc::error(id.get(), rpc::INVALID_REQUEST, "jsonrpc field must be '2.0'")));
        // Clients probe a connection with `ping`; it costs no rate-limit token.
        if (req.method == "ping") return std::unexpected(McpHttpAnswer{200, rpc::dump(rpc::response(id.get(), json::object())), {}});
        if (req.method != "tools/call")
            return std::unexpected(into_http_response(rpc::error(
                id.get(), rpc::METHOD_NOT_FOUND, fmt::format("Method not found: '{}'. Use 'tools/call'", req.method))));
    }
    if (auto allowed = dispatcher_->rate_limiter().check(caller->principal.client_id, RateClass::Http); !allowed) {
        auto answer = into_http_response(rpc::error(
            id.get(), -32029, fmt::format("HTTP rate limit exceeded, retry after {} seconds", allowed.error())));
        return std::unexpected(std::move(answer));
    }
    auto params = std::make_shared<const json>(req.params ? *req.params : json(nullptr));
    auto call = identify_tool_call(params.get());
    return Admitted{std::move(*caller), std::move(id), std::move(params), std::move(call)};
}

json McpHttpService::run(McpDispatcher& dispatcher, const Admitted& call) {
    return dispatcher.dispatch_tool_call(call.caller.principal, call.caller.ns, call.id.get(), call.params.get(), call.call);
}

json McpHttpService::timed_out(const Admitted& call) {
    return rpc::error(call.id.get(), rpc::INTERNAL_ERROR, TIMEOUT_MESSAGE);
}

void McpHttpService::push_progress(std::string_view conn_id, const Admitted& call) {
    const std::string_view tool = call.call.name.empty() ? std::string_view("unknown") : std::string_view(call.call.name);
    sse_.push_event(conn_id, call.caller.principal.client_id, "tool_progress",
                    rpc::dump({{"conn_id", conn_id}, {"status", "running"}, {"tool", tool}}));
}

void McpHttpService::push_result(std::string_view conn_id, const Admitted& call, const json& answer) {
    sse_.push_event(conn_id, call.caller.principal.client_id, "tool_result", rpc::dump(answer));
}

McpHttpAnswer McpHttpService::accepted(std::string_view conn_id) {
    return {202, rpc::dump({{"accepted", true}, {"conn_id", conn_id}}), {}};
}

}  // namespace vellomar::mcp
