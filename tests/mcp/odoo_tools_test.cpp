// The Odoo tools through `vellomar mcp-server` and `vellomar http-server` against the fake Odoo:
// a sealed key that connects and never shows, the tools' texts, per-agent access settings that
// refuse (and fail closed when unreadable), the generic tools' allow rule and the audit lines.
#include "fixture.hpp"

#include "fakes/odoo_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace vellomar::mcp::test {
namespace {

using vellomar::test::OdooFake;
using OdooCalls = std::vector<std::pair<std::string, json>>;

// The plain key. The fixture seals it into the configuration, and the tests search answers, log
// and audit for this exact text.
constexpr std::string_view ODOO_KEY = "odoo-key-123";

using OdooAnswer = ToolAnswer;

// Sets up a home with a sealed key and one agent, and a server holding a few records. Every test
// starts unconnected, so a session has to call odoo_connect before its data tools can work.
class OdooTools : public ::testing::Test {
protected:
    OdooTools() {
        // The key file has to exist before the value is sealed. It lies in the same home the
        // server runs on, which is how the server can open api_key_enc again.
        EXPECT_TRUE(security::load_or_create_keyfile(home.path()));
        sealed = security::encrypt_value(ODOO_KEY, home.path()).value();
        home.write("config.toml", fmt::format("[odoo]\nurl = \"{}\"\ndb = \"odoo\"\nusername = \"bot\"\napi_key_enc = \"{}\"\n",
                                              fake.url(), sealed));
        // This agent has no [odoo] section, so it works with the global settings, the profile
        // "default" and no limits of its own.
        home.write("agents/sales/agent.toml", "[agent]\nname = \"sales\"\n");
        // Lead 2 leaves out most fields on purpose, to show what the tools print for absent ones.
        fake.add_records("crm.lead", {json::parse(R"({"id":1,"name":"Desk deal","stage_id":[2,"New"],"user_id":[5,"Mia"],"type":"opportunity","expected_revenue":1200})"),
                                      json::parse(R"({"id":2,"name":"Chairs","stage_id":[3,"Won"],"email_from":"a@b.c"})")});
        fake.add_records("crm.stage", {json::parse(R"({"id":2,"name":"New"})"), json::parse(R"({"id":3,"name":"Won"})")});
        fake.add_records("sale.order", {json::parse(R"({"id":7,"name":"S0007","partner_id":[9,"Acme"],"state":"draft","amount_total":50,"order_line":[1,2]})")});
    }

    // One stdio session of `agent`: the calls in order, their answers in order.
    std::vector<OdooAnswer> session(const std::string& agent, const OdooCalls& calls, std::string* err = nullptr,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
        // The agent is chosen by the environment, so one session speaks for one agent only.
        env.emplace_back("VELLOMAR_AGENT_ID", agent);
        return stdio_session(calls, std::move(env), err);
    }

    // No file means that nothing was audited and reads as empty text, so tests can search the
    // result without checking first.
    std::string audit() const { return std::filesystem::exists(home / "tool_calls.jsonl") ? home.read("tool_calls.jsonl") : ""; }

