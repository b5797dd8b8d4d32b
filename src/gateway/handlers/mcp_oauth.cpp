// Signing the installation in to OAuth providers for remote MCP servers: the built-in providers
// with the state of their tokens, starting a flow (the callback route finishes it), a provider's
// status and revoking its token. No answer or log line holds a token or a client secret.
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/mcp_oauth.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace mcp_oauth {

using nlohmann::json;
namespace gs = server;

constexpr std::string_view MCP_OAUTH_METHODS_TARGET = "vellomar_gateway::handlers::mcp_oauth";

// Missing, wrongly typed and empty values all come back as an empty string. Use `has_text` first
// where a missing value must be told from an empty one.
std::string text_param(const json& params, std::string_view key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_text(const json& params, std::string_view key) {
    if (!params.is_object()) return false;
    auto it = params.find(key);
    return it != params.end() && it->is_string();
}

// The port is read on each call, so the address follows the port in use at that moment. Without a
// port holder, 0 is passed on.
std::string redirect_uri(const gs::AppState& app) { return gs::oauth_redirect_uri(app.listening_port ? app.listening_port->load() : 0); }

Reply providers(MethodCall& call) {
    auto& store = filled(call.app.oauth_tokens, "OAuth token store");
    // Read once, so that all providers in one answer are judged against the same instant.
    const auto now = core::now_utc();
    json out = json::array();
    for (const auto& p : gs::builtin_providers(redirect_uri(call.app))) {
        auto token = store.get_token(p.provider_id, now);
        std::string status = "none";
        json expires = nullptr;
        if (token) {
            status = "authenticated";
            if (token->expires_at) {
                expires = *token->expires_at;
                auto at = core::parse_rfc3339(*token->expires_at);
                // The boundary counts as expired: a token that ends at 12:00:00 is expired when
                // `now` is 12:00:00. One without an expiry, or with a time that can't be parsed,
                // stays "authenticated".
                if (at && now >= *at) status = "expired";
            }
        }
        out.push_back(json{{"auth_url", p.auth_url},
                           {"configured", !p.client_id.empty()},
                           {"expires_at", std::move(expires)},
                           {"provider_id", p.provider_id},
                           {"scopes", p.scopes},
                           {"status", status}});
    }
    return Reply::ok(json{{"providers", std::move(out)}});
}

// Prepares one sign-in: settles the provider's config, checks it, then stores the pending flow
// under a fresh `state` and hands back the address to open. The flow is stored before the reply
// leaves, so a callback can't come in ahead of it.
Reply start(MethodCall& call) {
    const auto& params = call.params.json();
    if (!has_text(params, "provider_id")) return Reply::error("provider_id is required");
    const auto provider_id = text_param(params, "provider_id");
    const auto uri = redirect_uri(call.app);
    gs::McpOAuthConfig config;
    bool builtin = false;
    for (auto& p : gs::builtin_providers(uri))
        if (p.provider_id == provider_id) {
            config = std::move(p);
            builtin = true;
        }
    // The caller's addresses and scopes are read for custom providers only. For a built-in
    // provider they are ignored, so its credentials can't be directed to another endpoint by
    // parameters.
    if (!builtin) {
        config.provider_id = provider_id;
        config.auth_url = text_param(params, "auth_url");
        config.token_url = text_param(params, "token_url");
        config.redirect_uri = uri;
        if (auto it = params.find("scopes"); it != params.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_string()) config.scopes.push_back(s.get<std::string>());
    }
    // Client credentials may be given for either kind of provider. Empty values are skipped, so a
    // blank form field doesn't erase a configured one.
    if (auto id = text_param(params, "client_id"); !id.empty()) config.client_id = std::move(id);
    if (auto secret = text_param(params, "client_secret"); !secret.empty()) config.client_secret = std::move(secret);
    // This check must follow the override above, because a built-in provider may have no client id
    // until the caller gives one.
    if (config.client_id.empty()) return Reply::error("client_id is required (provide in params or pre-configure)");
    if (config.auth_url.empty() || config.token_url.empty())
        return Reply::error("auth_url and token_url are required for custom providers");
    // The token endpoint receives the code, the verifier and the client secret: never in the clear
    // over the network, and the browser is not sent to a plain-text page either.
    if (!gs::oauth_endpoint_allowed(config.auth_url) || !gs::oauth_endpoint_allowed(config.token_url))
        return Reply::error("auth_url and token_url must be https:// (http:// only on this machine)");
    // Only the challenge goes into the browser's address. The verifier stays in the pending flow,
    // to prove at the token exchange that the same party began the sign-in.
    auto pkce = gs::generate_pkce();
    auto state = core::uuid_v4();
    // Must be built before `config` is moved into the flow below, or it would be made from emptied
    // fields.
    auto url = gs::build_auth_url(config, state, pkce.challenge);
    gs::PendingOAuth flow;
    flow.provider_id = provider_id;
    flow.code_verifier = std::move(pkce.verifier);
    flow.config = std::move(config);
    flow.created = call.app.clock();
    // `state` is copied here as the key and moved into the reply only afterwards; the caller and
    // the stored flow must hold the same value.
    call.app.pending_oauth->insert(state, std::move(flow), call.app.clock());
    log::emit(log::Level::Info, MCP_OAUTH_METHODS_TARGET, "MCP OAuth flow started", {{"provider", provider_id}});
    return Reply::ok(json{{"auth_url", std::move(url)}, {"state", std::move(state)}});
}

// Having no token is a normal answer, not an error. Unlike `providers`, this doesn't compare the
// expiry itself but returns it for the caller to judge.
Reply status(MethodCall& call) {
    const auto& params = call.params.json();
    if (!has_text(params, "provider_id")) return Reply::error("provider_id is required");
    auto token = filled(call.app.oauth_tokens, "OAuth token store").get_token(text_param(params, "provider_id"), core::now_utc());
    if (!token) return Reply::ok(json{{"authenticated", false}});
    return Reply::ok(json{{"authenticated", true},
                          {"expires_at", token->expires_at ? json(*token->expires_at) : json(nullptr)},
                          {"scopes", token->scopes}});
}

Reply revoke(MethodCall& call) {
    const auto& params = call.params.json();
    if (!has_text(params, "provider_id")) return Reply::error("provider_id is required");
    const auto provider_id = text_param(params, "provider_id");
    // A failed removal returns before the log line, so "revoked" is logged only when the store
    // reported success.
    if (auto done = filled(call.app.oauth_tokens, "OAuth token store").remove_token(provider_id); !done) return Reply::error(std::move(done.error()));
    log::emit(log::Level::Info, MCP_OAUTH_METHODS_TARGET, "MCP OAuth token revoked", {{"provider", provider_id}});
    return Reply::ok(json{{"success", true}});
}

// All four rows are for administrators, since the tokens belong to the whole installation and not
// to one user. Revoking is the one that is audited.
constexpr MethodDef ROWS[] = {
    {"mcp.oauth.providers", Gate::admin(), Receives::Nothing, blocking(providers)},
    {"mcp.oauth.revoke", Gate::admin(), Receives::Params, audited(blocking(revoke))},
    {"mcp.oauth.start", Gate::admin(), Receives::Params, blocking(start)},
    {"mcp.oauth.status", Gate::admin(), Receives::Params, blocking(status)},
};

}  // namespace mcp_oauth

std::span<const MethodDef> mcp_oauth_methods() { return rows_of<mcp_oauth::ROWS>(); }

}  // namespace vellomar::gateway::handlers
