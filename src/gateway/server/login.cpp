// POST /api/login, POST /api/refresh, GET /api/me.
#include "gateway/server/endpoints.hpp"
#include "gateway/server/app_state.hpp"

#include "auth/login_async.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "net/jsonrpc.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::server {

namespace {

constexpr std::string_view LOGIN_TARGET = "vellomar_gateway::server";

using nlohmann::json;

json user_json(const auth::User& u) {
    return json{{"id", u.id},
                {"email", u.email},
                {"display_name", u.display_name},
                {"role", auth::to_string(u.role)},
                {"status", auth::to_string(u.status)},
                {"created_at", u.created_at},
                {"updated_at", u.updated_at},
                {"last_login", u.last_login ? json(*u.last_login) : json(nullptr)}};
}

json binding_json(const auth::UserAgentBinding& b) {
    return json{{"user_id", b.user_id}, {"agent_name", b.agent_name}, {"access_level", auth::to_string(b.access_level)}, {"bound_at", b.bound_at}};
}

net::HttpResponse ok_json(const json& body) { return net::HttpResponse::json(200, body.dump()); }

}  // namespace

net::HttpResponse json_error(int status, std::string_view text) {
    return net::HttpResponse::json(status, json{{"error", text}}.dump());
}

std::expected<json, net::HttpResponse> read_json_body(const net::HttpRequest& req,
                                                      std::initializer_list<std::string_view> required) {
    auto ct = req.header("content-type");
    if (!ct || !net::is_json_content_type(*ct))
        return std::unexpected(net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
    // The parser's own message quotes the input it last read, here a password: the reader leaves it out.
    std::string error;
    auto parsed = net::parse(req.body, &error);
    if (!parsed) return std::unexpected(net::HttpResponse::text(400, fmt::format("Failed to parse the request body as JSON: {}", error)));
    json body = std::move(*parsed);
    if (!body.is_object())
        return std::unexpected(net::HttpResponse::text(422, "Failed to deserialize the JSON body: expected an object"));
    for (auto name : required) {
        auto it = body.find(name);
        if (it == body.end())
            return std::unexpected(net::HttpResponse::text(422, fmt::format("Failed to deserialize the JSON body: missing field `{}`", name)));
        if (!it->is_string())
            return std::unexpected(net::HttpResponse::text(422, fmt::format("Failed to deserialize the JSON body: invalid type for `{}`, expected a string", name)));
    }
    return body;
}

net::Handler handle_login(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
        auto body = read_json_body(req, {"email", "password"});
        if (!body) co_return std::move(body.error());
        if (state->users_pending->load(std::memory_order_acquire)) {
            auto starting = net::HttpResponse::text(503, "Gateway is starting");
            starting.headers.emplace_back("Retry-After", "1");
            co_return starting;
        }
        auto email = (*body)["email"].get<std::string>();
        // No account has such an address: refused before anything is counted or kept, so that
        // the limiter's keys stay the size of an address.
        if (email.size() > auth::MAX_EMAIL_BYTES)
            co_return json_error(400, fmt::format("email is longer than an address can be ({} bytes at most)", auth::MAX_EMAIL_BYTES));
        auto password = (*body)["password"].get<std::string>();
        // Counted per client address and e-mail, so failures from one address never lock the
        // account for another, and per address across e-mails (looser), so that one address
        // cycling e-mails is limited too. Both are asked before the password is hashed: a refused
        // attempt costs no Argon2 work. An attempt counts from its start (parallel guesses
        // cannot pass the limit); a success clears its e-mail's count and takes back only its
        // own attempt from the address's, which counts failures.
        const auto address = login_address_key(ctx.peer_ip);
        const auto limiter_key = fmt::format("{}\n{}", ctx.peer_ip, email);
        if (!state->login_address_limiter->check(address)) co_return json_error(429, "too many login attempts, try again in 15 minutes");
        if (!state->login_limiter->check(limiter_key)) {
            state->login_address_limiter->uncount(address);
            co_return json_error(429, "too many login attempts, try again in 15 minutes");
        }

        auto user = co_await auth::verify_password_async(state->user_db, email, std::move(password), ctx.loopback, ctx.peer_ip, address);
        if (!user && user.error() == auth::LOGIN_BUSY) {
            state->login_limiter->uncount(limiter_key);
            state->login_address_limiter->uncount(address);
            auto busy = json_error(429, auth::LOGIN_BUSY);
            busy.headers.emplace_back("retry-after", std::to_string(auth::LOGIN_RETRY_AFTER.count()));
            co_return busy;
        }
        if (!user) {
            log::emit(log::Level::Warn, LOGIN_TARGET, fmt::format("Login failed: {}", user.error()), {{"email", email}});
            // In the audit the Security page reads, with the address it came from, one row per
            // address and minute; the typed e-mail is cut to an address's length, and the reason
            // (which tells an unknown e-mail from a wrong password) stays in the log, as the answer
            // keeps it from the caller.
            auto record = [db = state->user_db, target = fmt::format("email={}", core::truncate_bytes(email, 254)),
                           ip = ctx.peer_ip] {
                if (auto logged = db->log_failed_login(target, ip); !logged)
                    log::warn(LOGIN_TARGET, "Could not record a failed sign-in in the audit log: {}", logged.error());
            };
            co_await core::on_blocking_pool(std::move(record));
            co_return json_error(401, "invalid email or password");
        }
        state->login_address_limiter->uncount(address);
        state->login_limiter->clear(limiter_key);
        auto db = state->user_db;
        auto jwt = state->jwt_config;
        auto issue = [db, jwt, u = *user]() -> std::expected<std::pair<std::string, std::string>, std::string> {
            auto bindings = db->get_user_agents(u.id);
            std::vector<auth::UserAgentBinding> list = bindings ? std::move(*bindings) : std::vector<auth::UserAgentBinding>{};
            auto access = jwt->issue_access_token(u, list);
            if (!access) return std::unexpected("access:" + access.error());
            auto refresh = jwt->issue_refresh_token(u.id);
            if (!refresh) return std::unexpected("refresh:" + refresh.error());
            (void)db->update_last_login(u.id);
            (void)db->log_action(u.id, "login", std::nullopt, std::nullopt, std::nullopt);
            return std::pair{std::move(*access), std::move(*refresh)};
        };
        auto tokens = co_await core::on_blocking_pool(std::move(issue));
        if (!tokens) {
            const auto& e = tokens.error();
            if (e.starts_with("access:")) log::error(LOGIN_TARGET, "Failed to issue access token: {}", e.substr(7));
            else log::error(LOGIN_TARGET, "Failed to issue refresh token: {}", e.substr(8));
            co_return json_error(500, "token generation failed");
        }
        co_return ok_json(json{{"access_token", tokens->first}, {"refresh_token", tokens->second}, {"user", user_json(*user)}});
    };
}

