/*
 * Sends the gateway's requests to the worker over HTTP and turns what comes back into a value or a
 * ClientError. The RPC calls fill a WorkerRequest and go through send, which serialises it, posts
 * it and leaves the reply to read_response_envelope; they then pick their one field out of the
 * returned `data` text. The readiness probe bypasses that path and looks at the HTTP status alone.
 * The calls are const and work from the base URL, token and HTTP client fixed by create.
 */
#include "cli_runtime/worker_client.hpp"

#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::cli_runtime {

namespace {

using namespace std::chrono_literals;
constexpr auto CONNECT_TIMEOUT = 5s;
constexpr auto INVOKE_GRACE = 5s;
constexpr auto SHUTDOWN_SESSION_TIMEOUT = 15s;

std::chrono::milliseconds ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

ClientError transport(const core::Error& e) { return ClientError{ClientError::Kind::Transport, e.to_string(), 0, {}}; }

}  // namespace

std::expected<WorkerClient, ClientError> WorkerClient::create(std::string base_url, std::string token) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    try {
        // Constructing the client may throw, so it happens inside the try: callers get a Transport
        // error instead of an exception.
        net::HttpClientOptions options;
        // The worker is on loopback, which never goes through a proxy anyway.
        options.proxy = net::HttpProxySettings{};
        auto http = std::make_shared<const net::HttpClient>(std::move(options));
        return WorkerClient(std::move(base_url), std::move(token), std::move(http));
    } catch (const std::exception& e) {
        return std::unexpected(ClientError{ClientError::Kind::Transport, e.what(), 0, {}});
    }
}

boost::asio::awaitable<std::expected<std::string, ClientError>> WorkerClient::send(WorkerRequest request,
                                                                                  Duration timeout) const {
    net::ClientRequest req("POST", base_url_ + "/rpc");
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = request.to_json();
    // The connect limit never exceeds the whole request's: a 2 s timeout gives 2 s to connect, a
    // 185 s one gives 5 s.
    req.connect_timeout = std::min(ms(timeout), std::chrono::milliseconds(CONNECT_TIMEOUT));
    req.timeout = ms(timeout);
    auto resp = co_await http_->request(std::move(req));
    if (!resp) co_return std::unexpected(transport(resp.error()));
    // A non-2xx status goes to the envelope reader too, since the worker's own error may be in
    // that body.
    co_return read_response_envelope(resp->status, resp->body);
}

boost::asio::awaitable<std::expected<std::string, ClientError>> WorkerClient::invoke(InvokeParams params,
                                                                                    Duration timeout) const {
    WorkerRequest request;
    request.method = WorkerRequest::Method::Invoke;
    request.invoke = std::move(params);
    // `timeout` bounds only the HTTP request; the worker is told `params.timeout_ms`, sent as the
    // caller set it. With both at 180 s, HTTP waits 185 s, leaving the worker 5 s to report its
    // own timeout before the connection is given up.
    auto data = co_await send(std::move(request), timeout + INVOKE_GRACE);
    if (!data) co_return std::unexpected(std::move(data.error()));
    const auto j = nlohmann::json::parse(*data, nullptr, false);
    if (!j.is_object() || !j.contains("text") || !j["text"].is_string())
        co_return std::unexpected(ClientError{ClientError::Kind::Malformed, "invoke data missing `text` field", 0, {}});
    co_return j["text"].get<std::string>();
}

boost::asio::awaitable<std::expected<bool, ClientError>> WorkerClient::shutdown_session(ShutdownSessionParams params) const {
    WorkerRequest request;
    request.method = WorkerRequest::Method::ShutdownSession;
    request.shutdown = std::move(params);
    auto data = co_await send(std::move(request), SHUTDOWN_SESSION_TIMEOUT);
    if (!data) co_return std::unexpected(std::move(data.error()));
    const auto j = nlohmann::json::parse(*data, nullptr, false);
    // Unlike invoke, a reply without a boolean `shutdown` is no error here: it reads as false, the
    // same as a worker that answered false.
    co_return j.is_object() && j.contains("shutdown") && j["shutdown"].is_boolean() && j["shutdown"].get<bool>();
}

boost::asio::awaitable<std::expected<void, ClientError>> WorkerClient::healthz(Duration timeout) const {
    net::ClientRequest req("GET", base_url_ + "/healthz");
    req.connect_timeout = std::min(ms(timeout), std::chrono::milliseconds(CONNECT_TIMEOUT));
    req.timeout = ms(timeout);
    auto resp = co_await http_->request(std::move(req));
    if (!resp) co_return std::unexpected(transport(resp.error()));
    if (resp->ok()) co_return std::expected<void, ClientError>{};
    co_return std::unexpected(ClientError{ClientError::Kind::Status, resp->body, static_cast<std::uint16_t>(resp->status), {}});
}

}  // namespace vellomar::cli_runtime
