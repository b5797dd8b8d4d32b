// The record views of the inventory tools: products with their stock levels, and the quantity of
// one product at one location (Odoo model "stock.quant").
// Serialised with exactly these members in this order, which is what an agent reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vellomar::odoo::models {

struct Product {
    std::int64_t id = 0;
    std::string name;
    std::string default_code;
    double list_price = 0.0;
    double qty_available = 0.0;
    double virtual_available = 0.0;
    std::string product_type;
};
Product map_product(const nlohmann::json& record);
nlohmann::ordered_json to_json(const Product& view);

struct StockQuant {
    std::string product;
    std::string location;
    double quantity = 0.0;
    double reserved = 0.0;
};
StockQuant map_stock_quant(const nlohmann::json& record);
nlohmann::ordered_json to_json(const StockQuant& view);

}  // namespace vellomar::odoo::models
