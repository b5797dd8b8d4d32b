// Which Odoo edition a server runs, told by the enterprise marker modules it has installed.
// Filled once by OdooConnector::connect; shown by odoo_connect and odoo_status.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace vellomar::odoo {
class OdooConnector;
}

namespace vellomar::odoo {

enum class Edition : std::uint8_t { Community, Enterprise, Unknown };

std::string_view display(Edition edition);

// Modules only the enterprise edition ships; any one of them installed makes a server
// Enterprise.
inline constexpr std::array<std::string_view, 8> ENTERPRISE_MODULES = {
    "web_studio", "approvals", "sign", "marketing_automation", "hr_payroll", "mrp_workorder", "quality_control",
    "documents"};

struct EditionGate {
    // "unknown" when the version answer names none; empty when detection failed.
    std::string server_version;
    std::set<std::string> installed_enterprise_modules;
    Edition edition = Edition::Unknown;

    static EditionGate unknown() { return {}; }

    // The server's version, then its installed marker modules; an error text when either call
    // fails.
    static boost::asio::awaitable<std::expected<EditionGate, std::string>> detect(
        const odoo::OdooConnector& connector);
};

}  // namespace vellomar::odoo
