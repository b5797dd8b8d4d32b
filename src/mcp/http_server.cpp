#include "mcp/http_server.hpp"

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/http_service.hpp"
#include "net/jsonrpc.hpp"
#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stop_token>

namespace vellomar::mcp {

namespace {

constexpr std::string_view HTTP_SERVER_TARGET = "vellomar_mcp::http_server";

namespace asio = boost::asio;
using nlohmann::json;
using net::HttpRequest;
using net::HttpResponse;
using net::RequestContext;

HttpResponse to_response(McpHttpAnswer answer) {
    auto r = HttpResponse::json(static_cast<int>(answer.status), std::move(answer.body));
    for (auto& h : answer.headers) r.headers.push_back(std::move(h));
    return r;
}

void set_header(HttpResponse& r, std::string_view name, std::string value) {
    std::erase_if(r.headers, [&](const auto& h) {
        return h.first.size() == name.size() &&
               std::equal(name.begin(), name.end(), h.first.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
    r.headers.emplace_back(std::string(name), std::move(value));
}

const std::string& server_capabilities() {
    static const std::string text = build_capabilities_header_from(SERVER_CAPABILITIES);
    return text;
}

// The 422 answer to needs the server cannot meet, or none.
std::optional<HttpResponse> capability_refusal(const HttpRequest& req) {
    auto missing = validate_client_capabilities(req.header(CAPABILITIES_HEADER));
    if (missing.empty()) return std::nullopt;
    auto r = HttpResponse::json(422, capability_mismatch_body(missing));
    auto header = build_missing_capabilities_header(missing);
    bool valid = std::ranges::none_of(header, [](char c) { return (c < 32 && c != '\t') || c == 127; });
    if (valid) r.headers.emplace_back(std::string(MISSING_CAPABILITIES_HEADER), std::move(header));
    return r;
}

void inject_capability_headers(HttpResponse& r) {
    set_header(r, VERSION_HEADER, std::string(PROTOCOL_VERSION));
    set_header(r, CAPABILITIES_HEADER, server_capabilities());
}

// Both capability layers around a handler; the request line is logged without its query
// string, which may hold an API key.
net::Handler layered(net::Handler inner) {
    return [inner = std::move(inner)](const HttpRequest& req, RequestContext& ctx) -> asio::awaitable<HttpResponse> {
        log::debug(HTTP_SERVER_TARGET, "MCP HTTP request {} {}", req.method, req.path);
        if (auto refused = capability_refusal(req)) {
            inject_capability_headers(*refused);
            co_return std::move(*refused);
        }
        HttpResponse r = co_await inner(req, ctx);
        inject_capability_headers(r);
        co_return r;
    };
}

// The framework-level reading of a JSON body: content type, then syntax; before authentication.
std::expected<json, HttpResponse> json_body(const HttpRequest& req) {
    if (!net::is_json_content_type(req.header("content-type").value_or("")))
        return std::unexpected(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
    net::Fault fault;
    auto body = net::parse(req.body, fault);
    if (body) return std::move(*body);
    if (fault.code == net::PARSE_ERROR)
        return std::unexpected(HttpResponse::text(400, fmt::format("Failed to parse the request body as JSON: {}", fault.message)));
    return std::unexpected(to_response(into_http_response(net::refusal(fault))));
}

// Each named query parameter at most once, as the typed query reader requires.
std::optional<HttpResponse> duplicate_query(const HttpRequest& req, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        int seen = 0;
        std::string_view q = req.query;
        while (!q.empty()) {
            auto amp = q.find('&');
            auto pair = q.substr(0, amp);
            if (pair.substr(0, pair.find('=')) == name) ++seen;
            if (amp == std::string_view::npos) break;
            q.remove_prefix(amp + 1);
        }
        if (seen > 1)
            return HttpResponse::text(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
    }
    return std::nullopt;
}

// The dispatch on the blocking pool, abandoned at the service's time limit (its work then runs
// to its end unobserved).
asio::awaitable<json> dispatch_with_timeout(McpHttpService& service, McpHttpService::Admitted call) {
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, json)>;
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel>(executor, 1);
    auto work = [dispatcher = service.shared_dispatcher(), done, call]() mutable {
        json answer = McpHttpService::run(*dispatcher, call);
        done->try_send(boost::system::error_code{}, std::move(answer));
    };
    core::post_blocking(std::move(work));
    asio::steady_timer timer(executor, service.timeout());
    auto received = done->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(received) || std::move(expired);
    auto first = co_await std::move(either);
    if (first.index() == 0) co_return std::get<1>(std::get<0>(std::move(first)));
    co_return McpHttpService::timed_out(call);
}

asio::awaitable<HttpResponse> call_handler(McpHttpService& service, const HttpRequest& req) {
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto admitted = service.admit(req.header("authorization"), *body);
    if (!admitted) co_return to_response(std::move(admitted.error()));
    auto answer = co_await dispatch_with_timeout(service, std::move(*admitted));
    co_return to_response(into_http_response(answer));
}

asio::awaitable<HttpResponse> stream_call_handler(McpHttpService& service, const HttpRequest& req) {
    if (auto dup = duplicate_query(req, {"conn_id"})) co_return std::move(*dup);
    auto conn_id = req.query_param("conn_id");
    if (!conn_id) co_return HttpResponse::text(400, "Failed to deserialize query string: missing field `conn_id`");
    if (!is_valid_conn_id(*conn_id)) co_return HttpResponse::text(400, "conn_id must not contain NUL, CR or LF");
    auto body = json_body(req);
    if (!body) co_return std::move(body.error());
    auto admitted = service.admit(req.header("authorization"), *body, false);
    if (!admitted) co_return to_response(std::move(admitted.error()));
    service.push_progress(*conn_id, *admitted);
    auto call = *admitted;
    auto answer = co_await dispatch_with_timeout(service, std::move(*admitted));
    service.push_result(*conn_id, call, answer);
    co_return to_response(McpHttpService::accepted(*conn_id));
}

asio::awaitable<void> stream_handler(McpHttpService& service, const HttpRequest& req, net::SseWriter& writer) {
    log::debug(HTTP_SERVER_TARGET, "MCP HTTP request {} {}", req.method, req.path);
    auto respond = [&](HttpResponse r) -> asio::awaitable<void> {
        inject_capability_headers(r);
        co_await writer.respond(std::move(r));
    };
    if (auto refused = capability_refusal(req)) co_return co_await respond(std::move(*refused));
    if (auto dup = duplicate_query(req, {"conn_id", "api_key"})) co_return co_await respond(std::move(*dup));
    auto requested = req.query_param("conn_id");
    if (requested && !is_valid_conn_id(*requested))
        co_return co_await respond(HttpResponse::text(400, "conn_id must not contain NUL, CR or LF"));
    auto api_key = req.query_param("api_key");
    auto caller = authenticate_bearer_or_query(req.header("authorization"), api_key, service.home());
    if (!caller) co_return co_await respond(to_response(std::move(caller.error())));

    auto& store = service.sse_store();
    store.sweep();
    auto channel = std::make_shared<StreamChannel>();
    auto conn_id = store.register_connection(requested.value_or(core::uuid_v4()), caller->principal.client_id, channel);
    writer.add_header(std::string(VERSION_HEADER), std::string(PROTOCOL_VERSION));
    writer.add_header(std::string(CAPABILITIES_HEADER), server_capabilities());

    nlohmann::ordered_json connected = {{"client_id", caller->principal.client_id}, {"conn_id", conn_id}, {"type", "connected"}};
    // Producers on other threads wake the stream; so does the end of the process.
    channel->set_notify(writer.waker());
    std::stop_callback on_stop(service.stop_token(), writer.waker());
    bool open = co_await writer.send("connected", net::dump(json(connected)));
    auto last_write = std::chrono::steady_clock::now();
    while (open) {
        while (open)
            if (auto text = channel->receive(std::chrono::milliseconds(0))) {
                open = co_await writer.send({}, *text, conn_id);
                last_write = std::chrono::steady_clock::now();
            } else {
                break;
            }
        if (!open || channel->closed() || service.stop_token().stop_requested()) break;
        auto quiet = std::chrono::steady_clock::now() - last_write;
        if (quiet >= service.heartbeat()) {
            open = co_await writer.comment("heartbeat");
            last_write = std::chrono::steady_clock::now();
            continue;
        }
        open = co_await writer.wait(std::chrono::ceil<std::chrono::milliseconds>(service.heartbeat() - quiet));
    }
    channel->set_notify(nullptr);
    channel->close();
    store.remove(conn_id, channel);
}

std::optional<std::string> bind_error(const std::string& bind) {
    auto colon = bind.rfind(':');
    if (colon == std::string::npos) return "invalid socket address syntax";
    std::string host = bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return "invalid socket address syntax";
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    auto port = std::string_view(bind).substr(colon + 1);
    bool port_ok = !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stoul(std::string(port)) <= 65535;
    if (ec || !port_ok) return "invalid socket address syntax";
    return std::nullopt;
}

}  // namespace

net::Router build_router(McpHttpService& service, bool enable_sse) {
    net::Router router;
    router.get("/healthz", layered([](const HttpRequest&, RequestContext&) -> asio::awaitable<HttpResponse> {
        co_return HttpResponse::json(200, R"({"status":"ok"})");
    }));
    router.post("/mcp/v1/call",
                layered([&service](const HttpRequest& req, RequestContext&) { return call_handler(service, req); }),
                {MCP_BODY_LIMIT});
    if (enable_sse) {
        router.sse("GET", "/mcp/v1/stream", [&service](const HttpRequest& req, RequestContext&, net::SseWriter& w) {
            return stream_handler(service, req, w);
        });
        router.post("/mcp/v1/stream/call",
                    layered([&service](const HttpRequest& req, RequestContext&) { return stream_call_handler(service, req); }),
                    {MCP_BODY_LIMIT});
    }
    return router;
}

core::Result<void> run_http_server(const std::filesystem::path& home, const HttpServerConfig& config,
                                   core::Runtime& runtime) {
    if (auto bad = bind_error(config.bind))
        return core::fail(core::Error::gateway(fmt::format("Invalid bind address '{}': {}", config.bind, *bad)));
    auto dispatcher = std::make_shared<McpDispatcher>(home, get_default_agent(home));
    dispatcher->context().set_runtime(&runtime);
    if (auto opened = dispatcher->memory(); !opened) return core::fail(opened.error());
    McpHttpService service(std::move(dispatcher), config.timeout);
    runtime.install_signal_handlers();
    service.set_stop_token(runtime.shutdown_source().get_token());

    std::string banner = fmt::format("Vellomar MCP HTTP server starting on http://{}\n", config.bind);
    if (config.enable_sse)
        banner += fmt::format("  SSE stream: GET  http://{0}/mcp/v1/stream\n  Tool call:  POST http://{0}/mcp/v1/call\n"
                              "  Health:     GET  http://{0}/healthz\n",
                              config.bind);
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);

    net::HttpServer server(runtime.io().get_executor(), build_router(service, config.enable_sse));
    log::emit(log::Level::Info, HTTP_SERVER_TARGET, "MCP HTTP server listening", {{"bind", config.bind}});
    auto stop = runtime.shutdown_source().get_token();
    auto serve = [&]() -> asio::awaitable<core::Result<void>> {
        auto bound = co_await server.bind(config.bind);
        // The system's own text after the address, without the error kind's prefix.
        if (!bound)
            co_return core::fail(core::Error::gateway(fmt::format("Failed to bind {}: {}", config.bind, bound.error().detail())));
        co_await server.serve(core::sleep_for(std::chrono::hours(24 * 365 * 100), stop));
        co_return core::Result<void>{};
    };
    return runtime.block_on(serve());
}

}  // namespace vellomar::mcp
