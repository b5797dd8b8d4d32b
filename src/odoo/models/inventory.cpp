/*
 * Converts product and stock records into the views of the inventory tools, and those views into
 * JSON with a fixed key order. Each map function reads with the shared field rules, so unusable
 * values become defaults, not errors.
 */
#include "odoo/models/inventory.hpp"

#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo::models {

// An unset default_code arrives as false and becomes "". A record without detailed_type is
// reported as "consu".
Product map_product(const nlohmann::json& record) {
    return {
        .id = identifier(record, "id"),
        .name = text(record, "name"),
        .default_code = text(record, "default_code"),
        .list_price = amount(record, "list_price"),
        .qty_available = amount(record, "qty_available"),
        .virtual_available = amount(record, "virtual_available"),
        .product_type = text(record, "detailed_type", "consu"),
    };
}

nlohmann::ordered_json to_json(const Product& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = view.id;
    out["name"] = view.name;
    out["default_code"] = view.default_code;
    out["list_price"] = view.list_price;
    out["qty_available"] = view.qty_available;
    out["virtual_available"] = view.virtual_available;
    out["product_type"] = view.product_type;
    return out;
}

// Product and location keep only their display names: [8, "WH/Stock"] becomes "WH/Stock", and the
// id is dropped.
StockQuant map_stock_quant(const nlohmann::json& record) {
    return {
        .product = relation_name(record, "product_id"),
        .location = relation_name(record, "location_id"),
        .quantity = amount(record, "quantity"),
        .reserved = amount(record, "reserved_quantity"),
    };
}

// The quantity is passed on as read, with reserved beside it and not subtracted.
nlohmann::ordered_json to_json(const StockQuant& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["product"] = view.product;
    out["location"] = view.location;
    out["quantity"] = view.quantity;
    out["reserved"] = view.reserved;
    return out;
}

}  // namespace vellomar::odoo::models
