// The record views: the shared reading rules and each view's members in their order.
#include "odoo/models/accounting.hpp"
#include "odoo/models/crm.hpp"
#include "odoo/models/inventory.hpp"
#include "odoo/models/sale.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace vellomar::odoo::models {
namespace {

using nlohmann::json;

TEST(OdooViews, AnEmptyRecordGivesEveryMemberItsDefaultInOrder) {
    const json empty = json::object();
    EXPECT_EQ(to_json(map_crm_lead(empty)).dump(),
              R"({"id":0,"name":"","contact_name":"","email":"","phone":"","stage":"","stage_id":0,"expected_revenue":0.0,)"
              R"("probability":0.0,"salesperson":"","team":"","lead_type":"lead"})");
    EXPECT_EQ(to_json(map_sale_order(empty)).dump(),
              R"({"id":0,"name":"","customer":"","date":"","status":"","total":0.0,"salesperson":"","line_count":0})");
    EXPECT_EQ(to_json(map_product(empty)).dump(),
              R"({"id":0,"name":"","default_code":"","list_price":0.0,"qty_available":0.0,"virtual_available":0.0,"product_type":"consu"})");
    EXPECT_EQ(to_json(map_stock_quant(empty)).dump(), R"({"product":"","location":"","quantity":0.0,"reserved":0.0})");
    EXPECT_EQ(to_json(map_invoice(empty)).dump(),
              R"({"id":0,"number":"","partner":"","move_type":"","status":"","total":0.0,"balance_due":0.0,"payment_status":"","date":""})");
    EXPECT_EQ(to_json(map_crm_lead(json::array())).dump(), to_json(map_crm_lead(empty)).dump());
}

TEST(OdooViews, ReadingRules) {
    struct Case { std::string_view record; std::string_view member; json want; };
    const Case cases[] = {
        {R"({"partner_id":false})", "partner", ""},
        {R"({"partner_id":[3]})", "partner", ""},
        {R"({"partner_id":[3,"Acme"]})", "partner", "Acme"},
        {R"({"partner_id":["x","Acme"]})", "partner", "Acme"},
        {R"({"amount_total":100})", "total", 100.0},
        {R"({"amount_total":"100"})", "total", 0.0},
        {R"({"id":1.5})", "id", 0},
        {R"({"id":"4"})", "id", 0},
        {R"({"id":9223372036854775808})", "id", 0},
        {R"({"id":-4})", "id", -4},
        {R"({"name":false})", "number", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(map_invoice(json::parse(c.record)))[c.member], c.want) << c.record;

    auto lead = to_json(map_crm_lead(json::parse(R"({"stage_id":[4,"Won"],"type":"opportunity"})")));
    EXPECT_EQ(lead["stage_id"], 4);
    EXPECT_EQ(lead["stage"], "Won");
    EXPECT_EQ(lead["lead_type"], "opportunity");
    lead = to_json(map_crm_lead(json::parse(R"({"stage_id":5})")));
    EXPECT_EQ(lead["stage_id"], 5);
    EXPECT_EQ(lead["stage"], "");
    EXPECT_EQ(to_json(map_crm_lead(json::parse(R"({"stage_id":false})")))["stage_id"], 0);
    EXPECT_EQ(to_json(map_crm_lead(json::parse(R"({"stage_id":[]})")))["stage_id"], 0);

    EXPECT_EQ(to_json(map_sale_order(json::parse(R"({"order_line":[1,2,3]})")))["line_count"], 3);
    EXPECT_EQ(to_json(map_sale_order(json::parse(R"({"order_line":false})")))["line_count"], 0);
    EXPECT_EQ(to_json(map_product(json::parse(R"({"detailed_type":false})")))["product_type"], "consu");
    EXPECT_EQ(to_json(map_product(json::parse(R"({"detailed_type":"service"})")))["product_type"], "service");
    EXPECT_EQ(to_json(map_stock_quant(json::parse(R"({"product_id":[1,"Desk"],"location_id":[2,"WH/Stock"],"quantity":4,"reserved_quantity":1.5})"))).dump(),
              R"({"product":"Desk","location":"WH/Stock","quantity":4.0,"reserved":1.5})");
}

}  // namespace
}  // namespace vellomar::odoo::models
