// The Odoo settings of config.toml: shown with the credential masked, written in place with the
// credential sealed, and tried out. An address a dashboard user types reaches neither a private
// network nor the gateway's own host, and only over https.
#include "core/async.hpp"
#include "core/config_lock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml_edit.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"
#include "odoo/config.hpp"
#include "odoo/connector.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

namespace vellomar::gateway::handlers {

namespace odoo_family {

using json = nlohmann::json;
namespace oc = ::vellomar::odoo;

constexpr std::string_view ODOO_TARGET = "vellomar_gateway::handlers::odoo";

// ---- the address rule -----------------------------------------------------------------------

struct Address {
    std::string host;  // without IPv6 brackets
};

// "https://host[:port][/path]"; a plain http:// address, user information in the address, and a
// host that is a private, loopback or link-local address (or a local name) are refused.
std::expected<Address, std::string> check_url(std::string_view url) {
    constexpr std::string_view HTTPS = "https://";
    if (url.starts_with("http://"))
        return std::unexpected(std::string("Odoo URL must use https:// (plain http:// is refused)"));
    if (!url.starts_with(HTTPS)) return std::unexpected(std::string("Odoo URL must start with https://"));
    if (url.size() > 2048 || core::has_control_char(url)) return std::unexpected(std::string("Invalid Odoo URL"));
    auto rest = url.substr(HTTPS.size());
    // The authority ends at the first of these characters, or at the end of the text when there is
    // none. For "shop:8443/web" after the scheme, `end` is 9, the authority "shop:8443" and the
    // host "shop".
    const auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // Must come before the host is cut out: in "a:b@c" the cut at the first colon would yield "a",
    // while the host a client connects to is "c". An '@' in the path or query is allowed, as it
    // lies outside the authority.
    if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("Odoo URL must not carry user information"));
    std::string host;
    // An IPv6 address has colons of its own, so its end is the bracket and not the first colon:
    // "[::1]:443" has `close` at 4 and gives "::1".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("Invalid Odoo URL"));
        host = std::string(authority.substr(1, close - 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    if (host.empty()) return std::unexpected(std::string("Invalid Odoo URL: no host"));
    // Host names ignore case, so the comparison uses a lower-case copy; the host returned and the
    // one in the message keep the caller's spelling.
    const auto lower = core::utf8::ascii_lower(host);
    const bool local_name = lower == "localhost" || lower.ends_with(".localhost") || lower.ends_with(".local") ||
                            lower.ends_with(".internal") || lower.ends_with(".localdomain");
    if (local_name || is_private_ip(host))
        return std::unexpected(fmt::format("Odoo URL points to a private or local address ({}), which is refused", host));
    return Address{host};
}

// Every address the name has must be public: a name that resolves into a private network is
// refused like the address itself. Blocking.
std::optional<std::string> check_resolved(const std::string& host) {
    // No family is set, so both IPv4 and IPv6 addresses come back. Naming one socket type avoids
    // the same address being listed once for each type.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup leaves no list to free, so returning here is complete; it also counts as a
    // refusal.
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return fmt::format("Cannot resolve Odoo host {}: {}", host, ::gai_strerror(rc));
    std::optional<std::string> refused;
    // One private address among several is enough to refuse the host. The loop ends through its
    // condition rather than a return, so the list is freed on both outcomes.
    for (auto* a = found; a && !refused; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // The pointer is used only after the family test below, so the IPv6 reading of some other
        // family is never followed.
        const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, raw, text, sizeof text) &&
            is_private_ip(text))
            refused = fmt::format("Odoo host {} resolves to a private address ({}), which is refused", host, text);
    }
    ::freeaddrinfo(found);
    return refused;
}

// ---- reading --------------------------------------------------------------------------------

json masked(const std::string& sealed) { return sealed.empty() ? json("") : json(handlers::MASK); }

// The answer of odoo.config and the `config` part of odoo.configure's reply. A credential appears
// as the mask when set and as an empty string when not, so a page can tell the two apart without
// receiving it. The webhook secret may be stored sealed or in the clear and is masked either way.
json config_json(const oc::OdooConfig& c) {
    return json{{"api_key", masked(c.api_key_enc)},
                {"auth_method", c.auth_method},
                {"configured", !c.url.empty() && !c.db.empty()},
                {"db", c.db},
                {"features",
                 {{"accounting", c.features_accounting},
                  {"crm", c.features_crm},
                  {"hr", c.features_hr},
                  {"inventory", c.features_inventory},
                  {"project", c.features_project},
                  {"sale", c.features_sale}}},
                {"password", masked(c.password_enc)},
                {"poll_enabled", c.poll_enabled},
                {"poll_interval_seconds", c.poll_interval_seconds},
                {"poll_models", c.poll_models},
                {"protocol", c.protocol},
                {"url", c.url},
                {"username", c.username},
                {"webhook_enabled", c.webhook_enabled},
                {"webhook_secret", masked(c.webhook_secret_enc.empty() ? c.webhook_secret : c.webhook_secret_enc)}};
}

// Reads config.toml anew on each call, so a change made by configure() is seen by the next
// request. It does file work: the coroutines below call it through the blocking pool.
std::expected<oc::OdooConfig, std::string> stored(const std::filesystem::path& home) {
    auto doc = handlers::read_config_doc(home);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return oc::OdooConfig::from_toml(doc->root);
}

Reply config(MethodCall& call) {
    auto c = stored(call.home);
    if (!c) return Reply::error(std::move(c.error()));
    return Reply::ok(config_json(*c));
}

// ---- writing --------------------------------------------------------------------------------

enum class Kind { Text, Bool, Count };
// A setting configure() writes as given. `param` is both the request's key and the key in the
// [odoo] table; `kind` decides which JSON type is accepted and which TOML value is written.
struct Field {
    std::string_view param;
    Kind kind;
};
// A key found neither here nor in SECRETS is refused, so `poll_models` and `webhook_secret` are
// shown by config_json() but cannot be set through configure(). The feature switches are flat
// names here, whereas config_json() groups them under `features` without the prefix.
constexpr Field FIELDS[] = {
    {"url", Kind::Text},          {"db", Kind::Text},
    {"username", Kind::Text},     {"protocol", Kind::Text},
    {"auth_method", Kind::Text},  {"poll_enabled", Kind::Bool},
    {"poll_interval_seconds", Kind::Count}, {"webhook_enabled", Kind::Bool},
    {"features_crm", Kind::Bool}, {"features_sale", Kind::Bool},
    {"features_inventory", Kind::Bool}, {"features_accounting", Kind::Bool},
    {"features_project", Kind::Bool}, {"features_hr", Kind::Bool},
};
// Given in the clear, stored only sealed under these keys.
constexpr std::pair<std::string_view, std::string_view> SECRETS[] = {{"api_key", "api_key_enc"}, {"password", "password_enc"}};

// Works in two phases: first each parameter is checked and turned into an edit, then the lock is
// taken and the edits are applied to a text in memory, written once at the end. An error in any
// parameter therefore returns before the file is touched, even if earlier ones were fine.
Reply configure(MethodCall& call) {
    const auto& params = call.params.json();
    if (!params.is_object() || params.empty()) return Reply::error(missing_param("url"));
    std::vector<std::pair<std::string, core::toml::Value>> edits;
    std::vector<std::string> changed;
    const auto& home = call.home;
    for (auto it = params.begin(); it != params.end(); ++it) {
        // Null counts as absent and leaves the stored setting alone. If all values are null,
        // `edits` stays empty and the request is refused below.
        if (it->is_null()) continue;
        const auto& key = it.key();
        const Field* field = nullptr;
        for (const auto& f : FIELDS)
            if (f.param == key) field = &f;
        const std::pair<std::string_view, std::string_view>* secret = nullptr;
        for (const auto& s : SECRETS)
            if (s.first == key) secret = &s;
        if (!field && !secret) return Reply::error(fmt::format("Unknown Odoo setting: {}", key));
        // `secret` is tested first because `field` is null for a credential. These type checks
        // must precede the get_ref() calls below, which throw on a value of another type.
        if (secret || field->kind == Kind::Text) {
            if (!it->is_string()) return Reply::error(handlers::wrong_kind(key, "a string"));
        } else if (field->kind == Kind::Bool) {
            // No conversion is made: 1 or "true" is refused for a switch.
            if (!it->is_boolean()) return Reply::error(handlers::wrong_kind(key, "true or false"));
        } else if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
            return Reply::error(handlers::wrong_kind(key, "a non-negative integer"));
        }
        // Only the form of the address is checked here, without a name lookup; try_connect()
        // resolves the name when a connection is made. An empty url fails too, so this method
        // cannot clear it.
        if (key == "url")
            if (auto ok = check_url(it->get_ref<const std::string&>()); !ok) return Reply::error(std::move(ok.error()));
        if (key == "auth_method" && *it != "api_key" && *it != "password")
            return Reply::error("Invalid 'auth_method' parameter: use api_key or password");
        if (key == "protocol" && *it != "jsonrpc") return Reply::error("Invalid 'protocol' parameter: use jsonrpc");
        changed.push_back(key);
        if (secret) {
            const auto& plain = it->get_ref<const std::string&>();
            // An empty credential clears the stored one. It is written as an empty string without
            // sealing, since masked() and try_connect() take an empty value to mean that none is
            // set.
            if (plain.empty()) {
                edits.emplace_back(std::string(secret->second), core::toml::Value::text(""));
                continue;
            }
            // The plain text goes no further than this call: the edit carries the sealed value and
            // `changed` only the key's name.
            auto sealed = security::encrypt_value(plain, home);
            if (!sealed) return Reply::error(fmt::format("Failed to seal the Odoo {} with the key file; nothing was written", key));
            edits.emplace_back(std::string(secret->second), core::toml::Value::text(*sealed));
        } else if (field->kind == Kind::Text) {
            edits.emplace_back(key, core::toml::Value::text(it->get_ref<const std::string&>()));
        } else if (field->kind == Kind::Bool) {
            edits.emplace_back(key, core::toml::Value::boolean(it->get<bool>()));
        } else {
            // Capped at 86,400 seconds, one day: 100,000 is stored as 86,400 and 300 stays 300.
            // The cap is applied while the value is still unsigned, so a huge number cannot turn
            // negative in the cast.
            edits.emplace_back(key, core::toml::Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 86'400))));
        }
    }
    if (edits.empty()) return Reply::error(missing_param("url"));

    // Taken before the document is read, so that the text edited below is the one current under
    // the lock and another lock holder's change is not overwritten.
    auto lock = core::ConfigFileLock::acquire(home);
    if (!lock) return Reply::error(fmt::format("Failed to lock config.toml: {}", lock.error()));
    auto doc = handlers::read_config_doc(home);
    if (!doc) return Reply::error(std::move(doc.error()));
    std::string text = std::move(doc->text);
    // Each edit works on the result of the one before. A failure returns with the file unchanged,
    // as the text is written only after the loop.
    for (const auto& [key, value] : edits) {
        auto edited = core::toml::set_key(text, "odoo", key, value);
        if (!edited) return Reply::error(fmt::format("Failed to write config: {}", edited.error().detail()));
        text = std::move(*edited);
    }
    if (auto failed = handlers::write_config_doc(home, text)) return Reply::error(std::move(*failed));
    // Names only: the log line and the reply's `updated` list say which settings were given, never
    // their values.
    json names = changed;
    log::emit(log::Level::Info, ODOO_TARGET, "odoo.configure completed",
              {{"user_id", call.user ? call.user->user_id : std::string("unknown")}, {"settings", names.dump()}});
    // Read back from disk, so the reply shows the settings as stored. Should that fail, `config`
    // is null but `success` stays true, because the write has already happened.
    auto now = stored(home);
    return Reply::ok(json{{"config", now ? config_json(*now) : json(nullptr)}, {"success", true}, {"updated", std::move(names)}});
}

// ---- connecting -----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<json, std::string>> try_connect(server::AppState& app, oc::OdooConfig settings) {
    // Checked here as well as in test(), because status() passes the stored address, which may
    // have been put in config.toml by other means than configure().
    auto address = check_url(settings.url);
    if (!address) co_return std::unexpected(std::move(address.error()));
    // A name lookup can wait on the network, so it leaves the session's task. The lambda owns its
    // copy of the host.
    auto refused = co_await core::on_blocking_pool([host = address->host] { return check_resolved(host); });
    if (refused) co_return std::unexpected(std::move(*refused));
    // The API key is used when both credentials are stored. The reference stays valid across the
    // awaits because `settings` is taken by value and lives in the coroutine's frame.
    const auto& sealed = !settings.api_key_enc.empty() ? settings.api_key_enc : settings.password_enc;
    if (sealed.empty()) co_return std::unexpected(std::string("No Odoo credential configured (api_key or password)"));
    auto secret = co_await core::on_blocking_pool([sealed, home = app.home] { return security::decrypt_value(sealed, home); });
    if (!secret) co_return std::unexpected(std::string("The stored Odoo credential cannot be opened with the key file"));
    ::vellomar::odoo::ConnectOptions options;
    options.timeouts.connect = std::chrono::seconds(10);
    options.timeouts.request = std::chrono::seconds(20);
    auto conn = co_await ::vellomar::odoo::OdooConnector::connect(settings, std::move(*secret), app.http, options);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const auto s = (*conn)->status();
    // `connected` is taken from the connector's status, so a result without an error can still say
    // false; status() reads it for that reason.
    co_return json{{"connected", s.connected},
                   {"db", s.db},
                   {"edition", s.edition},
                   {"server_version", s.server_version},
                   {"uid", s.uid ? json(*s.uid) : json(nullptr)},
                   {"url", s.url}};
}

