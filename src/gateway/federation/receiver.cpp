/*
 * Receives trust rows from other installations and merges them into the local store. The route
 * handler fetches the store, checks the bearer token and content type and parses the body;
 * handle_federation_push then checks token, schema version and batch size before importing on the
 * blocking pool. The checks run in that order, and the first that fails decides the status.
 */
#include "gateway/federation/federation.hpp"

#include "core/async.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::federation {

namespace {

constexpr std::string_view RECEIVER_TARGET = "vellomar_gateway::wiki_trust_federation";

// The name comes from the sender, so it is logged as a quoted JSON string: a line break in it
// appears as an escape and cannot start a new log line. Bytes that are not UTF-8 are replaced,
// since dump would otherwise throw.
std::string debug_from(const std::optional<std::string>& from) {
    return from ? fmt::format("Some({})", nlohmann::json(*from).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) : std::string("None");
}

net::HttpResponse unauthorized() { return net::HttpResponse::json(401, R"({"error":"invalid or missing bearer token"})"); }

// "Bearer <secret>" exactly: printable ASCII or tabs only, the scheme word as written, one blank,
// and the rest compared whole, without trimming.
bool bearer_matches(const net::Headers& headers, const std::optional<std::string>& secret) {
    // With no secret configured, every push is refused rather than let in.
    if (!secret) return false;
    auto value = net::find_header(headers, "authorization");
    if (!value) return false;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    constexpr std::string_view scheme = "Bearer ";
    if (!value->starts_with(scheme)) return false;
    return constant_time_eq(value->substr(scheme.size()), *secret);
}

}  // namespace

// Checks the token itself, so a caller other than the route gets the same refusal. state and
// headers are references and must outlive the awaitable.
boost::asio::awaitable<net::HttpResponse> handle_federation_push(const FederationServerState& state, const net::Headers& headers,
                                                                 FederationPushBody body) {
    if (!bearer_matches(headers, state.shared_secret)) co_return unauthorized();
    const auto from = debug_from(body.from);
    // Only a newer version is refused: 2 gets 426, while 0 and 1 go on. The number 1 is also
    // written out in the log field and the answer below, so both must change together with
    // FEDERATION_SCHEMA_VERSION.
    if (body.schema_version > FEDERATION_SCHEMA_VERSION) {
        log::emit(log::Level::Warn, RECEIVER_TARGET, "federation: rejecting payload with newer schema version",
                  {{"from", from}, {"sender_version", std::to_string(body.schema_version)}, {"our_version", "1"}});
        co_return net::HttpResponse::json(
            426, R"({"error":"Upgrade Required: payload schema_version exceeds receiver capability","max_supported_version":1})");
    }
    // Taken before the updates are moved into the import, since body.updates cannot be relied on
    // afterwards. A batch of 5000 passes and 5001 gets 413.
    const auto received = body.updates.size();
    if (received > MAX_FEDERATION_BATCH) {
        log::emit(log::Level::Warn, RECEIVER_TARGET, "federation: rejecting oversized batch",
                  {{"count", std::to_string(received)}, {"limit", std::to_string(MAX_FEDERATION_BATCH)}, {"from", from}});
        co_return net::HttpResponse::json(413, nlohmann::json{{"error", fmt::format("batch too large: max {} updates", MAX_FEDERATION_BATCH)}}.dump());
    }
    // The lambda owns the rows and a share of the store, so both stay alive while the import runs
    // on the pool.
    auto import = [store = state.store, updates = std::move(body.updates)] { return store->import_federated(updates); };
    auto applied = co_await core::on_blocking_pool(std::move(import));
    if (!applied) {
        const auto error = applied.error().to_string();
        log::emit(log::Level::Warn, RECEIVER_TARGET, "federation import failed", {{"error", error}, {"from", from}});
        co_return net::HttpResponse::json(500, nlohmann::json{{"error", fmt::format("import failed: {}", error)}}.dump());
    }
    log::emit(log::Level::Info, RECEIVER_TARGET, "wiki trust federation merged",
              {{"received", std::to_string(received)}, {"applied", std::to_string(*applied)}, {"from", from}});
    // Fewer applied than received is still a 200. The sending side reads "applied" from this
    // answer and compares it with the rows it sent, so the key name is part of the protocol.
    co_return net::HttpResponse::json(200, fmt::format(R"({{"applied":{},"received":{}}})", *applied, received));
}

net::Router federation_routes(std::function<std::shared_ptr<WikiTrustStore>()> store, std::optional<std::string> shared_secret) {
    auto handler = [store = std::move(store), secret = std::move(shared_secret)](const net::HttpRequest& req,
                                                                                 net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        // The store is asked for on each request, so the route starts working once one exists. The
        // 503 comes before the token check and is given with or without a valid token.
        FederationServerState state{secret, store()};
        if (!state.store) co_return net::HttpResponse::json(503, R"({"error":"wiki trust store is not ready"})");
        // A caller without the secret learns nothing from the body's reading, not even its schema.
        if (!bearer_matches(req.headers, state.shared_secret)) co_return unauthorized();
        auto ct = req.header("content-type");
        if (!ct || !net::is_json_content_type(*ct))
            co_return net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
        auto body = parse_push_body(req.body);
        if (!body) co_return net::HttpResponse::text(body.error().status, body.error().message);
        co_return co_await handle_federation_push(state, req.headers, std::move(*body));
    };
    net::Router router;
    // The body limit equals the pusher's default max_body_bytes, so a body split to that size
    // fits; lowering one without the other would have full bodies refused.
    router.post(std::string(FEDERATION_PATH), std::move(handler), net::RouteOptions{MAX_FEDERATION_BODY});
    return router;
}

}  // namespace vellomar::gateway::federation
