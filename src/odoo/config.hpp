// The [odoo] table of config.toml: where the Odoo server is, which database and user, the sealed
// credential, and the polling, webhook and feature settings the dashboard keeps. Read by
// odoo_connect on every call, never cached.
#pragma once

#include "core/tree.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vellomar::odoo {

struct OdooConfig {
    std::string url;
    std::string db;
    std::string protocol = "jsonrpc";
    std::string auth_method = "api_key";
    std::string username;
    std::string api_key_enc;
    std::string password_enc;
    bool poll_enabled = true;
    std::uint64_t poll_interval_seconds = 60;
    std::vector<std::string> poll_models = {"crm.lead", "sale.order"};
    bool webhook_enabled = false;
    std::string webhook_secret;
    std::string webhook_secret_enc;
    bool features_crm = true;
    bool features_sale = true;
    bool features_inventory = true;
    bool features_accounting = true;
    bool features_project = false;
    bool features_hr = false;

    // The [odoo] table of the parsed config.toml; a missing table, or one that does not fit
    // these types, gives the defaults (so url and db are empty and nothing can connect).
    static OdooConfig from_toml(const core::tree::Node& root);
};

}  // namespace vellomar::odoo
