/*
 * Runs the OAuth authorization code flow with PKCE for MCP providers, from the address the user
 * opens to the token that comes back. The challenge made at the start goes into that address,
 * while its verifier has to be kept until the code is exchanged, when the provider compares the
 * two. Both requests carry the config's redirect address, which must not change in between.
 * Failures of the exchange come back as text in the result.
 */
#include "gateway/server/mcp_oauth.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "net/jsonrpc.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace vellomar::gateway::server {

namespace {

constexpr std::string_view MCP_OAUTH_TARGET = "vellomar_gateway::server::mcp_oauth";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

// The 32 random bytes encode to 43 URL-safe characters without padding, the shortest verifier PKCE
// permits; fewer bytes would make it too short.
Pkce generate_pkce() {
    std::array<std::uint8_t, 32> bytes{};
    core::random_bytes(bytes.data(), bytes.size());
    Pkce out;
    out.verifier = core::base64_encode(std::span<const std::uint8_t>(bytes), core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
    // Hashes the encoded text, not the raw bytes, because the provider hashes the verifier as it
    // receives it.
    const auto digest = core::sha256(out.verifier);
    out.challenge = core::base64_encode(std::span<const std::uint8_t>(digest), core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
    return out;
}

// The auth_url goes in unescaped and is followed by "?", so it must not carry a query of its own.
// Scopes are joined before encoding, so the spaces between them are encoded too.
std::string build_auth_url(const McpOAuthConfig& config, std::string_view state, std::string_view challenge) {
    return fmt::format("{}?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}&code_challenge_method=S256",
                       config.auth_url, net::percent_encode(config.client_id), net::percent_encode(config.redirect_uri),
                       net::percent_encode(join(config.scopes, " ")), net::percent_encode(state), net::percent_encode(challenge));
}

// The rows set neither client_id nor client_secret; both go into the token request, so they have
// to be filled in before a row is used.
std::vector<McpOAuthConfig> builtin_providers(std::string_view redirect_uri) {
    const std::string uri(redirect_uri);
    auto row = [&](std::string id, std::string auth, std::string token, std::vector<std::string> scopes) {
        McpOAuthConfig c;
        c.provider_id = std::move(id);
        c.auth_url = std::move(auth);
        c.token_url = std::move(token);
        c.scopes = std::move(scopes);
        c.redirect_uri = uri;
        return c;
    };
    return {
        row("google", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            {"https://www.googleapis.com/auth/drive", "https://www.googleapis.com/auth/gmail.readonly",
             "https://www.googleapis.com/auth/calendar"}),
        row("github", "https://github.com/login/oauth/authorize", "https://github.com/login/oauth/access_token", {"repo", "read:org"}),
        row("slack", "https://slack.com/oauth/v2/authorize", "https://slack.com/api/oauth.v2.access", {"channels:read", "chat:write"}),
    };
}

std::string oauth_redirect_uri(std::uint16_t listening_port) {
    std::uint16_t port = listening_port;
    if (const auto named = core::env::text("VELLOMAR_PORT")) {
        std::uint16_t parsed = 0;
        const auto* end = named->data() + named->size();
        // The whole text must be a port from 1 to 65535: "8080" replaces the listening port, while
        // "8080x", "70000" and "0" leave it in place.
        if (auto [p, ec] = std::from_chars(named->data(), end, parsed); ec == std::errc{} && p == end && parsed != 0) port = parsed;
    }
    return fmt::format("http://localhost:{}{}", port, OAUTH_CALLBACK_PATH);
}

// Plain http passes only for this machine, since the token request carries the code and the client
// secret. Relative addresses and those without a host are refused.
bool oauth_endpoint_allowed(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
    const auto scheme = parsed->scheme();
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string host = parsed->host_address();
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return host == "localhost" || net::is_loopback_address(host);
}

// The config, code and verifier are taken by value, so they live in the coroutine across the wait;
// the client is a reference and must outlive it.
boost::asio::awaitable<std::expected<McpOAuthToken, std::string>> exchange_code(net::HttpClient& http, McpOAuthConfig config,
                                                                             std::string code, std::string verifier,
                                                                             std::chrono::milliseconds limit) {
    net::ClientRequest req("POST", config.token_url);
    req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&client_secret={}&code_verifier={}",
                           net::percent_encode(code, true), net::percent_encode(config.redirect_uri, true), net::percent_encode(config.client_id, true),
                           net::percent_encode(config.client_secret, true), net::percent_encode(verifier, true));
    req.timeout = limit;
    auto res = co_await http.request(std::move(req));
    if (!res) co_return std::unexpected(fmt::format("Token request failed: {}", res.error().detail()));
    // A malformed token response may still hold a token: the error leaves the quoted input out.
    std::string error;
    auto parsed = net::parse(res->body, &error);
    if (!parsed) co_return std::unexpected(fmt::format("Failed to parse token response: {}", error));
    auto& body = *parsed;
    // Checked after parsing because the reason is in the JSON body, so an error page that is not
    // JSON is reported as a parse failure. A 400 with {"error":"invalid_grant"} gives
    // "invalid_grant" as the reason, unless error_description is present.
    if (!res->ok()) {
        std::string reason = "unknown error";
        const char* key = body.is_object() && body.contains("error_description") ? "error_description" : "error";
        if (body.is_object() && body.contains(key) && body[key].is_string()) reason = body[key].get<std::string>();
        auto phrase = net::reason_phrase(res->status);
        if (phrase.empty()) phrase = "<unknown-status>";
        co_return std::unexpected(fmt::format("Token exchange failed ({} {}): {}", res->status, phrase, reason));
    }
    // A success status alone is not enough: a 200 whose body holds just an error ends here.
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
        co_return std::unexpected(std::string("Missing access_token in response"));
    McpOAuthToken token;
    token.provider_id = config.provider_id;
    token.access_token = body["access_token"].get<std::string>();
    if (body.contains("refresh_token") && body["refresh_token"].is_string()) token.refresh_token = body["refresh_token"].get<std::string>();
    // Counts beyond a century cannot be a real lifetime and would overflow the clock.
    if (body.contains("expires_in") && body["expires_in"].is_number_integer()) {
        auto& e = body["expires_in"];
        // Unsigned counts are compared as unsigned, since 18446744073709551615 read as signed
        // would be -1 and pass. A count of 3600 sets the expiry an hour from now; one that does
        // not fit leaves it unset and the token is still returned.
        const bool fits = e.is_number_unsigned() ? e.get<std::uint64_t>() <= 3'155'760'000ULL
                                                 : std::llabs(e.get<std::int64_t>()) <= 3'155'760'000LL;
        if (fits) token.expires_at = core::to_rfc3339(core::now_utc() + std::chrono::seconds(e.get<std::int64_t>()));
    }
    // These are the scopes asked for; a scope field in the response is not read.
    token.scopes = config.scopes;
    log::emit(log::Level::Info, MCP_OAUTH_TARGET, "OAuth token exchange successful", {{"provider", config.provider_id}});
    co_return token;
}

}  // namespace vellomar::gateway::server
