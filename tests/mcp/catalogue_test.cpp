// The catalogue as clients and the dispatch see it: every tool once in its fixed order, the
// texts the model reads, and the facts each row gives the dispatch.
#include "mcp/catalogue.hpp"

#include "core/utf8.hpp"
#include "support/regex_match.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <vector>

namespace vellomar::mcp::test {
namespace {

using nlohmann::json;

// Gives the catalogue's own row, not a copy. The name must be one that `find_tool` knows.
const ToolDef& row(std::string_view name) {
    const auto* tool = find_tool(name);
    EXPECT_NE(tool, nullptr) << name;
    return *tool;
}

TEST(Catalogue, HasEveryToolOnceInTheFixedOrder) {
    auto tools = tool_catalogue();
    // The count is exact, so adding or removing a tool means changing it here; the pages checked
    // in the last test must follow too.
    ASSERT_EQ(tools.size(), 125u);
    EXPECT_EQ(tools.front().name, "send_message");
    EXPECT_EQ(tools.back().name, "shared_skill_adopt");
    for (const auto& t : tools) {
        // Compares addresses, not names. If two rows shared a name, `find_tool` could return only
        // one of them and the other would fail here, which is how the test shows that each name
        // occurs once.
        EXPECT_EQ(find_tool(t.name), &t) << t.name;
        EXPECT_NE(t.handler, nullptr) << t.name;
    }
    // Unlisted "odoo_" names reach the Odoo family; nothing else without a row does.
    ASSERT_NE(find_tool("odoo_nonexistent"), nullptr);
    EXPECT_EQ(find_tool("odoo_nonexistent")->name, "odoo_");
    // Lookup is exact: case counts, a trailing space is not trimmed, and `odoo` without its
    // underscore does not reach the family row.
    for (auto none : {"", "odoo", "Odoo_search", "WIKI_READ", "wiki_read "}) EXPECT_EQ(find_tool(none), nullptr) << none;

    // The `auto` return type makes this a copy, so the result does not refer into the schema
    // object built for the call.
    auto schema = [](std::string_view name) { return build_tool_schema(row(name))["inputSchema"]; };
    // A tool without parameters still gets an empty `properties` object and an empty `required`
    // array; neither is left out.
    EXPECT_EQ(schema("list_agents"), json::parse(R"({"properties":{},"required":[],"type":"object"})"));
    // JSON arrays compare in order, so this fixes the sequence of the required names as well. With
    // 8 properties and 3 required, 5 are optional.
    EXPECT_EQ(schema("schedule_task")["required"], json::parse(R"(["cron","task","name"])"));
    EXPECT_EQ(schema("schedule_task")["properties"].size(), 8u);
    EXPECT_EQ(schema("agent_update")["properties"].size(), 14u);
    EXPECT_EQ(schema("agent_update")["required"], json::parse(R"(["agent_id"])"));
}

TEST(Catalogue, ExternalClientsSeeOnlyTheWhitelistInTableOrder) {
    // The id is passed as JSON text and placed in the answer as a value: "7" goes in and the
    // number 7 is read back below.
    auto answer = json::parse(tools_list_response("7", true));
    std::vector<std::string> names;
    for (const auto& t : answer["result"]["tools"]) names.push_back(t["name"]);
    // Comparing vectors makes the order count, and a tool newly opened to external clients fails
    // here until it is added to the list.
    EXPECT_EQ(names, (std::vector<std::string>{"send_message", "memory_search", "memory_store", "memory_read",
                                               "wiki_read", "wiki_write", "wiki_search"}));
    EXPECT_EQ(answer["id"], 7);
}

// Each fact the dispatch reads from the rows, against the lists the policy gives.
TEST(Catalogue, RowsCarryThePolicyFacts) {
    // The facts are first gathered from all the rows and then compared as whole collections, so a
    // row that gained a fact by mistake shows up just as one that lost it. The keys are views of
    // the names held by the rows.
    std::map<std::string_view, Scope> scopes;
    std::set<std::string_view> writes, audited, computer_use;
    for (const auto& t : tool_catalogue()) {
        if (t.scope) scopes.emplace(t.name, *t.scope);
        if (t.rate == RateClass::Write) writes.insert(t.name);
        if (t.audit) audited.insert(t.name);
        if (t.gate == ToolGate::ComputerUse) computer_use.insert(t.name);
        // `RateClass::Http` is a rate class that no tool row may carry.
        EXPECT_NE(t.rate, RateClass::Http) << t.name;
    }
    // A tool absent from this map must have no scope. The name does not decide the scope:
    // `odoo_sale_confirm` needs `OdooExecute` where `odoo_sale_create_quotation` needs
    // `OdooWrite`, and `wiki_trust_audit` needs `Admin`, not a wiki scope.
    EXPECT_EQ(scopes, (std::map<std::string_view, Scope>{
                          {"memory_read", Scope::MemoryRead},
                          {"memory_search", Scope::MemoryRead},
                          {"memory_store", Scope::MemoryWrite},
                          {"wiki_read", Scope::WikiRead},
                          {"wiki_search", Scope::WikiRead},
                          {"wiki_write", Scope::WikiWrite},
                          {"send_message", Scope::MessagingSend},
                          {"identity_resolve", Scope::IdentityRead},
                          {"odoo_connect", Scope::OdooRead},
                          {"odoo_status", Scope::OdooRead},
                          {"odoo_search", Scope::OdooRead},
                          {"odoo_crm_leads", Scope::OdooRead},
                          {"odoo_sale_orders", Scope::OdooRead},
                          {"odoo_invoice_list", Scope::OdooRead},
                          {"odoo_payment_status", Scope::OdooRead},
                          {"odoo_inventory_check", Scope::OdooRead},
                          {"odoo_inventory_products", Scope::OdooRead},
                          {"odoo_crm_create_lead", Scope::OdooWrite},
                          {"odoo_crm_update_stage", Scope::OdooWrite},
                          {"odoo_sale_create_quotation", Scope::OdooWrite},
                          {"odoo_execute", Scope::OdooExecute},
                          {"odoo_report", Scope::OdooExecute},
                          {"odoo_sale_confirm", Scope::OdooExecute},
                          {"wiki_trust_audit", Scope::Admin},
                          {"wiki_trust_history", Scope::Admin},
                          {"audit_trail_query", Scope::Admin},
                          {"reliability_summary", Scope::Admin},
                      }));
    // Rate class and scope are set separately: `odoo_crm_create_lead` has a write scope but is not
    // in the write rate class.
    EXPECT_EQ(writes, (std::set<std::string_view>{"wiki_write", "memory_store", "send_message"}));
    // None of these audited tools appears in the scope map above, so the audit mark does not
    // depend on a scope.
    EXPECT_EQ(audited, (std::set<std::string_view>{
                           "spawn_agent", "send_to_agent", "create_agent", "agent_update", "agent_remove",
                           "agent_update_soul", "create_task", "schedule_task", "update_cron_task",
                           "delete_cron_task", "pause_cron_task", "tasks_create", "tasks_update", "tasks_claim",
                           "tasks_complete", "tasks_block", "activity_post", "shared_skill_share",
                           "shared_skill_adopt"}));
    EXPECT_EQ(computer_use, (std::set<std::string_view>{"computer_screenshot", "computer_click", "computer_type",
                                                        "computer_key", "computer_scroll", "computer_session_start",
                                                        "computer_session_stop"}));
    // A name without its own row gets the family's row, and that row carries no scope, external
    // listing or audit mark of its own.
    const auto* other_odoo = find_tool("odoo_anything");
    EXPECT_FALSE(other_odoo->scope || other_odoo->external || other_odoo->audit);
}

// What the model is shown has to be usable by it: `claude` calls each tool
// "mcp__vellomar__<name>", and the Messages API takes tool names of at most 64 characters of
// [A-Za-z0-9_-]; every text is plain UTF-8 with nothing left to fill in, and each parameter the
// schema requires is one the tool declares.
TEST(Catalogue, NamesAndTextsAreFitForTheModel) {
    // The prefix is 15 characters long, which leaves 49 for the tool's own name under the limit of
    // 64.
    constexpr std::string_view PREFIX = "mcp__vellomar__";
    // Stricter than the API's own rule: the first character must be a lowercase letter, and
    // capitals and hyphens are refused. The empty check comes first because `front()` on an empty
    // view is undefined.
    auto is_name = [](std::string_view name) {
        return !name.empty() && name.front() >= 'a' && name.front() <= 'z' &&
               std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    };
    // An empty `{}` counts as a format placeholder that was never filled in. Spaces at either end
    // and tabs anywhere are refused, while line breaks are allowed.
    auto is_text = [](std::string_view text) {
        return !text.empty() && core::is_valid_utf8(text) && text.find("{}") == std::string_view::npos &&
               text.front() != ' ' && text.back() != ' ' && text.find('\t') == std::string_view::npos;
    };
    for (const auto& t : tool_catalogue()) {
        if (t.name == "odoo_") continue;  // the family's catch-all, never listed
        EXPECT_TRUE(is_name(t.name)) << t.name;
        EXPECT_LE(PREFIX.size() + t.name.size(), 64u) << t.name;
        EXPECT_TRUE(is_text(t.description)) << t.name;
        // The limit counts bytes, so a character that takes three bytes in UTF-8 uses up three of
        // the 1024.
        EXPECT_LE(t.description.size(), 1024u) << t.name;
        std::set<std::string_view> seen;
        // Must start as an array: a default `json` is null and would not equal the `[]` of a tool
        // with no required parameters.
        json required = json::array();
        for (const auto& p : t.params) {
            EXPECT_TRUE(is_name(p.name)) << t.name << "." << p.name;
            EXPECT_TRUE(seen.insert(p.name).second) << t.name << "." << p.name << " is declared twice";
            EXPECT_TRUE(is_text(p.description)) << t.name << "." << p.name;
            if (p.required) required.push_back(p.name);
        }
        const auto schema = build_tool_schema(t)["inputSchema"];
        // `required` was filled in declaration order, so the schema has to list the names in that
        // same order.
        EXPECT_EQ(schema["required"], required) << t.name;
        // Properties are keyed by name, so a parameter declared twice would also leave this count
        // short.
        EXPECT_EQ(schema["properties"].size(), t.params.size()) << t.name;
    }
}

// The channel settings tools' parameters are described in the texts the model is given for them.
TEST(Catalogue, ChannelSettingsParametersReadAsTheirFixedTexts) {
    using Texts = std::vector<std::pair<std::string_view, std::string_view>>;
    const Texts scope = {{"channel", "Channel type: discord, telegram, slack, line"},
                         {"scope_id", "Scope: guild_id, chat_id, or 'global'"}};
    // Starts as a copy of the two shared parameters, so `channel_config` must declare those first
    // and `key` and `value` after them.
    Texts config = scope;
    config.emplace_back("key", "Setting key: mention_only, auto_thread, allowed_channels, agent_override, response_mode");
    config.emplace_back("value", "New value (omit to read current value)");
    for (const auto& [tool, want] : {std::pair{"channel_config", config}, std::pair{"channel_config_list", scope}}) {
        Texts got;
        for (const auto& p : row(tool).params) got.emplace_back(p.name, p.description);
        // Names, order and wording must all match exactly, so rewording a description in the
        // catalogue means changing it here too.
        EXPECT_EQ(got, want) << tool;
    }
}

// The pages that tell a reader how many tools there are say what the catalogue holds, so a tool
// added or removed cannot leave them behind.
TEST(Catalogue, ThePagesThatCountTheToolsSayHowManyThereAre) {
    const auto want = std::to_string(tool_catalogue().size());
    // Paths are relative to the source tree, and the catalogue's own header is among them because
    // its text gives the count as well.
    for (const char* page : {"docs/features.md", "docs/guides/mcp-clients.md", "src/mcp/catalogue.hpp"}) {
        std::ifstream in(vellomar::test::source_dir() / page);
        ASSERT_TRUE(in) << page;
        std::stringstream text;
        text << in.rdbuf();
        // The page must have digits, one space and the word `tools`: "125 tools" matches, while
        // "125 MCP tools" does not.
        const auto said = vellomar::test::capture(text.str(), "\\b([0-9]+) tools\\b");
        // Stops the test before `said` is dereferenced, and tells a page that has no count from
        // one whose count is out of date.
        ASSERT_TRUE(said) << page << " names no count of tools";
        EXPECT_EQ(*said, want) << page;
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
