// The record view of the accounting tools: Customer and vendor invoices (Odoo model "account.move").
// Serialised with exactly these members in this order, which is what an agent reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace vellomar::odoo::models {

struct Invoice {
    std::int64_t id = 0;
    std::string number;
    std::string partner;
    std::string move_type;
    std::string status;
    double total = 0.0;
    double balance_due = 0.0;
    std::string payment_status;
    std::string date;
};
Invoice map_invoice(const nlohmann::json& record);
nlohmann::ordered_json to_json(const Invoice& view);

}  // namespace vellomar::odoo::models