    vellomar::test::TempHome home;
    OdooFake fake;
    std::string sealed;
};

TEST_F(OdooTools, AConnectedAgentWorksWithCrmAndSalesAndTheKeyNeverShows) {
    std::string err;
    // Answers are read by position below, a[0] for the first call. Most numbers are passed as text
    // because that is the form these tools accept; the few bare numbers are there to be refused or
    // ignored.
    auto a = session("sales",
                     {{"odoo_status", {}},
                      {"odoo_crm_leads", {}},
                      {"odoo_connect", {}},
                      {"odoo_status", {}},
                      {"odoo_crm_leads", {{"stage", "won"}, {"limit", "5"}}},
                      {"odoo_crm_create_lead", {{"name", "Lamps"}, {"email", ""}, {"expected_revenue", "12.5"}}},
                      {"odoo_crm_update_stage", {{"lead_id", "1"}, {"stage_name", "wo"}}},
                      {"odoo_crm_update_stage", {{"lead_id", "1"}, {"stage_name", "Lost"}}},
                      {"odoo_crm_update_stage", {{"lead_id", 1}, {"stage_name", "Won"}}},
                      {"odoo_sale_orders", {{"limit", 5}}},
                      {"odoo_sale_confirm", {{"order_id", "7"}}},
                      {"odoo_payment_status", {{"invoice_id", "99"}}},
                      {"odoo_report", {{"report_name", "account.report_invoice"}, {"record_id", "42"}}},
                      {"odoo_report", {{"report_name", "nope"}, {"record_id", "42"}}},
                      {"odoo_nothing", {}}},
                     &err, {{"VELLOMAR_LOG", "debug"}});
    // Before odoo_connect both the status tool and a data tool give this text, and it counts as an
    // error.
    const std::string not_connected = "Odoo not connected for agent 'sales'. Call odoo_connect first.";
    EXPECT_EQ(a[0].text, not_connected);
    EXPECT_TRUE(a[0].is_error);
    EXPECT_EQ(a[1].text, not_connected);
    EXPECT_EQ(a[2].text, fmt::format("Connected to Odoo {} (odoo) — Community v17.0\n  agent=sales, profile=default", fake.url()));
    EXPECT_FALSE(a[2].is_error);
    EXPECT_EQ(a[3].text, fmt::format("Odoo connected (agent=sales, profile=default): {} (odoo)\nEdition: Community\nVersion: "
                                     "17.0\nUser ID: 7\nEE modules: none", fake.url()));
    // Only lead 2 is in the stage that "won" matches without regard to case. Its absent fields
    // come out as empty text or 0.0, and the missing type as "lead".
    EXPECT_EQ(a[4].text, R"([
  {
    "id": 2,
    "name": "Chairs",
    "contact_name": "",
    "email": "a@b.c",
    "phone": "",
    "stage": "Won",
    "stage_id": 3,
    "expected_revenue": 0.0,
    "probability": 0.0,
    "salesperson": "",
    "team": "",
    "lead_type": "lead"
  }
])");
    EXPECT_EQ(a[5].text, "CRM lead created (ID: 102)");
    // "wo" is enough to find the stage Won with id 3. The answer repeats the text as the caller
    // wrote it, not the name of the stage found.
    EXPECT_EQ(a[6].text, "Lead 1 moved to stage 'wo'");
    EXPECT_EQ(a[7].text, "Error: Stage 'Lost' not found");
    // A bare 1 counts as no lead_id, whereas the text "1" was accepted two calls before.
    EXPECT_EQ(a[8].text, "Error: lead_id and stage_name are required");
    EXPECT_TRUE(a[9].text.starts_with("[\n  {\n    \"id\": 7,\n    \"name\": \"S0007\",\n    \"customer\": \"Acme\"")) << a[9].text;
    EXPECT_EQ(a[10].text, "Order 7 confirmed");
    // Failures met while carrying out the call begin with "Odoo error:", while refused arguments
    // begin with "Error:".
    EXPECT_EQ(a[11].text, "Odoo error: Invoice 99 not found");
    EXPECT_TRUE(a[11].is_error);
    EXPECT_EQ(a[12].text, "Report 'account.report_invoice' generated for record 42. Download from Odoo.");
    EXPECT_EQ(a[13].text, "Odoo error: Report generation failed: Odoo error: The report could not be found");
    EXPECT_EQ(a[14].text, "Odoo error: Unknown Odoo tool: odoo_nothing");