net::Handler handle_refresh(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::HttpResponse> {
        auto body = read_json_body(req, {"refresh_token"});
        if (!body) co_return std::move(body.error());
        if (!state->refresh_limiter->check(ctx.peer_ip)) co_return json_error(429, "too many refresh attempts");
        auto claims = state->jwt_config->verify_refresh_token((*body)["refresh_token"].get<std::string>());
        if (!claims) co_return json_error(401, "invalid or expired refresh token");
        auto db = state->user_db;
        auto jwt = state->jwt_config;
        auto issue = [db, jwt, claims = std::move(*claims)]() -> std::expected<std::string, std::pair<int, std::string>> {
            const auto& sub = claims.sub;
            auto user = db->get_user(sub);
            if (!user || !*user || (*user)->status != auth::UserStatus::Active)
                return std::unexpected(std::pair{401, std::string()});
            // A password change ends the sessions that signed in before it, by this user's own
            // change time, whatever other users did meanwhile.
            if (!auth::still_current(**user, claims)) return std::unexpected(std::pair{401, std::string("revoked")});
            auto bindings = db->get_user_agents(sub);
            std::vector<auth::UserAgentBinding> list = bindings ? std::move(*bindings) : std::vector<auth::UserAgentBinding>{};
            auto access = jwt->issue_access_token(**user, list);
            if (!access) return std::unexpected(std::pair{500, access.error()});
            return std::move(*access);
        };
        auto token = co_await core::on_blocking_pool(std::move(issue));
        if (!token) {
            if (token.error().second == "revoked") co_return json_error(401, "invalid or expired refresh token");
            if (token.error().first == 401) co_return json_error(401, "user not found or inactive");
            log::error(LOGIN_TARGET, "Failed to issue access token: {}", token.error().second);
            co_return json_error(500, "token generation failed");
        }
        co_return ok_json(json{{"access_token", *token}});
    };
}

net::Handler handle_me(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        auto token = extract_bearer_token(req.headers);
        if (!token) co_return json_error(401, "missing Authorization header");
        auto claims = state->jwt_config->verify_access_token(*token);
        if (!claims) co_return json_error(401, "invalid or expired token");
        auto db = state->user_db;
        auto read = [db, claims = std::move(*claims)]() -> std::expected<json, int> {
            const auto& sub = claims.sub;
            auto user = db->get_user(sub);
            if (!user || !*user) return std::unexpected(404);
            // A token issued before a change of the user's role, status or password is over.
            if (!auth::still_current(**user, claims)) return std::unexpected(401);
            auto bindings = db->get_user_agents(sub);
            json list = json::array();
            if (bindings)
                for (const auto& b : *bindings) list.push_back(binding_json(b));
            return json{{"user", user_json(**user)}, {"bindings", std::move(list)}};
        };
        auto body = co_await core::on_blocking_pool(std::move(read));
        if (!body && body.error() == 401) co_return json_error(401, "invalid or expired token");
        if (!body) co_return json_error(404, "user not found");
        co_return ok_json(*body);
    };
}

}  // namespace vellomar::gateway::server
