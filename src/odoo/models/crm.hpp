// The record view of the crm tools: CRM leads and opportunities (Odoo model "crm.lead").
// Serialised with exactly these members in this order, which is what an agent reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vellomar::odoo::models {

struct CrmLead {
    std::int64_t id = 0;
    std::string name;
    std::string contact_name;
    std::string email;
    std::string phone;
    std::string stage;
    std::int64_t stage_id = 0;
    double expected_revenue = 0.0;
    double probability = 0.0;
    std::string salesperson;
    std::string team;
    std::string lead_type;
};
CrmLead map_crm_lead(const nlohmann::json& record);
nlohmann::ordered_json to_json(const CrmLead& view);

}  // namespace vellomar::odoo::models