    // What went to Odoo.
    auto leads = fake.calls_on("crm.lead");
    // The three entries read below are the search, the create and the write, in the order of the
    // calls. The refused stage changes sent no write in between.
    ASSERT_GE(leads.size(), 3u);
    // In execute_kw the arguments are database, user id, key, model, method, then the positional
    // list at 5 and the named options at 6.
    EXPECT_EQ(leads[0].args[5], json::parse(R"([[["stage_id.name","ilike","won"]]])"));
    EXPECT_EQ(leads[0].args[6]["limit"], 5);
    // An empty email is still sent as an empty field, and the text "12.5" becomes the number 12.5.
    EXPECT_EQ(leads[1].args[5][0], json::parse(R"({"name":"Lamps","type":"lead","email_from":"","expected_revenue":12.5})"));
    // The write carries the id list [1] and the stage id 3, which was looked up from "wo".
    EXPECT_EQ(leads[2].args[5], json::parse(R"([[1],{"stage_id":3}])"));
    EXPECT_EQ(fake.calls_on("sale.order")[0].args[6]["limit"], 20) << "a number that is not text is no limit";
    EXPECT_EQ(fake.calls_on("sale.order")[1].args[5], json::parse("[[7]]"));

    // The audit: one line per data call that reached its step, none for refusals of validation.
    const auto log = audit();
    EXPECT_NE(log.find(R"("params_summary":"profile=default; tool=odoo_crm_leads; ok=true")"), std::string::npos) << log;
    // The missing invoice was found out by asking Odoo, so this call is audited, with a failure.
    EXPECT_NE(log.find(R"("params_summary":"profile=default; tool=odoo_payment_status; ok=false","success":false)"),
              std::string::npos);
    // Two stage changes failed, one for an unknown stage and one for its arguments, and neither
    // may leave a line.
    EXPECT_EQ(log.find("odoo_crm_update_stage; ok=false"), std::string::npos);

    // The key travels only inside request bodies.
    EXPECT_NE(err.find("Odoo JSON-RPC call"), std::string::npos);
    for (const auto& text : {err, log})
        EXPECT_EQ(text.find(ODOO_KEY), std::string::npos);
    for (const auto& answer : a) EXPECT_EQ(answer.text.find(ODOO_KEY), std::string::npos);
}

TEST_F(OdooTools, StockQuotationAndInvoiceToolsSendTheirRequests) {
    // The product has no quantities, so both must be printed as 0.0.
    fake.add_records("product.product", {json::parse(R"({"id":4,"name":"Desk","detailed_type":"product","list_price":99.5})")});
    auto a = session("sales", {{"odoo_connect", {}},
                               {"odoo_sale_create_quotation", {{"partner_id", "9"}, {"product_id", "4"}}},
                               {"odoo_sale_create_quotation", {{"partner_id", "9"}, {"product_id", "0"}}},
                               {"odoo_inventory_products", {{"query", "des"}}},
                               {"odoo_inventory_check", {{"product_id", "4"}}},
                               {"odoo_invoice_list", {{"status", "Paid"}}},
                               {"odoo_invoice_list", {{"status", "paid"}}}});
    EXPECT_EQ(a[1].text, "Quotation created (ID: 101)");
    // A product_id of "0" is treated like a missing one and sends nothing, so the first sale.order
    // call below is the accepted quotation.
    EXPECT_EQ(a[2].text, "Error: partner_id and product_id are required");
    EXPECT_EQ(a[3].text, "[\n  {\n    \"id\": 4,\n    \"name\": \"Desk\",\n    \"default_code\": \"\",\n    \"list_price\": 99.5,\n"
                         "    \"qty_available\": 0.0,\n    \"virtual_available\": 0.0,\n    \"product_type\": \"product\"\n  }\n]");
    // There are no stock records, so the answer is an empty list and not an error. What matters is
    // the request, checked below.
    EXPECT_EQ(a[4].text, "[]");
    EXPECT_EQ(a[5].text, "[]");
    // The triple 0, 0, values is Odoo's command for creating a line together with its order. No
    // quantity was given, so 1.0 is sent.
    EXPECT_EQ(fake.calls_on("sale.order")[0].args[5][0],
              json::parse(R"({"partner_id":9,"order_line":[[0,0,{"product_id":4,"product_uom_qty":1.0}]]})"));
    // The restriction to storable products is sent along with the caller's text, not instead of
    // it.
    EXPECT_EQ(fake.calls_on("product.product")[0].args[5][0], json::parse(R"([["detailed_type","=","product"],["name","ilike","des"]])"));
    auto quants = fake.calls_on("stock.quant");
    ASSERT_EQ(quants.size(), 1u);
    EXPECT_EQ(quants[0].args[5][0], json::parse(R"([["product_id","=",4]])"));
    // No limit was given in the call; this tool then asks for 10.
    EXPECT_EQ(quants[0].args[6]["limit"], 10);
    auto invoices = fake.calls_on("account.move");
    ASSERT_EQ(invoices.size(), 2u);
    // "Paid" with a capital is not taken as a status, so the search runs on the move type alone.
    // "paid" in the second call adds its condition after that one.
    EXPECT_EQ(invoices[0].args[5][0], json::parse(R"([["move_type","in",["out_invoice","in_invoice"]]])"));
    EXPECT_EQ(invoices[1].args[5][0][1], json::parse(R"(["payment_state","=","paid"])"));
}

