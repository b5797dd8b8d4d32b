#include "agent/mcp_catalogue.hpp"

#include "agent/json_read.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace vellomar::agent {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

McpCatalogItem row(std::string id, std::string name, std::string description, std::string category, std::string author,
                   std::vector<std::string> tags, bool featured, std::vector<std::string> args,
                   std::vector<std::string> required_env) {
    McpServerDef def{"npx", std::move(args), {}};
    for (const auto& var : required_env) def.env[var] = fmt::format("${{{}}}", var);
    return {std::move(id),   std::move(name), std::move(description), std::move(category),     std::move(author),
            std::move(tags), featured,        false,                  std::move(def), std::move(required_env)};
}

constexpr std::string_view ITEM_KEYS[] = {"id",     "name",     "description",    "category",    "author",
                                          "tags",   "featured", "requires_oauth", "default_def", "required_env"};

bool catalogue_strict_duplicate(const std::vector<std::string>& path, std::string_view key) {
    if (path.size() == 1 && path[0] == "[]")
        return std::find(std::begin(ITEM_KEYS), std::end(ITEM_KEYS), key) != std::end(ITEM_KEYS);
    return path.size() == 2 && path[1] == "default_def" && (key == "command" || key == "args" || key == "env");
}

std::expected<McpCatalogItem, std::string> read_item(const json& v) {
    if (!v.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct McpCatalogItem", json_read::type_name(v)));
    McpCatalogItem item;
    auto required = [&](std::string_view key) -> std::expected<const json*, std::string> {
        auto it = v.find(std::string(key));
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        return &*it;
    };
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &item.id},
                              {"name", &item.name},
                              {"description", &item.description},
                              {"category", &item.category},
                              {"author", &item.author}}) {
        auto node = required(key);
        if (!node) return std::unexpected(node.error());
        auto t = json_read::text(**node, key);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    if (auto it = v.find("tags"); it != v.end()) {
        auto tags = json_read::text_list(*it, "tags");
        if (!tags) return std::unexpected(tags.error());
        item.tags = std::move(*tags);
    }
    if (auto it = v.find("featured"); it != v.end()) {
        auto b = json_read::boolean(*it, "featured");
        if (!b) return std::unexpected(b.error());
        item.featured = *b;
    }
    auto oauth = required("requires_oauth");
    if (!oauth) return std::unexpected(oauth.error());
    auto b = json_read::boolean(**oauth, "requires_oauth");
    if (!b) return std::unexpected(b.error());
    item.requires_oauth = *b;

    auto def_node = required("default_def");
    if (!def_node) return std::unexpected(def_node.error());
    // One server entry read with the .mcp.json rules, by way of a one-entry document.
    json wrapper = {{"mcpServers", {{"x", **def_node}}}};
    auto def = parse_mcp_config(wrapper.dump());
    if (!def) return std::unexpected(fmt::format("{} for key `default_def`", def.error()));
    item.default_def = std::move(def->servers.begin()->second);

    auto env_node = required("required_env");
    if (!env_node) return std::unexpected(env_node.error());
    auto env = json_read::text_list(**env_node, "required_env");
    if (!env) return std::unexpected(env.error());
    item.required_env = std::move(*env);
    return item;
}

}  // namespace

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
    auto doc = json_read::parse(json_text, catalogue_strict_duplicate);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json_read::type_name(*doc)));
    std::vector<McpCatalogItem> items;
    items.reserve(doc->size());
    for (const auto& v : *doc) {
        auto item = read_item(v);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

std::expected<std::string, std::string> catalog_items_to_json(const std::vector<McpCatalogItem>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) {
        ordered_json env = ordered_json::object();
        for (const auto& [k, v] : item.default_def.env) env[k] = v;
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
        return out.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vellomar::agent
