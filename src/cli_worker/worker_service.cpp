#include "cli_worker/worker_service.hpp"

#include "cli_runtime/worker_protocol.hpp"
#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vellomar::cli_worker {

namespace {

constexpr std::string_view WORKER_SERVICE_TARGET = "vellomar_cli_worker::service";

using cli_runtime::error_envelope;
using cli_runtime::ok_envelope;
using cli_runtime::SessionError;

constexpr std::size_t BODY_LIMIT = 16u << 20;
// Every path answers these methods itself, with the protocol's envelope; HEAD is served by the
// GET rows.
constexpr std::array<std::string_view, 7> METHODS = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"};

net::HttpResponse reply(int status, std::string body, std::string_view content_type = "application/json") {
    return net::HttpResponse(status, {{"Content-Type", std::string(content_type)}}, std::move(body));
}

net::HttpResponse failure(int status, std::string_view kind, std::string_view message) {
    return reply(status, error_envelope(kind, message));
}

std::optional<cli_runtime::AgentKey> key_of(const std::string& agent, const std::string& kind, bool bare,
                                            const std::optional<std::string>& account, const std::optional<std::string>& model) {
    auto k = cli_runtime::parse_cli_kind(kind);
    if (!k) return std::nullopt;
    return cli_runtime::AgentKey::with_account_and_model(agent, *k, bare, account, model);
}

// One invocation on the worker's pool; the gateway decides about retries.
net::HttpResponse run_invoke(cli_runtime::PtyPool& pool, const cli_runtime::InvokeParams& p) {
    auto key = key_of(p.agent_id, p.cli_kind, p.bare_mode, p.account_id, p.model);
    if (!key) return failure(400, "unknown_cli", "unknown CLI kind: " + p.cli_kind);
    key->system_prompt = p.system_prompt.value_or("");
    auto pooled = pool.acquire(*key);
    if (!pooled) return failure(500, "acquire", pooled.error().message());
    auto answer = pooled->session->invoke(p.prompt, std::chrono::milliseconds(p.timeout_ms));
    if (answer) return reply(200, ok_envelope(nlohmann::json{{"text", *answer}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    const auto kind = answer.error().kind;
    if (kind == SessionError::Kind::MalformedFrame || kind == SessionError::Kind::CliError ||
        kind == SessionError::Kind::ChildExited || kind == SessionError::Kind::Dialog || kind == SessionError::Kind::FirstRun ||
        kind == SessionError::Kind::Transcript)
        pooled->invalidate();
    const bool timed_out = kind == SessionError::Kind::InvokeTimeout || kind == SessionError::Kind::BootTimeout;
    return failure(500, timed_out ? "timeout" : "session", answer.error().message());
}

}  // namespace

WorkerService::WorkerService(std::filesystem::path home, std::string token, cli_runtime::SpawnerSettings settings)
    : token_(std::move(token)) {
    auto shared_home = std::make_shared<const std::filesystem::path>(std::move(home));
    pool_ = cli_runtime::PtyPool::create(
        [shared_home, settings = std::move(settings)](const cli_runtime::AgentKey& key) {
            return cli_runtime::spawn_session_for_key(*shared_home, key, settings);
        },
        cli_runtime::PoolConfig{});
}

WorkerService::~WorkerService() { shutdown(); }

void WorkerService::shutdown() { pool_->shutdown_all(); }

net::Router WorkerService::router(std::shared_ptr<WorkerService> service) {
    using net::HttpRequest;
    using net::HttpResponse;
    using net::RequestContext;
    auto healthz = [](const HttpRequest&, RequestContext&) -> boost::asio::awaitable<HttpResponse> {
        co_return reply(200, "ok", "text/plain");
    };
    auto not_found = [](const HttpRequest&, RequestContext&) -> boost::asio::awaitable<HttpResponse> {
        co_return failure(404, "not_found", "no such endpoint");
    };
    auto not_post = [](const HttpRequest&, RequestContext&) -> boost::asio::awaitable<HttpResponse> {
        co_return failure(405, "method_not_allowed", "use POST");
    };
    auto rpc = [service = std::move(service)](const HttpRequest& request, RequestContext&) {
        return service->handle_rpc(request);
    };
    const net::RouteOptions options{BODY_LIMIT};
    net::Router router;
    for (const std::string_view method : METHODS) {
        const std::string m(method);
        router.add(m, "/healthz", healthz, options);
        if (method == "POST") router.add(m, "/rpc", rpc, options);
        else router.add(m, "/rpc", not_post, options);
        router.add(m, "/", not_found, options);
        router.add(m, "/{*rest}", not_found, options);
    }
    return router;
}

boost::asio::awaitable<net::HttpResponse> WorkerService::handle_rpc(const net::HttpRequest& request) {
    const std::string expected = "Bearer " + token_;
    const std::string_view authorization = request.header("authorization").value_or("");
    if (!core::constant_time_equal(authorization, expected)) {
        log::emit(log::Level::Warn, WORKER_SERVICE_TARGET, "rejected /rpc call without a valid bearer token");
        co_return failure(401, "unauthorized", "missing or invalid bearer token");
    }
    co_return co_await rpc(request.body);
}

boost::asio::awaitable<net::HttpResponse> WorkerService::rpc(std::string body) {
    auto request = cli_runtime::WorkerRequest::parse(body);
    if (!request) co_return failure(400, "bad_request", request.error());
    using Method = cli_runtime::WorkerRequest::Method;
    switch (request->method) {
    case Method::Health: co_return reply(200, ok_envelope(R"({"status":"ok"})"));
    case Method::Stats:
        co_return reply(200, ok_envelope(nlohmann::json{{"sessions", pool_->session_count()}}.dump()));
    case Method::Invoke: {
        auto work = [pool = pool_, params = std::move(request->invoke)] { return run_invoke(*pool, params); };
        co_return co_await core::on_blocking_pool(std::move(work));
    }
    case Method::ShutdownSession: {
        const auto& p = request->shutdown;
        auto key = key_of(p.agent_id, p.cli_kind, p.bare_mode, p.account_id, p.model);
        if (!key) co_return failure(400, "unknown_cli", "unknown CLI kind: " + p.cli_kind);
        auto work = [pool = pool_, key = std::move(*key)] { return pool->shutdown_session(key); };
        const bool done = co_await core::on_blocking_pool(std::move(work));
        co_return reply(200, ok_envelope(done ? R"({"shutdown":true})" : R"({"shutdown":false})"));
    }
    }
    co_return failure(400, "bad_request", "unknown method");
}

}  // namespace vellomar::cli_worker