TEST_F(OdooTools, AccessSettingsRefuseWhatTheyDoNotAllow) {
    // "search" holds for both allowed models, while "execute:sale.order" allows executing on that
    // one model only.
    home.write("agents/viewer/agent.toml", "[agent]\nname = \"viewer\"\n[odoo]\nprofile = \"eu\"\nallowed_models = [\"crm.lead\", \"sale.order\"]\n"
                                           "allowed_actions = [\"search\", \"execute:sale.order\"]\n");
    auto a = session("viewer", {{"odoo_connect", {}},
                                {"odoo_crm_leads", {}},
                                {"odoo_crm_create_lead", {{"name", "x"}}},
                                {"odoo_inventory_products", {}},
                                {"odoo_execute", {{"model", "sale.order"}, {"method", "write"}, {"ids", "[7]"}}},
                                {"odoo_execute", {{"model", "sale.order"}, {"method", "action_confirm"}, {"ids", "[7]"}}},
                                {"odoo_search", {{"model", "sale.order"}, {"fields", " name , state "}}},
                                {"odoo_search", {}}});
    EXPECT_TRUE(a[0].text.ends_with("agent=viewer, profile=eu")) << a[0].text;
    EXPECT_FALSE(a[1].is_error);
    // The model is on the list, so this refusal comes from the action. For the products below it
    // is the model that is not listed.
    EXPECT_EQ(a[2].text, "Error: Odoo permission denied: action 'create' on model 'crm.lead' is not in this agent's allowed_actions list");
    EXPECT_EQ(a[3].text, "Error: Odoo permission denied: model 'product.product' is not in this agent's allowed_models list");
    // A write sent through odoo_execute is judged as the action "write", which the execute entry
    // does not cover. The method action_confirm is judged as "execute" and passes.
    EXPECT_EQ(a[4].text, "Error: Odoo permission denied: action 'write' on model 'sale.order' is not in this agent's allowed_actions list");
    EXPECT_EQ(a[5].text, "true");
    // The blanks around the field names are trimmed, and the id is returned although it was not
    // asked for.
    EXPECT_EQ(a[6].text, "[\n  {\n    \"id\": 7,\n    \"name\": \"S0007\",\n    \"state\": \"draft\"\n  }\n]");
    EXPECT_EQ(a[7].text, "Error: model is required");
    const auto log = audit();
    // A permission refusal does leave an audit line, with model, action and reason in the summary,
    // so it can be told apart from a call that ran and failed.
    EXPECT_NE(log.find(R"("agent_id":"viewer","params_summary":"DENIED: crm.lead/create — action 'create' on model 'crm.lead' is not in )"
                       R"(this agent's allowed_actions list","success":false,"timestamp")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("profile=eu; tool=odoo_crm_leads; ok=true"), std::string::npos);
    // The refusal comes before anything is sent; a rule applied only to the answer would leave a
    // call here.
    EXPECT_TRUE(fake.calls_on("product.product").empty());
    EXPECT_EQ(fake.calls_on("sale.order").size(), 2u) << "the confirmation and the search, not the write";
}

