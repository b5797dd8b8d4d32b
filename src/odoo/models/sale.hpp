// The record view of the sale tools: Sale orders and quotations (Odoo model "sale.order").
// Serialised with exactly these members in this order, which is what an agent reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vellomar::odoo::models {

struct SaleOrder {
    std::int64_t id = 0;
    std::string name;
    std::string customer;
    std::string date;
    std::string status;
    double total = 0.0;
    std::string salesperson;
    std::uint64_t line_count = 0;
};
SaleOrder map_sale_order(const nlohmann::json& record);
nlohmann::ordered_json to_json(const SaleOrder& view);

}  // namespace vellomar::odoo::models