// Tries an address before it is saved: the url must come with the request, `db` and `username`
// may, and the rest, the credential included, is the stored configuration. Only the copy in memory
// is changed; nothing is written.
boost::asio::awaitable<Reply> test(MethodCall& call) {
    const auto& params = call.params.json();
    auto url = handlers::opt_text(params, "url");
    if (!url) co_return Reply::error(std::move(url.error()));
    if (!*url || (*url)->empty()) co_return Reply::error(missing_param("url"));
    // Refuses a bad address before the configuration is read, and without the "Odoo connection
    // failed" prefix that errors from try_connect() get.
    if (auto ok = check_url(**url); !ok) co_return Reply::error(std::move(ok.error()));
    auto settings = co_await core::on_blocking_pool([home = call.home] { return stored(home); });
    if (!settings) co_return Reply::error(std::move(settings.error()));
    settings->url = **url;
    for (std::string_view key : {"db", "username"}) {
        auto v = handlers::opt_text(params, key);
        if (!v) co_return Reply::error(std::move(v.error()));
        // An omitted parameter keeps the stored value.
        if (*v) (key == "db" ? settings->db : settings->username) = **v;
    }
    auto result = co_await try_connect(call.app, std::move(*settings));
    if (!result) co_return Reply::error(fmt::format("Odoo connection failed: {}", result.error()));
    (*result)["success"] = true;
    co_return Reply::ok(std::move(*result));
}