TEST_F(OdooTools, TheGenericToolsReachOnlyNamedUnblockedModelsAndPublicMethods) {
    struct Case { std::string tool; json args; std::string text; };
    // Each row breaks one rule. Names with a capital, with a quote and bracket or of 129
    // characters are refused like a blocked model, and "Unlink" shows that a capital does not get
    // a method through. The ids must be numbers inside an array, so the text "7" is refused, and
    // 200 nested brackets are refused as a domain.
    const std::vector<Case> cases = {
        {"odoo_search", {{"model", "res.users"}}, "Error: Model 'res.users' is blocked for security reasons"},
        {"odoo_search", {{"model", "Crm.lead"}}, "Error: Model 'Crm.lead' is blocked for security reasons"},
        {"odoo_search", {{"model", "crm.lead\"]"}}, "Error: Model 'crm.lead\"]' is blocked for security reasons"},
        {"odoo_search", {{"model", std::string(129, 'a')}}, fmt::format("Error: Model '{}' is blocked for security reasons", std::string(129, 'a'))},
        {"odoo_execute", {{"model", "res.partner"}, {"method", "read"}}, "Error: Model 'res.partner' is blocked"},
        {"odoo_execute", {{"model", "sale.order"}, {"method", "_action_cancel"}}, "Error: Method '_action_cancel' is blocked for security reasons"},
        {"odoo_execute", {{"model", "sale.order"}, {"method", "Unlink"}}, "Error: Method 'Unlink' is blocked for security reasons"},
        {"odoo_execute", {{"model", "sale.order"}, {"method", "read"}, {"ids", "not json"}}, "Error: ids must be a JSON array of record ids"},
        {"odoo_execute", {{"model", "sale.order"}, {"method", "read"}, {"ids", "[\"7\"]"}}, "Error: ids must be a JSON array of record ids"},
        {"odoo_search", {{"model", "crm.lead"}, {"domain", "{\"name\":1}"}}, "Error: domain must be a JSON array of conditions"},
        {"odoo_search", {{"model", "crm.lead"}, {"domain", 5}}, "Error: domain must be a JSON array of conditions"},
        {"odoo_search", {{"model", "crm.lead"}, {"domain", std::string(200, '[') + std::string(200, ']')}},
         "Error: domain must be a JSON array of conditions"},
        {"odoo_report", {{"report_name", "account.report_invoice"}, {"record_id", 42}}, "Error: report_name and record_id are required"},
    };
    // Connecting first makes sure the refusals come from the rules and not from a missing
    // connection. It also shifts the answers by one, so case i is answered in a[i + 1].
    OdooCalls calls{{"odoo_connect", {}}};
    for (const auto& c : cases) calls.emplace_back(c.tool, c.args);
    // The domain is given here as a real array instead of text, and that is accepted. The call
    // succeeds after all the refusals, so the session is still connected and working.
    calls.push_back({"odoo_search", {{"model", "crm.lead"}, {"domain", json::parse(R"([["name","ilike","desk"]])")}}});
    auto a = session("sales", calls);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(a[i + 1].text, cases[i].text) << cases[i].args;
        EXPECT_TRUE(a[i + 1].is_error);
    }
    EXPECT_EQ(a.back().text, "[\n  {\n    \"id\": 1,\n    \"name\": \"Desk deal\"\n  }\n]");
    EXPECT_EQ(fake.count("object", "execute_kw"), 2u) << "the edition look-up and the last search only";
}

