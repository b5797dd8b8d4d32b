/*
 * Checks the built-in list of MCP servers and the JSON form it shares with items supplied by
 * users. The list is compared row by row, then written as JSON and parsed back to an equal list.
 * Hand-written items show which keys the parser insists on and which it fills with defaults.
 */
#include "agent/mcp_catalogue.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

TEST(McpCatalogue, TenFixedRowsInAFreshListEachCall) {
    auto first = marketplace_catalog();
    auto second = marketplace_catalog();
    // This has to stop the test on failure, because rows 0 to 2 are indexed further down.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first, second);
    // Changing one returned list must not show in the next call, so callers may edit what they
    // get.
    first[0].name = "changed";
    EXPECT_EQ(marketplace_catalog()[0].name, "Playwright");

    std::vector<std::string> ids, featured;
    for (const auto& item : second) {
        ids.push_back(item.id);
        if (item.featured) featured.push_back(item.id);
        EXPECT_EQ(item.default_def.command, "npx");
        EXPECT_FALSE(item.requires_oauth);
        // Equal sizes together with the lookup below mean that env holds the required variables
        // and no others. For example, BROWSERBASE_API_KEY maps to the text
        // "${BROWSERBASE_API_KEY}", a placeholder and not a value.
        EXPECT_EQ(item.default_def.env.size(), item.required_env.size());
        for (const auto& var : item.required_env) EXPECT_EQ(item.default_def.env.at(var), "${" + var + "}");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"playwright", "browserbase", "filesystem", "github", "slack", "postgres",
                                             "sqlite", "memory", "fetch", "brave-search"}));
    EXPECT_EQ(featured, (std::vector<std::string>{"playwright", "filesystem", "github", "postgres"}));
    // These indexes rely on the order of ids checked above: 0 is playwright, 1 browserbase and 2
    // filesystem.
    EXPECT_EQ(second[0].default_def.args, (std::vector<std::string>{"@anthropic-ai/mcp-server-playwright", "--headless"}));
    EXPECT_EQ(second[2].default_def.args, (std::vector<std::string>{"@anthropic-ai/mcp-server-filesystem", "."}));
    EXPECT_EQ(second[1].author, "community");
    EXPECT_EQ(second[1].required_env, (std::vector<std::string>{"BROWSERBASE_API_KEY", "BROWSERBASE_PROJECT_ID"}));
}

TEST(McpCatalogue, JsonFormRoundTrips) {
    auto text = catalog_items_to_json(marketplace_catalog());
    ASSERT_TRUE(text);
    // The space after the colon is part of the searched text, so a change to compact JSON would
    // fail here as well.
    EXPECT_NE(text->find(R"("env": {})"), std::string::npos);  // empty env still written
    EXPECT_NE(text->find(R"("required_env": [])"), std::string::npos);
    auto back = parse_catalog_items(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, marketplace_catalog());
}

TEST(McpCatalogue, UserItemsNeedTheirRequiredKeys) {
    const std::string base = R"("id": "x", "name": "X", "description": "d", "category": "data", "author": "me")";
    const std::string def = R"("default_def": {"command": "run"})";
    auto minimal = parse_catalog_items("[{" + base + R"(, "requires_oauth": true, )" + def + R"(, "required_env": []}])");
    ASSERT_TRUE(minimal) << minimal.error();
    // The item names no tags, no featured flag, and neither args nor env in its default_def. These
    // fall back to empty lists, false and an empty map.
    EXPECT_TRUE((*minimal)[0].tags.empty());
    EXPECT_FALSE((*minimal)[0].featured);
    EXPECT_TRUE((*minimal)[0].requires_oauth);
    EXPECT_EQ((*minimal)[0].default_def, (McpServerDef{"run", {}, {}}));

    struct Case {
        std::string body;
        std::string_view error_part;
    };
    // Four bodies lack one required key each, the fourth of them inside default_def. The last one
    // is complete but gives id twice, which is an error rather than a case of the later value
    // winning.
    for (const auto& [body, part] : {Case{base + ", " + def + R"(, "required_env": [])", "missing field `requires_oauth`"},
                                     {base + R"(, "requires_oauth": false, "required_env": [])", "missing field `default_def`"},
                                     {base + R"(, "requires_oauth": false, )" + def, "missing field `required_env`"},
                                     {base + R"(, "requires_oauth": false, "default_def": {"args": []}, "required_env": [])",
                                      "missing field `command`"},
                                     {base + R"(, "id": "y", "requires_oauth": false, )" + def + R"(, "required_env": [])",
                                      "duplicate field `id`"}}) {
        auto parsed = parse_catalog_items("[{" + body + "}]");
        ASSERT_FALSE(parsed) << body;
        // Only a part is compared, so the parser may add details such as a position around it.
        EXPECT_NE(parsed.error().find(part), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace vellomar::agent
