/*
 * Signs in to an Odoo server over JSON-RPC and carries the record operations of the resulting
 * connection. connect checks the settings, obtains a uid, builds the connector and then uses it to
 * detect the edition. The reading and writing methods all go through execute_kw, which adds the
 * stored database, uid and secret to the call. The two model lists are only answered about here:
 * execute_kw does not consult them, so a caller acting for an agent asks first.
 */
#include "odoo/connector.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "net/base_address.hpp"
#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace vellomar::odoo {

namespace {

constexpr std::string_view CONNECTOR_TARGET = "vellomar_odoo::connector";
constexpr std::string_view AUTH_FAILED = "Authentication failed: invalid credentials or database";

// Matching is by whole name, so "res.partner.bank" needs its own entry beside "res.partner". Keep
// the array size equal to the number of entries: a larger size would still compile and add empty
// names, which match an empty model.
constexpr std::array<std::string_view, 24> BLOCKED_MODELS = {
    "ir.cron", "ir.rule", "ir.model", "ir.model.access", "ir.model.fields", "ir.config_parameter",
    "ir.actions.server", "ir.attachment", "ir.mail_server", "base.automation", "fetchmail.server", "res.users",
    "res.groups", "res.partner", "res.partner.bank", "hr.employee", "hr.employee.private", "hr.payslip",
    "account.move", "account.move.line", "account.payment", "payment.token", "mail.message", "mail.channel"};

// The wizards that install, upgrade or remove modules and the one that makes API keys are the
// same doors as the models they act on; a report's attachment name is a Python expression.
// Server actions, scheduled jobs, record rules, access rights and users run code or hold
// credentials too, but the blocked list above refuses them outright, whatever a list names.
constexpr std::array<std::string_view, 9> GUARDED_MODELS = {
    "ir.module.module", "base.module.upgrade", "base.module.update", "base.module.uninstall", "res.config.settings",
    "res.users.apikeys", "res.users.apikeys.description", "ir.ui.view", "ir.actions.report"};

// A model in both lists would be dead in the second: naming it could never open it.
constexpr bool lists_are_apart() {
    // Evaluated by the static_assert below, so an overlap stops the build.
    for (auto guarded : GUARDED_MODELS)
        for (auto blocked : BLOCKED_MODELS)
            if (guarded == blocked) return false;
    return true;
}
static_assert(lists_are_apart(), "a guarded Odoo model is also blocked");

using nlohmann::json;

using models::integer_id;

// One sign-in attempt. The parts are held by reference across the network wait, so the caller must
// keep them alive until it ends.
boost::asio::awaitable<std::expected<std::int64_t, std::string>> authenticate_once(const OdooConnector::Parts& p,
                                                                                  std::string_view username) {
    auto answer = co_await odoo::jsonrpc_call(p.client, p.url, "common", "authenticate",
                                             json::array({p.db, username, p.secret, json::object()}), p.timeouts, p.secret);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Odoo answers a rejected login with false, not with an RPC error. Only a positive integer is
    // taken as a uid; false, 0 or a string falls through to AUTH_FAILED.
    if (auto uid = integer_id(*answer); uid && *uid > 0) co_return *uid;
    co_return std::unexpected(std::string(AUTH_FAILED));
}

}  // namespace

// Leaves edition_ at its Unknown default; connect fills it in afterwards.
OdooConnector::OdooConnector(Parts parts)
    : uid_(parts.uid),
      url_(std::move(parts.url)),
      db_(std::move(parts.db)),
      secret_(std::move(parts.secret)),
      client_(std::move(parts.client)),
      timeouts_(parts.timeouts) {}