// Models that install or run code or hold credentials: an agent with no allow list, or one that
// does not name them, never reaches them; one whose allowed_models names a model reaches it.
TEST_F(OdooTools, CodeAndCredentialModelsNeedTheAllowListToNameThem) {
    // This agent has an allow list that names an ordinary model only; the second agent's list
    // names one of the restricted models.
    home.write("agents/shop/agent.toml", "[agent]\nname = \"shop\"\n[odoo]\nallowed_models = [\"sale.order\"]\n");
    home.write("agents/web/agent.toml", "[agent]\nname = \"web\"\n[odoo]\nallowed_models = [\"ir.ui.view\"]\n");
    // The server would answer these methods with true. A refusal in the test can therefore only
    // come from the tools, not from a model the server does not know.
    fake.configure([](OdooFake::Settings& s) {
        s.method_results["ir.module.module.button_immediate_install"] = true;
        s.method_results["res.config.settings.execute"] = true;
        s.method_results["ir.ui.view.write"] = true;
    });
    // Kept in one list so that both agents are given the same calls. The last part of the test
    // picks entries 3 and 0 by index.
    const OdooCalls attacks = {
        {"odoo_execute", {{"model", "ir.module.module"}, {"method", "button_immediate_install"}, {"ids", "[1]"}}},
        {"odoo_execute", {{"model", "res.config.settings"}, {"method", "execute"}, {"ids", "[1]"}}},
        {"odoo_search", {{"model", "res.users.apikeys"}, {"fields", "name,key"}}},
        {"odoo_execute", {{"model", "ir.ui.view"}, {"method", "write"}, {"ids", "[1]"}}},
        {"odoo_execute", {{"model", "base.module.upgrade"}, {"method", "upgrade_module"}, {"ids", "[1]"}}},
        {"odoo_execute", {{"model", "res.users.apikeys.description"}, {"method", "make_key"}, {"ids", "[1]"}}},
    };
    // The first has no allow list, the second has one without these models. Both must get the same
    // refusal, although an agent without a list may reach ordinary models.
    for (const auto* agent : {"sales", "shop"}) {
        OdooCalls calls{{"odoo_connect", {}}};
        calls.insert(calls.end(), attacks.begin(), attacks.end());
        auto a = session(agent, calls);
        ASSERT_EQ(a.size(), calls.size());
        // Starts at 1 because answer 0 belongs to odoo_connect.
        for (std::size_t i = 1; i < a.size(); ++i) {
            const auto model = calls[i].second["model"].get<std::string>();
            EXPECT_EQ(a[i].text, fmt::format("Error: Odoo permission denied: model '{}' can install or run code or holds credentials; it "
                                             "is reached only when this agent's allowed_models names it",
                                             model))
                << agent << " " << model;
        }
    }
    // The edition look-up at each connect reads the module list; nothing else reaches these.
    for (const auto* model : {"ir.module.module", "res.config.settings", "res.users.apikeys", "ir.ui.view", "base.module.upgrade",
                              "res.users.apikeys.description"})
        for (const auto& call : fake.calls_on(model)) EXPECT_EQ(call.model + "." + call.model_method, "ir.module.module.search_read");

    // Naming ir.ui.view opens that model alone; the module install is still refused to the same
    // agent.
    auto named = session("web", {{"odoo_connect", {}}, attacks[3], attacks[0]});
    EXPECT_EQ(named[1].text, "true");
    EXPECT_TRUE(named[2].text.starts_with("Error: Odoo permission denied: model 'ir.module.module'")) << named[2].text;
    // The one call is the agent web's write; those of the other two never arrived.
    EXPECT_EQ(fake.calls_on("ir.ui.view").size(), 1u);
}

