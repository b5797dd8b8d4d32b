#include "cli_worker/worker_service.hpp"

#include "cli_runtime/worker_protocol.hpp"
#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::cli_worker {

namespace {

constexpr std::string_view WORKER_SERVICE_TARGET = "vellomar_cli_worker::service";

using cli_runtime::error_envelope;
using cli_runtime::ok_envelope;
using cli_runtime::SessionError;

HttpReply failure(int status, std::string_view kind, std::string_view message) {
    return HttpReply{status, error_envelope(kind, message)};
}

std::optional<cli_runtime::AgentKey> key_of(const std::string& agent, const std::string& kind, bool bare,
                                            const std::optional<std::string>& account, const std::optional<std::string>& model) {
    auto k = cli_runtime::parse_cli_kind(kind);
    if (!k) return std::nullopt;
    return cli_runtime::AgentKey::with_account_and_model(agent, *k, bare, account, model);
}

// One invocation on the worker's pool; the gateway decides about retries.
HttpReply run_invoke(cli_runtime::PtyPool& pool, const cli_runtime::InvokeParams& p) {
    auto key = key_of(p.agent_id, p.cli_kind, p.bare_mode, p.account_id, p.model);
    if (!key) return failure(400, "unknown_cli", "unknown CLI kind: " + p.cli_kind);
    auto pooled = pool.acquire(*key);
    if (!pooled) return failure(500, "acquire", pooled.error().message());
    auto answer = pooled->session->invoke(p.prompt, std::chrono::milliseconds(p.timeout_ms));
    if (answer) return HttpReply{200, ok_envelope(nlohmann::json{{"text", *answer}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
    const auto kind = answer.error().kind;
    if (kind == SessionError::Kind::MalformedFrame || kind == SessionError::Kind::CliError ||
        kind == SessionError::Kind::ChildExited)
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

boost::asio::awaitable<HttpReply> WorkerService::handle(HttpCall call) {
    const std::string_view path = std::string_view(call.target).substr(0, call.target.find('?'));
    if (path == "/healthz") co_return HttpReply{200, "ok", "text/plain"};
    if (path != "/rpc") co_return failure(404, "not_found", "no such endpoint");
    if (call.method != "POST") co_return failure(405, "method_not_allowed", "use POST");
    const std::string expected = "Bearer " + token_;
    if (!core::constant_time_equal(call.authorization, expected)) {
        log::emit(log::Level::Warn, WORKER_SERVICE_TARGET, "rejected /rpc call without a valid bearer token");
        co_return failure(401, "unauthorized", "missing or invalid bearer token");
    }
    co_return co_await rpc(std::move(call.body));
}

boost::asio::awaitable<HttpReply> WorkerService::rpc(std::string body) {
    auto request = cli_runtime::WorkerRequest::parse(body);
    if (!request) co_return failure(400, "bad_request", request.error());
    using Method = cli_runtime::WorkerRequest::Method;
    switch (request->method) {
    case Method::Health: co_return HttpReply{200, ok_envelope(R"({"status":"ok"})")};
    case Method::Stats:
        co_return HttpReply{200, ok_envelope(nlohmann::json{{"sessions", pool_->session_count()}}.dump())};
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
        co_return HttpReply{200, ok_envelope(done ? R"({"shutdown":true})" : R"({"shutdown":false})")};
    }
    }
    co_return failure(400, "bad_request", "unknown method");
}

}  // namespace vellomar::cli_worker