// The settings are read again after suspensions, so the referenced object must outlive the whole
// operation.
boost::asio::awaitable<std::expected<OdooConnector::Shared, std::string>> OdooConnector::connect(
    const odoo::OdooConfig& settings, std::string secret, net::HttpClient client, ConnectOptions options) {
    if (settings.url.empty() || settings.db.empty())
        co_return std::unexpected("Odoo not configured: url and db are required");
    // The key goes to this address in every request body, so it follows the rule of every
    // outside service: TLS, or a loopback host. The address itself is used as written.
    if (auto checked = net::check_base("[odoo] url", settings.url); !checked)
        co_return std::unexpected(std::move(checked.error()));

    // These initialisers are positional, and url, db and secret are all strings: reordering the
    // members of Parts would still compile and send the wrong values.
    Parts parts{std::nullopt, settings.url, settings.db, std::move(secret), std::move(client), options.timeouts};
    std::string last_error;
    // Rejected credentials are retried just like a network failure, because both arrive as plain
    // error text.
    for (int attempt = 1; attempt <= AUTH_ATTEMPTS; ++attempt) {
        auto uid = co_await authenticate_once(parts, settings.username);
        if (uid) {
            parts.uid = *uid;
            break;
        }
        last_error = std::move(uid.error());
        // The final failure leaves before the warning and the wait: failures 1 and 2 wait 100 ms
        // and 500 ms, failure 3 returns at once.
        if (attempt == AUTH_ATTEMPTS) break;
        log::emit(log::Level::Warn, CONNECTOR_TARGET, fmt::format("Odoo auth failed, retrying: {}", last_error),
                  {{"attempt", std::to_string(attempt)}});
        const auto wait = std::chrono::milliseconds(attempt == 1 ? 100 : 500);
        // An empty std::function throws when called, so it is tested first and the ordinary timer
        // stands in.
        if (options.sleep) co_await options.sleep(wait);
        else co_await core::sleep_for(wait, {});
    }
    if (!parts.uid)
        co_return std::unexpected(fmt::format("Odoo authentication failed after {} attempts: {}", AUTH_ATTEMPTS, last_error));
    log::emit(log::Level::Info, CONNECTOR_TARGET, "Odoo connected",
              {{"url", settings.url}, {"db", settings.db}, {"uid", std::to_string(*parts.uid)}});

    // Detection queries modules through search_read, so it needs a connector that already has its
    // uid. The pointer is still non-const here, which lets edition_ be set before callers receive
    // the const Shared.
    auto connector = std::make_shared<OdooConnector>(std::move(parts));
    if (auto gate = co_await odoo::EditionGate::detect(*connector); gate) connector->edition_ = std::move(*gate);
    else log::emit(log::Level::Warn, CONNECTOR_TARGET, fmt::format("Edition detection failed: {}", gate.error()));
    co_return Shared(std::move(connector));
}

boost::asio::awaitable<odoo::CallResult> OdooConnector::execute_kw(std::string_view model, std::string_view method,
                                                                  json args, json kwargs) const {
    // connect hands out only signed-in connectors, but the public constructor also accepts Parts
    // without a uid.
    if (!uid_) co_return std::unexpected("Not authenticated");
    co_return co_await odoo::execute_kw(client_, url_, db_, *uid_, secret_, model, method, std::move(args),
                                       std::move(kwargs), timeouts_);
}

boost::asio::awaitable<odoo::CallResult> OdooConnector::search_read(std::string_view model, json domain,
                                                                   std::vector<std::string> fields,
                                                                   std::uint64_t limit) const {
    // The doubled braces after "context" make an object; a single pair would become the array
    // ["lang", "zh_TW"]. The language applies to every search_read, so translated field values
    // come back in it.
    json kwargs = {{"fields", std::move(fields)}, {"limit", limit}, {"context", {{"lang", "zh_TW"}}}};
    // The domain is one positional argument, hence the extra array: [["id", "=", 5]] is sent as
    // [[["id", "=", 5]]].
    co_return co_await execute_kw(model, "search_read", json::array({std::move(domain)}), std::move(kwargs));
}

// Both 42 and [42, 43] give 42, while false and [] give the error.
std::expected<std::int64_t, std::string> read_create_answer(const json& answer) {
    if (auto id = integer_id(answer)) return *id;
    if (answer.is_array() && !answer.empty())
        if (auto id = integer_id(answer.front())) return *id;
    // Invalid UTF-8 in the answer is replaced, since a strict dump would throw while building the
    // error text.
    return std::unexpected(fmt::format("Unexpected create response: {}", answer.dump(-1, ' ', false, json::error_handler_t::replace)));
}

boost::asio::awaitable<std::expected<std::int64_t, std::string>> OdooConnector::create(std::string_view model,
                                                                                      json values) const {
    auto answer = co_await execute_kw(model, "create", json::array({std::move(values)}), json::object());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return read_create_answer(*answer);
}

boost::asio::awaitable<odoo::CallResult> OdooConnector::write(std::string_view model, std::vector<std::int64_t> ids,
                                                             json values) const {
    // Odoo takes the ids first and the values second, and gives every listed record the same
    // values.
    co_return co_await execute_kw(model, "write", json::array({json(std::move(ids)), std::move(values)}), json::object());
}

// Reports what connect stored, without asking the server: connected means that sign-in succeeded,
// not that the server can be reached now.
OdooStatus OdooConnector::status() const {
    return {.connected = uid_.has_value(),
            .uid = uid_,
            .url = url_,
            .db = db_,
            .edition = std::string(odoo::display(edition_.edition)),
            .server_version = edition_.server_version,
            .installed_modules = {edition_.installed_enterprise_modules.begin(),
                                  edition_.installed_enterprise_modules.end()}};
}

bool OdooConnector::is_model_blocked(std::string_view model) {
    return std::ranges::find(BLOCKED_MODELS, model) != BLOCKED_MODELS.end();
}

// Judges the model alone. An empty allowed_models permits everything but names nothing, so callers
// must look for an actual entry when this is true.
bool OdooConnector::needs_naming(std::string_view model) {
    return std::ranges::find(GUARDED_MODELS, model) != GUARDED_MODELS.end();
}

}  // namespace vellomar::odoo
