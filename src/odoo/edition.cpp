/*
 * Works out a server's edition from two calls made through a connector that has signed in. detect
 * first asks for the version, then searches the module table for installed marker modules, and
 * derives the edition from whether it found one. A failed call ends detection with its error, and
 * no partly filled gate is returned.
 */
#include "odoo/edition.hpp"

#include "core/log.hpp"
#include "odoo/connector.hpp"
#include "odoo/rpc.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo {

namespace {
constexpr std::string_view EDITION_TARGET = "vellomar_odoo::edition";
}

std::string_view display(Edition edition) {
    switch (edition) {
        case Edition::Community: return "Community";
        case Edition::Enterprise: return "Enterprise";
        case Edition::Unknown: break;
    }
    // Reached by Unknown and by a value outside the enum.
    return "Unknown";
}

boost::asio::awaitable<std::expected<EditionGate, std::string>> EditionGate::detect(
    const odoo::OdooConnector& connector) {
    using nlohmann::json;
    // Odoo's version call needs no login, so neither uid nor secret is passed.
    auto version = co_await odoo::jsonrpc_call(connector.client(), connector.url(), "common", "version", json::array(),
                                              connector.timeouts());
    if (!version) co_return std::unexpected(std::move(version.error()));
    EditionGate gate;
    gate.server_version = "unknown";
    if (version->is_object())
        if (auto v = version->find("server_version"); v != version->end() && v->is_string())
            gate.server_version = v->get<std::string>();

    json names = json::array();
    for (auto name : ENTERPRISE_MODULES) names.push_back(name);
    // Conditions in an Odoo domain are joined by "and" by default, so a module that is known to
    // the server but not installed does not match.
    const json domain = json::array({json::array({"name", "in", std::move(names)}),
                                     json::array({"state", "=", "installed"})});
    // The limit of 20 leaves room for all 8 marker names.
    auto modules = co_await connector.search_read("ir.module.module", domain, {"name"}, 20);
    if (!modules) co_return std::unexpected(std::move(modules.error()));
    if (modules->is_array())
        for (const auto& record : *modules)
            if (record.is_object())
                if (auto n = record.find("name"); n != record.end() && n->is_string())
                    gate.installed_enterprise_modules.insert(n->get<std::string>());
    // One record named "sign" gives Enterprise; an empty list, or an answer that is not a list,
    // gives Community.
    gate.edition = gate.installed_enterprise_modules.empty() ? Edition::Community : Edition::Enterprise;
    log::emit(log::Level::Info, EDITION_TARGET, "Odoo edition detected",
              {{"edition", std::string(display(gate.edition))},
               {"version", gate.server_version},
               {"ee_modules", std::to_string(gate.installed_enterprise_modules.size())}});
    co_return gate;
}

}  // namespace vellomar::odoo