// A server that echoes the request in its error or its answer: the connector's own key never
// reaches the tool result, the log or the audit.
TEST_F(OdooTools, AServerThatEchoesTheKeyNeverPutsItInAResult) {
    // The error repeats the key in the middle of a request. The result holds it twice, once inside
    // a value and once as the name of a member, since replacing it in values alone would leave the
    // second.
    fake.configure([](OdooFake::Settings& s) {
        s.method_errors["sale.order.action_confirm"] = std::string("Invalid call [\"odoo\", 7, \"") + std::string(ODOO_KEY) + "\", \"sale.order\"]";
        s.method_results["sale.order.action_quote"] = json{{"echo", std::string("key=") + std::string(ODOO_KEY)}, {std::string(ODOO_KEY), 1}};
    });
    std::string err;
    auto a = session("sales",
                     {{"odoo_connect", {}},
                      {"odoo_execute", {{"model", "sale.order"}, {"method", "action_confirm"}, {"ids", "[7]"}}},
                      {"odoo_execute", {{"model", "sale.order"}, {"method", "action_quote"}, {"ids", "[7]"}}}},
                     &err, {{"VELLOMAR_LOG", "debug"}});
    ASSERT_EQ(a.size(), 3u);
    // Only the key is replaced and the rest of the message stays readable.
    EXPECT_EQ(a[1].text, "Odoo error: Odoo error: Invalid call [\"odoo\", 7, \"[credential removed]\", \"sale.order\"]");
    EXPECT_NE(a[2].text.find("key=[credential removed]"), std::string::npos) << a[2].text;
    // This also covers the member name, which the check above does not look at.
    for (const auto& answer : a) EXPECT_EQ(answer.text.find(ODOO_KEY), std::string::npos) << answer.text;
    // The log runs at debug level here, where the calls themselves are logged.
    EXPECT_EQ(err.find(ODOO_KEY), std::string::npos);
    EXPECT_EQ(audit().find(ODOO_KEY), std::string::npos);
}

