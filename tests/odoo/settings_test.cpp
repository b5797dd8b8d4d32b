// The [odoo] tables of config.toml and agent.toml, the permission lists and the resolver.
#include "core/toml.hpp"
#include "odoo/agent_config.hpp"
#include "odoo/config.hpp"

#include <gtest/gtest.h>

namespace vellomar::odoo {
namespace {

using odoo::AgentOdooConfig;
using odoo::OdooConfigResolver;
using odoo::OdooConfig;

core::tree::Node toml(std::string_view text) {
    auto doc = core::toml::parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? std::move(*doc) : core::tree::Node{};
}

TEST(OdooConfigReader, DefaultsKeysAndUnreadableTables) {
    const auto d = OdooConfig::from_toml(toml("[odoo]\nurl = \"https://erp.example.com\"\ndb = \"prod\"\nextra = 1\n"));
    EXPECT_EQ(d.url, "https://erp.example.com");
    EXPECT_EQ(d.db, "prod");
    EXPECT_EQ(d.protocol, "jsonrpc");
    EXPECT_EQ(d.auth_method, "api_key");
    EXPECT_TRUE(d.poll_enabled);
    EXPECT_EQ(d.poll_interval_seconds, 60u);
    EXPECT_EQ(d.poll_models, (std::vector<std::string>{"crm.lead", "sale.order"}));
    EXPECT_FALSE(d.webhook_enabled);
    EXPECT_TRUE(d.features_crm && d.features_sale && d.features_inventory && d.features_accounting);
    EXPECT_FALSE(d.features_project || d.features_hr);

    for (auto text : {"", "odoo = 3\n", "[odoo]\nurl = \"u\"\npoll_interval_seconds = \"60\"\n",
                      "[odoo]\nurl = \"u\"\npoll_interval_seconds = -1\n", "[odoo]\nurl = \"u\"\npoll_models = [1]\n"}) {
        const auto c = OdooConfig::from_toml(toml(text));
        EXPECT_EQ(c.url, "") << text;
        EXPECT_EQ(c.poll_interval_seconds, 60u) << text;
    }
}

TEST(AgentOdooConfigReader, OverridesNoneAndRefusals) {
    struct Case { std::string_view text; bool override_present; std::string error; };
    const Case cases[] = {
        {"", false, ""},
        {"[odoo]\n", false, ""},
        {"[odoo]\nallowed_models = []\n", false, ""},
        {"[odoo]\nprofile = \"\"\n", true, ""},
        {"[odoo]\ncompany_ids = [1]\n", true, ""},
        {"[odoo]\nallowed_models = \"crm.lead\"\n", false,
         "invalid type: string \"crm.lead\", expected a sequence for key `allowed_models` at line 2 column 18"},
        {"[odoo]\ncompany_ids = [3000000000]\n", false,
         "invalid value: integer `3000000000`, expected i32 for key `company_ids[0]` at line 2 column 16"},
        {"[odoo]\napi_key_enc = [\"k\"]\n", false, "invalid type: sequence, expected a string for key `api_key_enc` at line 2 column 15"},
    };
    for (const auto& c : cases) {
        const auto doc = toml(c.text);
        auto read = AgentOdooConfig::read_agent_toml(doc);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error);
            EXPECT_FALSE(AgentOdooConfig::from_agent_toml(doc)) << "the lenient reader sees no override";
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(read->has_value(), c.override_present) << c.text;
    }
}

TEST(AgentOdooConfigReader, PermitsModelsAndActions) {
    AgentOdooConfig a;
    EXPECT_TRUE(a.permits_model("anything") && a.permits("delete", "anything"));
    a.allowed_models = {"crm.lead"};
    a.allowed_actions = {"search", "write:crm.lead", "execute:a:b"};
    struct Case { std::string_view action, model; bool permitted; };
    for (auto [action, model, permitted] : {Case{"search", "sale.order", true}, {"write", "crm.lead", true},
                                            {"write", "sale.order", false}, {"create", "crm.lead", false},
                                            {"execute", "a:b", true}, {"execute", "a", false}, {"Search", "x", false}})
        EXPECT_EQ(a.permits(action, model), permitted) << action << " " << model;
    EXPECT_TRUE(a.permits_model("crm.lead"));
    EXPECT_FALSE(a.permits_model("CRM.lead"));
}

TEST(OdooResolver, PoolKeysFollowTheRegisteredProfile) {
    OdooConfigResolver r;
    EXPECT_EQ(r.pool_key_for("sales"), (odoo::PoolKey{"sales", "default"}));
    r.register_agent("sales", AgentOdooConfig{.allowed_models = {"crm.lead"}});
    EXPECT_EQ(r.pool_key_for("sales").second, "default");
    r.register_agent("sales", AgentOdooConfig{.profile = "eu"});
    EXPECT_EQ(r.pool_key_for("sales").second, "eu");
    EXPECT_TRUE(r.for_agent("sales")->allowed_models.empty()) << "a later override replaces the earlier one";
    EXPECT_FALSE(r.for_agent("Sales"));
}

}  // namespace
}  // namespace vellomar::odoo
