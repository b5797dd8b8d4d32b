/*
 * Converts an Odoo invoice record into an Invoice and that view into the JSON an agent reads. Both
 * steps are pure field copies, so a new field must be added to each.
 */
#include "odoo/models/accounting.hpp"

#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo::models {

// Does not throw on absent or false fields: an invoice without a partner gets "", and a missing
// amount becomes 0.
Invoice map_invoice(const nlohmann::json& record) {
    return {
        .id = identifier(record, "id"),
        .number = text(record, "name"),
        .partner = relation_name(record, "partner_id"),
        .move_type = text(record, "move_type"),
        .status = text(record, "state"),
        .total = amount(record, "amount_total"),
        .balance_due = amount(record, "amount_residual"),
        .payment_status = text(record, "payment_state"),
        .date = text(record, "invoice_date"),
    };
}

nlohmann::ordered_json to_json(const Invoice& view) {
    // An ordered_json keeps insertion order, where plain json would sort the keys.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["number"] = view.number;
    out["partner"] = view.partner;
    out["move_type"] = view.move_type;
    out["status"] = view.status;
    out["total"] = view.total;
    out["balance_due"] = view.balance_due;
    out["payment_status"] = view.payment_status;
    out["date"] = view.date;
    return out;
}

}  // namespace vellomar::odoo::models