TEST_F(OdooTools, UnreadableAccessSettingsRefuseTheConnection) {
    // The first file is valid TOML with a text where a list belongs; the second is not valid TOML
    // at all.
    home.write("agents/broken/agent.toml", "[odoo]\nallowed_models = \"crm.lead\"\n");
    home.write("agents/garbled/agent.toml", "[odoo\n");
    struct Case { std::string agent, reason; };
    // "nobody" has no settings file, and "a.b" is turned down for its id. An empty reason means
    // that only the start of the message is compared.
    for (const auto& c : {Case{"broken", "invalid type: string \"crm.lead\", expected a sequence for key `allowed_models` at line 2 column 18"},
                          {"garbled", ""}, {"nobody", ""}, {"a.b", "the agent id is not valid"}}) {
        auto a = session(c.agent, {{"odoo_connect", {}}, {"odoo_crm_leads", {}}});
        const auto head = fmt::format("Error: Odoo access settings of agent '{}' cannot be read: ", c.agent);
        EXPECT_TRUE(a[0].text.starts_with(head)) << a[0].text;
        if (!c.reason.empty()) EXPECT_EQ(a[0].text, head + c.reason);
        // A refused connect leaves no connector behind, so the next tool is refused too instead of
        // running without limits.
        EXPECT_EQ(a[1].text, fmt::format("Odoo not connected for agent '{}'. Call odoo_connect first.", c.agent));
    }
    // Unreadable settings stop the connect before the sign-in, so the server sees no call from any
    // of the four agents.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(OdooTools, ConnectFailuresNameTheirCause) {
    struct Case { std::string config, text; };
    // A complete section except for the credential; the cases below add one or leave it out.
    const std::string base = fmt::format("[odoo]\nurl = \"{}\"\ndb = \"odoo\"\nusername = \"bot\"\n", fake.url());
    // An empty db counts as not configured. A credential that is missing, one that cannot be
    // opened and an address that is not accepted each get a message of their own.
    const Case cases[] = {
        {"[odoo]\nurl = \"x\"\ndb = \"\"\n", "Error: Odoo not configured. Add [odoo] section to config.toml with url and db."},
        {"[odoo\n", "Error: Invalid config.toml: "},
        {base, "Error: Odoo connection failed: no Odoo credential configured (api_key_enc / password_enc both empty)"},
        {base + "api_key_enc = \"AAAA\"\n", "Error: Odoo connection failed: Odoo credential not found or could not be decrypted"},
        {fmt::format("[odoo]\nurl = \"http://odoo.example.com\"\ndb = \"odoo\"\napi_key_enc = \"{}\"\n", sealed),
         "Error: Odoo connection failed: [odoo] url: an http:// address is accepted only for a loopback host"},
    };
    for (const auto& c : cases) {
        // Replaces the configuration written by the fixture. Each session reads the file anew, so
        // every case sees its own.
        home.write("config.toml", c.config);
        auto a = session("sales", {{"odoo_connect", {}}});
        // Only the start is compared, because a parse error goes on with details after the colon.
        EXPECT_TRUE(a[0].text.starts_with(c.text)) << a[0].text;
    }
    std::filesystem::remove(home / "config.toml");
    EXPECT_TRUE(session("sales", {{"odoo_connect", {}}})[0].text.starts_with("Error: Cannot read config.toml: "));
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(OdooTools, ConcurrentCallsOverHttpShareOneSignInAndUseTheirOwnConnections) {
    // The key a client shows to the HTTP server; it has nothing to do with the key used for Odoo.
    constexpr std::string_view API_KEY = "vlm_dev_0123456789abcdef0123456789abcdef";
    // Added to the end of the fixture's configuration, so the [odoo] section stays in force. The
    // creation time is the current one, and the scope is the one the Odoo calls below run under.
    home.write("config.toml", home.read("config.toml") +
                                  fmt::format("[mcp_keys.{}]\nclient_id = \"erp\"\ncreated_at = \"{}\"\nscopes = [\"odoo:read\"]\n",
                                              API_KEY, core::to_rfc3339(core::now_utc())));
    // Holds each search open for 300 ms so that the eight overlap. Without the delay one could
    // finish early and hand its connection to the next, and fewer than eight would be seen.
    fake.configure([](auto& s) { s.model_delay["crm.lead"] = std::chrono::milliseconds(300); });
    const auto port = gatest::free_port();
    gatest::Process server(home.path(), {"http-server", "--bind", fmt::format("127.0.0.1:{}", port)},
                           {{"VELLOMAR_AGENT_ID", "sales"}});
    bool up = false;
    // Up to 1200 tries with 50 ms between them, about a minute, but it ends early when the server
    // process has stopped.
    for (int i = 0; i < 1200 && !up && server.running(); ++i) {
        try {
            // Until the port is open the call throws, which here only means trying again.
            up = testnet::http_call(port, "GET", "/healthz").status == 200;
        } catch (const std::exception&) {
        }
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << server.err();
    // Sends one JSON-RPC tools/call with empty arguments and returns the parsed answer. It keeps
    // no state between calls, so the threads below can share it.
    auto call = [&](std::string_view tool) {
        const json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", json::object()}}}};
        auto r = testnet::http_call(port, "POST", "/mcp/v1/call",
                                    {{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", API_KEY)}}, body.dump());
        return json::parse(r.body);
    };
    // "Connected to Odoo" is 17 characters long. The connect runs alone and first, so the threads
    // find a connector ready.
    ASSERT_EQ(call("odoo_connect")["result"]["content"][0]["text"].get<std::string>().substr(0, 17), "Connected to Odoo");
    // Each thread fills its own element, and all are joined before any is read.
    std::vector<json> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) threads.emplace_back([&, i] { answers[i] = call("odoo_crm_leads"); });
    for (auto& t : threads) t.join();
    // A successful answer may leave isError out, which counts as false.
    for (const auto& a : answers) EXPECT_FALSE(a["result"].value("isError", false)) << a.dump();
    auto searches = fake.calls_on("crm.lead");
    ASSERT_EQ(searches.size(), 8u);
    std::set<std::uint64_t> connections;
    for (const auto& s : searches) connections.insert(s.connection);
    // Eight different connection numbers show that no search waited for another one's connection.
    EXPECT_EQ(connections.size(), 8u);
    // The sign-in of odoo_connect served all eight searches.
    EXPECT_EQ(fake.count("common", "authenticate"), 1u);
}

}  // namespace
}  // namespace vellomar::mcp::test
