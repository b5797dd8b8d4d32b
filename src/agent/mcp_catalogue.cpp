/*
 * Builds the fixed catalogue of MCP servers and converts lists of items from and to JSON. Reading
 * goes through core::json_tree, which asks a predicate here about repeated keys, and then through
 * the record schema, which fills one item per array element. Writing builds the document by hand
 * in a fixed key order. The item's key names therefore stand in three places, the schema,
 * ITEM_KEYS and the writer, and have to change together.
 */
#include "agent/mcp_catalogue.hpp"

#include "agent/mcp_schema.hpp"
#include "core/json_tree.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::core::record {

// Ties each JSON key to its member for read_record. Only tags and featured are marked opt; the
// nested default_def is read by the McpServerDef schema from mcp_schema.hpp. The specialization
// has to be declared before record_info is used for this type further down.
template <>
struct Schema<agent::McpCatalogItem> {
    using S = agent::McpCatalogItem;
    static constexpr std::string_view name = "McpCatalogItem";
    static constexpr FieldInfo fields[] = {
        req<&S::id>("id"),
        req<&S::name>("name"),
        req<&S::description>("description"),
        req<&S::category>("category"),
        req<&S::author>("author"),
        opt<&S::tags>("tags"),
        opt<&S::featured>("featured"),
        req<&S::requires_oauth>("requires_oauth"),
        req<&S::default_def>("default_def"),
        req<&S::required_env>("required_env"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::agent {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fills in what the built-in rows share: the npx command, no OAuth, and an env derived from
// required_env. The first of args is the package npx runs, and the rest are passed on to it.
McpCatalogItem row(std::string id, std::string name, std::string description, std::string category, std::string author,
                   std::vector<std::string> tags, bool featured, std::vector<std::string> args,
                   std::vector<std::string> required_env) {
    McpServerDef def{"npx", std::move(args), {}};
    // In the format string the doubled braces are literal ones, so GITHUB_TOKEN gives the value
    // ${GITHUB_TOKEN}. This has to run before required_env is moved into the result below.
    for (const auto& var : required_env) def.env[var] = fmt::format("${{{}}}", var);
    return {std::move(id),   std::move(name), std::move(description), std::move(category),     std::move(author),
            std::move(tags), featured,        false,                  std::move(def), std::move(required_env)};
}

// A key missing from this list could be repeated in an item without an error.
constexpr std::string_view ITEM_KEYS[] = {"id",     "name",     "description",    "category",    "author",
                                          "tags",   "featured", "requires_oauth", "default_def", "required_env"};

// Modelled keys: an item's own, and command/args/env of its default_def; the names inside env are
// free, and a repeated one keeps its last value.
bool catalogue_strict_duplicate(const core::record::KeyPath& object, std::string_view key) {
    const auto is_item = [](const core::record::KeyPath& p) {
        // An item sits directly under the root and has an empty key, as an array element has no
        // name.
        return p.parent != nullptr && p.parent->parent == nullptr && p.key.empty();
    };
    if (is_item(object)) return std::find(std::begin(ITEM_KEYS), std::end(ITEM_KEYS), key) != std::end(ITEM_KEYS);
    // For a repeated args in [{"default_def":{"args":[],"args":[]}}] the object is default_def and
    // its parent is an item, so this is true. Inside env the object's key is env, so a repeated
    // variable name passes.
    return object.key == "default_def" && object.parent != nullptr && is_item(*object.parent) &&
           agent::is_entry_key(key);
}

}  // namespace

// The last list of a row names the variables the server needs; an empty one, as for sqlite, leaves
// the env of its definition empty too.
std::vector<McpCatalogItem> marketplace_catalog() {
    return {
        row("playwright", "Playwright", "Browser automation", "browser", "Anthropic", {"browser", "automation", "testing"},
            true, {"@anthropic-ai/mcp-server-playwright", "--headless"}, {}),
        row("browserbase", "Browserbase", "Cloud browser", "browser", "community", {"browser", "cloud", "automation"},
            false, {"@anthropic-ai/mcp-server-browserbase"}, {"BROWSERBASE_API_KEY", "BROWSERBASE_PROJECT_ID"}),
        row("filesystem", "Filesystem", "File access", "data", "Anthropic", {"files", "storage", "local"}, true,
            {"@anthropic-ai/mcp-server-filesystem", "."}, {}),
        row("github", "GitHub", "GitHub API", "data", "Anthropic", {"github", "git", "api", "code"}, true,
            {"@anthropic-ai/mcp-server-github"}, {"GITHUB_TOKEN"}),
        row("slack", "Slack", "Slack", "communication", "Anthropic", {"slack", "messaging", "chat"}, false,
            {"@anthropic-ai/mcp-server-slack"}, {"SLACK_BOT_TOKEN"}),
        row("postgres", "PostgreSQL", "PostgreSQL", "data", "Anthropic", {"database", "sql", "postgres"}, true,
            {"@anthropic-ai/mcp-server-postgres"}, {"DATABASE_URL"}),
        row("sqlite", "SQLite", "SQLite", "data", "Anthropic", {"database", "sql", "sqlite", "local"}, false,
            {"@anthropic-ai/mcp-server-sqlite"}, {}),
        row("memory", "Memory", "Persistent memory", "data", "Anthropic", {"memory", "storage", "knowledge"}, false,
            {"@anthropic-ai/mcp-server-memory"}, {}),
        row("fetch", "Fetch", "HTTP fetch", "data", "Anthropic", {"http", "web", "api"}, false,
            {"@anthropic-ai/mcp-server-fetch"}, {}),
        row("brave-search", "Brave Search", "Brave Search", "data", "Anthropic", {"search", "web", "brave"}, false,
            {"@anthropic-ai/mcp-server-brave-search"}, {"BRAVE_API_KEY"}),
    };
}

std::expected<std::vector<McpCatalogItem>, std::string> parse_catalog_items(std::string_view json_text) {
    namespace record = core::record;
    auto doc = core::json_tree::parse(json_text, catalogue_strict_duplicate);
    if (!doc) return std::unexpected(doc.error().detail());
    if (doc->kind != core::tree::Node::Kind::Array)
        return std::unexpected(record::invalid_type(*doc, "a sequence", record::KeyPath{}));
    // Sized up front so that each element is read straight into its slot. The first bad element
    // ends the read with its error and the items before it are dropped; an empty array gives an
    // empty list.
    std::vector<McpCatalogItem> items(doc->items.size());
    for (std::size_t i = 0; i < doc->items.size(); ++i) {
        if (auto f = record::read_record(record::record_info<McpCatalogItem>(), doc->items[i], &items[i], record::KeyPath{}))
            return std::unexpected(std::move(*f));
    }
    return items;
}

std::expected<std::string, std::string> catalog_items_to_json(const std::vector<McpCatalogItem>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    ordered_json out = ordered_json::array();
    for (const auto& item : items) {
        ordered_json env = ordered_json::object();
        for (const auto& [k, v] : item.default_def.env) env[k] = v;
        // nlohmann::json turns a braced list into an object when every element is a pair that
        // starts with a string, which is how both the item and its default_def become objects.
        out.push_back({{"id", item.id},
                       {"name", item.name},
                       {"description", item.description},
                       {"category", item.category},
                       {"author", item.author},
                       {"tags", item.tags},
                       {"featured", item.featured},
                       {"requires_oauth", item.requires_oauth},
                       {"default_def", {{"command", item.default_def.command}, {"args", item.default_def.args}, {"env", env}}},
                       {"required_env", item.required_env}});
    }
    try {
        // dump throws on a string that is not valid UTF-8, and the catch turns that into the error
        // result.
        return out.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vellomar::agent
