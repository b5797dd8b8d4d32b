// Each agent's MCP servers: the list (stored variable values shown only as a mask), adding or
// removing one server in an agent's .mcp.json, and the catalogue of installable servers. The
// gateway's own entry stays out of reach: it carries the agent's identity.
#include "agent/agent_dir.hpp"
#include "agent/mcp_catalogue.hpp"
#include "agent/mcp_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace mcp {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view MCP_METHODS_TARGET = "vellomar_gateway::handlers::mcp";
// What mcp.list shows in place of every stored value; sent back unchanged, it keeps the value.
constexpr std::string_view MASK = "****";

// Writes environment values as they stand, so it suits the catalogue's default definitions.
// Definitions stored for an agent go through `masked_servers` instead.
json def_json(const agent::McpServerDef& def) {
    json env = json::object();
    for (const auto& [k, v] : def.env) env[k] = v;
    return json{{"command", def.command}, {"args", def.args}, {"env", std::move(env)}};
}

// Takes the config apart: the answer for 200 agents is built once per request, and copying every
// argument list into it, or going through the brace form's pair arrays, cost as much as the reads.
json masked_servers(agent::McpConfig&& config) {
    json out = json::array();
    // `servers` refers to the array inside `out`, so rows pushed through it land in the value that
    // is returned.
    auto& servers = out.get_ref<json::array_t&>();
    servers.reserve(config.servers.size());
    while (!config.servers.empty()) {
        // Extracting the node makes the key movable, which it isn't while it sits in the map. It
        // also shrinks the map, which is what ends the loop.
        auto node = config.servers.extract(config.servers.begin());
        auto& def = node.mapped();
        json env = json::object();
        // Only the names of the variables survive: {"TOKEN": "abc"} becomes {"TOKEN": "****"}. The
        // dashboard can then show which variables exist and send the mask back for those left
        // unchanged.
        for (auto& [k, _] : def.env) env.emplace(k, MASK);
        json server = json::object();
        server.emplace("args", std::move(def.args));
        server.emplace("command", std::move(def.command));
        server.emplace("env", std::move(env));
        server.emplace("name", std::move(node.key()));
        servers.push_back(std::move(server));
    }
    return out;
}

// Walks the agents directory afresh on each call, in whatever order the file system gives. If the
// directory is missing, `ec` is set, the loop doesn't run and the answer has an empty agent list
// beside the catalogue.
Reply list(MethodCall& call) {
    json agents = json::array();
    std::error_code ec;
    fs::directory_iterator it(call.home / "agents", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps a failed check on one entry from ending the walk, since the
        // loop stops once `ec` is set.
        std::error_code dir_ec;
        if (!it->is_directory(dir_ec)) continue;
        const auto name = it->path().filename().string();
        // Names starting with a dot or underscore are not listed as agents. The UTF-8 check is
        // needed because serializing a JSON string with invalid bytes throws, and one such name
        // would cost the whole answer.
        if (name.empty() || name.front() == '.' || name.front() == '_' || !core::is_valid_utf8(name)) continue;
        // An agent whose config gives an error is left out, and the others are still listed.
        auto config = agent::read_mcp_config(it->path());
        if (!config) continue;
        json entry = json::object();
        entry.emplace("agent_id", name);
        entry.emplace("servers", masked_servers(std::move(*config)));
        agents.push_back(std::move(entry));
    }
    json catalog = json::array();
    for (const auto& item : agent::marketplace_catalog())
        catalog.push_back(json{{"category", item.category},
                               {"default_def", def_json(item.default_def)},
                               {"description", item.description},
                               {"id", item.id},
                               {"name", item.name},
                               {"required_env", item.required_env},
                               {"requires_oauth", item.requires_oauth}});
    return Reply::ok(json{{"agents", std::move(agents)}, {"catalog", std::move(catalog)}});
}

// Gives a pointer into `params`, valid only as long as that object lives and is not changed. Null
// stands for a missing key, a value that isn't a string, or parameters that aren't an object; an
// empty string counts as present.
const json* text_member(const json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? &*it : nullptr;
}

// `server_def` as a definition; the error is what is wrong with it.
std::expected<agent::McpServerDef, std::string> read_def(const json& value) {
    // Only `command` is required. For example, {"command": "npx", "args": ["-y"], "env": null}
    // gives one argument and no variables, because null is treated like an absent member. Members
    // with other names are ignored.
    if (!value.is_object()) return std::unexpected("server_def must be an object");
    auto command = value.find("command");
    if (command == value.end()) return std::unexpected("missing field `command`");
    if (!command->is_string()) return std::unexpected("invalid type for `command`, expected a string");
    agent::McpServerDef def;
    def.command = command->get<std::string>();
    if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
        if (!args->is_array()) return std::unexpected("invalid type for `args`, expected a list of strings");
        for (const auto& a : *args) {
            // One element of the wrong type rejects the whole definition, so a shortened argument
            // list is never stored.
            if (!a.is_string()) return std::unexpected("invalid type for `args`, expected a list of strings");
            def.args.push_back(a.get<std::string>());
        }
    }
    if (auto env = value.find("env"); env != value.end() && !env->is_null()) {
        if (!env->is_object()) return std::unexpected("invalid type for `env`, expected an object of strings");
        for (const auto& [k, v] : env->items()) {
            if (!v.is_string()) return std::unexpected(fmt::format("invalid type for `env.{}`, expected a string", k));
            def.env[k] = v.get<std::string>();
        }
    }
    return def;
}

