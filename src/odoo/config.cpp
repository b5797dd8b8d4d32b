/*
 * Turns the [odoo] table of a parsed config.toml into an OdooConfig. The schema ties TOML keys to
 * struct members, and from_toml finds the table and lets the record reader fill the struct through
 * it. No failure is reported to the caller.
 */
#include "odoo/config.hpp"

#include "core/record_io.hpp"

namespace vellomar {

template <>
struct core::record::Schema<odoo::OdooConfig> {
    using C = odoo::OdooConfig;
    static constexpr std::string_view name = "struct OdooConfig";
    // A member added to OdooConfig is read from the file only once it is listed here.
    static constexpr FieldInfo fields[] = {
        opt<&C::url>("url"),
        opt<&C::db>("db"),
        opt<&C::protocol>("protocol"),
        opt<&C::auth_method>("auth_method"),
        opt<&C::username>("username"),
        opt<&C::api_key_enc>("api_key_enc").concealed(),
        opt<&C::password_enc>("password_enc").concealed(),
        opt<&C::poll_enabled>("poll_enabled"),
        opt<&C::poll_interval_seconds>("poll_interval_seconds"),
        opt<&C::poll_models>("poll_models"),
        opt<&C::webhook_enabled>("webhook_enabled"),
        opt<&C::webhook_secret>("webhook_secret").concealed(),
        opt<&C::webhook_secret_enc>("webhook_secret_enc").concealed(),
        opt<&C::features_crm>("features_crm"),
        opt<&C::features_sale>("features_sale"),
        opt<&C::features_inventory>("features_inventory"),
        opt<&C::features_accounting>("features_accounting"),
        opt<&C::features_project>("features_project"),
        opt<&C::features_hr>("features_hr"),
    };
};

namespace odoo {

OdooConfig OdooConfig::from_toml(const core::tree::Node& root) {
    const auto* table = core::record::find(root, "odoo");
    if (!table) return {};
    // One value of the wrong type discards the whole table, so a good url beside a mistyped
    // poll_interval_seconds is lost too.
    return core::record::read<OdooConfig>(*table).value_or(OdooConfig{});
}

}  // namespace odoo
}  // namespace vellomar