// Unlike test(), a failed connection is a successful reply here, with `connected` false and the
// reason in `error`. Only an unreadable configuration makes it an error reply.
boost::asio::awaitable<Reply> status(MethodCall& call) {
    auto settings = co_await core::on_blocking_pool([home = call.home] { return stored(home); });
    if (!settings) co_return Reply::error(std::move(settings.error()));
    json out{{"configured", !settings->url.empty() && !settings->db.empty()}, {"db", settings->db}, {"url", settings->url}};
    // Without both a url and a db there is nothing to connect to, so no attempt is made and the
    // reply has no `error` key.
    if (!out["configured"].get<bool>()) {
        out["connected"] = false;
        co_return Reply::ok(std::move(out));
    }
    auto result = co_await try_connect(call.app, std::move(*settings));
    out["connected"] = result.has_value() && (*result)["connected"].get<bool>();
    out["error"] = result ? json(nullptr) : json(result.error());
    // These two keys are present only after a connection attempt that returned a status; a reader
    // must allow for their absence.
    if (result) {
        out["edition"] = (*result)["edition"];
        out["server_version"] = (*result)["server_version"];
    }
    co_return Reply::ok(std::move(out));
}

// The two file methods run on the blocking pool, while status and test await the network and are
// coroutines. configure receives the user as well as the params, for its log line, and is the one
// row that changes settings, hence audited.
constexpr MethodDef ROWS[] = {
    {"odoo.config", Gate::admin(), Receives::Nothing, blocking(config)},
    {"odoo.configure", Gate::admin(), Receives::Both, audited(blocking(configure))},
    {"odoo.status", Gate::admin(), Receives::Nothing, async(status)},
    {"odoo.test", Gate::admin(), Receives::Params, async(test)},
};

}  // namespace odoo_family

std::span<const MethodDef> odoo_methods() { return rows_of<odoo_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
