/*
 * Maps one Odoo sale order record to the SaleOrder view, and that view to JSON. The field readers
 * do the conversions; only the line count is worked out here.
 */
#include "odoo/models/sale.hpp"

#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo::models {

namespace {
// Counts the elements of order_line without looking into them: [4, 9, 12] gives 3, while a missing
// or non-array value gives 0.
std::uint64_t line_count(const nlohmann::json& record) {
    if (!record.is_object()) return 0;
    auto it = record.find("order_line");
    return it != record.end() && it->is_array() ? it->size() : 0;
}
}  // namespace

SaleOrder map_sale_order(const nlohmann::json& record) {
    return {
        .id = identifier(record, "id"),
        .name = text(record, "name"),
        .customer = relation_name(record, "partner_id"),
        .date = text(record, "date_order"),
        .status = text(record, "state"),
        .total = amount(record, "amount_total"),
        .salesperson = relation_name(record, "user_id"),
        .line_count = line_count(record),
    };
}

nlohmann::ordered_json to_json(const SaleOrder& view) {
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["name"] = view.name;
    out["customer"] = view.customer;
    out["date"] = view.date;
    out["status"] = view.status;
    out["total"] = view.total;
    out["salesperson"] = view.salesperson;
    out["line_count"] = view.line_count;
    return out;
}

}  // namespace vellomar::odoo::models
