/*
 * Converts an Odoo lead record into a CrmLead and then into ordered JSON. The shared field readers
 * do most of the work; the stage is read twice, once for its name and once for its id.
 */
#include "odoo/models/crm.hpp"

#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo::models {

namespace {
// stage_id is a [id, name] pair, or a bare id.
std::int64_t stage_identifier(const nlohmann::json& record) {
    if (!record.is_object()) return 0;
    auto it = record.find("stage_id");
    if (it == record.end()) return 0;
    // An empty array is caught first because front() on it is undefined. [3, "Won"] gives 3, and
    // false gives 0.
    if (it->is_array()) return it->empty() ? 0 : integer_id(it->front()).value_or(0);
    return integer_id(*it).value_or(0);
}
}  // namespace

// A bare stage_id of 3 fills stage_id but leaves stage empty, as only a pair carries a name. A
// missing type is reported as "lead".
CrmLead map_crm_lead(const nlohmann::json& record) {
    return {
        .id = identifier(record, "id"),
        .name = text(record, "name"),
        .contact_name = text(record, "contact_name"),
        .email = text(record, "email_from"),
        .phone = text(record, "phone"),
        .stage = relation_name(record, "stage_id"),
        .stage_id = stage_identifier(record),
        .expected_revenue = amount(record, "expected_revenue"),
        .probability = amount(record, "probability"),
        .salesperson = relation_name(record, "user_id"),
        .team = relation_name(record, "team_id"),
        .lead_type = text(record, "type", "lead"),
    };
}

nlohmann::ordered_json to_json(const CrmLead& view) {
    // The assignments below fix the key order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["name"] = view.name;
    out["contact_name"] = view.contact_name;
    out["email"] = view.email;
    out["phone"] = view.phone;
    out["stage"] = view.stage;
    out["stage_id"] = view.stage_id;
    out["expected_revenue"] = view.expected_revenue;
    out["probability"] = view.probability;
    out["salesperson"] = view.salesperson;
    out["team"] = view.team;
    out["lead_type"] = view.lead_type;
    return out;
}

}  // namespace vellomar::odoo::models