// All checks run before the config is touched, so a refused request leaves the file as it was.
// Each returns at once, and the caller sees the first problem only.
Reply update(MethodCall& call) {
    const auto& params = call.params.json();
    const auto* agent_id = text_member(params, "agent_id");
    if (!agent_id) return Reply::error("agent_id is required");
    const auto* action_value = text_member(params, "action");
    if (!action_value) return Reply::error("action is required (add/remove)");
    const auto* server_value = text_member(params, "server_name");
    if (!server_value) return Reply::error("server_name is required");
    const auto id = agent_id->get<std::string>();
    const auto action = action_value->get<std::string>();
    const auto server = server_value->get<std::string>();
    // The id must pass this check before it is used to find a directory.
    if (!is_valid_agent_id(id)) return Reply::error("Invalid agent_id");
    auto dir = agent::resolve_agent_dir(call.home, id);
    if (!dir) return Reply::error(dir.error().detail());
    std::error_code ec;
    if (dir->state == agent::AgentDir::State::Absent || !fs::is_directory(dir->path, ec))
        return Reply::error(fmt::format("Agent '{}' not found", id));
    // Filled only for "add". Further down, its presence alone decides between adding and removing,
    // so any new action needs its own branch there.
    std::optional<agent::McpServerDef> def;
    if (action == "add") {
        auto given = params.find("server_def");
        // An explicit null is answered like a missing definition, with a clearer message than
        // `read_def` would give.
        if (given == params.end() || given->is_null()) return Reply::error("server_def is required for add action");
        auto read = read_def(*given);
        if (!read) return Reply::error(fmt::format("Invalid server_def: {}", read.error()));
        def = std::move(*read);
    } else if (action != "remove") {
        return Reply::error(fmt::format("Unknown action: {}. Use 'add' or 'remove'", action));
    }
    // Replacing or removing the gateway's own entry would let this agent's `claude` speak to the
    // gateway as another agent, or not at all.
    if (server == agent::OWN_MCP_SERVER)
        return Reply::error(fmt::format("The '{}' server belongs to the gateway and cannot be changed", server));

    std::expected<void, std::string> done;
    if (def) {
        // A value sent back as the mask mcp.list shows keeps what is stored.
        done = agent::add_server_to_config(dir->path, server, std::move(*def), MASK);
    } else {
        done = agent::remove_server_from_config(dir->path, server);
    }
    // The error text of the config helper goes to the caller unchanged; success is reported only
    // after the helper has returned without one.
    if (!done) return Reply::error(std::move(done.error()));
    return Reply::ok(json{{"success", true}});
}

// Starts from the built-in catalogue and appends the entries of the optional marketplace.json in
// the home directory. Trouble with that file is logged and skipped, so the built-in servers are
// still listed.
Reply marketplace_list(MethodCall& call) {
    // `auto` makes this a copy of its own, so appending below doesn't alter the catalogue for
    // other calls.
    auto items = agent::marketplace_catalog();
    const auto path = call.home / "marketplace.json";
    std::error_code ec;
    if (fs::exists(path, ec)) {
        const auto where = path.string();
        if (auto text = core::read_file(path); !text) {
            log::emit(log::Level::Warn, MCP_METHODS_TARGET, "Failed to read user marketplace.json; skipping",
                      {{"path", where}, {"error", text.error().detail()}});
        } else {
            // With exceptions turned off, malformed text gives a discarded value, which the next
            // check handles together with a document that isn't an object.
            auto doc = json::parse(*text, nullptr, false);
            std::expected<std::vector<agent::McpCatalogItem>, std::string> user;
            // Three outcomes: an unusable document is an error, an object without `servers` is a
            // valid file with zero entries, and otherwise the list is turned back into text
            // because `parse_catalog_items` takes text.
            if (doc.is_discarded() || !doc.is_object()) user = std::unexpected("not a JSON object");
            else if (auto servers = doc.find("servers"); servers == doc.end()) user = std::vector<agent::McpCatalogItem>{};
            else user = agent::parse_catalog_items(servers->dump());
            if (!user) {
                log::emit(log::Level::Warn, MCP_METHODS_TARGET, "Failed to parse user marketplace.json; skipping",
                          {{"path", where}, {"error", user.error()}});
            } else {
                log::emit(log::Level::Info, MCP_METHODS_TARGET, "Merged user marketplace catalog",
                          {{"path", where}, {"count", std::to_string(user->size())}});
                // User entries go after the built-in ones, and ids are not compared here.
                items.insert(items.end(), std::make_move_iterator(user->begin()), std::make_move_iterator(user->end()));
            }
        }
    }
    // The shared serializer gives text, which is parsed again so that it nests as an array instead
    // of a quoted string.
    auto text = agent::catalog_items_to_json(items);
    if (!text) return Reply::error(fmt::format("Failed to serialize marketplace catalog: {}", text.error()));
    return Reply::ok(json{{"servers", json::parse(*text)}});
}

// Only mcp.update changes a file, and it alone is audited. All three touch the disk or may do so,
// hence `blocking`.
constexpr MethodDef ROWS[] = {
    {"marketplace.list", Gate::none(), Receives::Nothing, blocking(marketplace_list)},
    {"mcp.list", Gate::admin(), Receives::Nothing, blocking(list)},
    {"mcp.update", Gate::admin(), Receives::Params, audited(blocking(update))},
};

}  // namespace mcp

std::span<const MethodDef> mcp_methods() { return rows_of<mcp::ROWS>(); }

}  // namespace vellomar::gateway::handlers
