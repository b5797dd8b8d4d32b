// The MCP server methods over a temporary home: the list that masks every stored value, changes
// to one agent's .mcp.json (the gateway's own entry out of reach, masked values kept, writers
// taking turns), and the catalogue with the user's own entries.
#include "fixture.hpp"

#include "agent/mcp_config.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <thread>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;
namespace fs = std::filesystem;

namespace mcp_methods {

// The identity every dispatch in these tests runs under. Only the id and the role are filled in,
// and no user row is created for it.
auth::UserContext mcp_admin() {
    auth::UserContext u;
    u.user_id = "admin-1";
    u.role = auth::UserRole::Admin;
    return u;
}

// McpUpdate.RefusesBeforeTouchingTheFile compares the file with this text byte for byte, so even a
// rewrite with equal content but other spacing would show. EMPTY holds an empty string to prove
// that such a value is masked as well.
constexpr std::string_view SUPPORT_MCP_JSON = R"({"mcpServers": {
  "vellomar": {"command": "/usr/bin/vellomar", "args": ["mcp-server"], "env": {"VELLOMAR_AGENT_ID": "support"}},
  "github": {"command": "npx", "args": ["gh-mcp"], "env": {"GITHUB_TOKEN": "ghp_secret", "EMPTY": ""}}
}})";

// Members are destroyed in reverse order: the runtime goes first, then the state, and only then
// the clock and the home the state was built from. Keep that order when adding fields.
struct McpHome {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state;
    vellomar::core::Runtime rt{2};

    // The agent's files are written before make_state, so the state starts over a home that
    // already has the agent "support".
    McpHome() {
        home.write("agents/support/agent.toml", "[agent]\nname = \"support\"\n");
        home.write("agents/support/.mcp.json", std::string(SUPPORT_MCP_JSON));
        state = make_state(home, clock);
    }
    // Blocks until the method has finished and flattens its reply to one json object. A missing
    // payload becomes null, and a reply without a response or an error reads "no response".
    // Indexing a key that is absent from the result yields null, so a test expecting an error text
    // fails its comparison.
    json call(std::string method, json params = nullptr) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), mcp_admin()));
        auto* res = out.reply.response();
        if (res && res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res && res->error ? *res->error : json("no response")}};
    }
    // Reads the file itself, since mcp.list would show only masks. EXPECT is used because ASSERT
    // returns without a value and does not compile in a function that returns one; after a failed
    // read the caller gets an empty config.
    vellomar::agent::McpConfig stored(const std::string& agent = "support") {
        auto c = vellomar::agent::read_mcp_config(home / ("agents/" + agent));
        EXPECT_TRUE(c) << c.error();
        return c ? *c : vellomar::agent::McpConfig{};
    }
};

}  // namespace mcp_methods

using namespace mcp_methods;

TEST(McpList, ListsAgentDirectoriesWithEveryValueMasked) {
    McpHome h;
    // Of the six entries under agents/ only two are listed, support and bare. The dot and
    // underscore names, the plain file and the directory with unparsable JSON are left out, while
    // a directory with no .mcp.json counts as an agent without servers.
    fs::create_directories(h.home / "agents/.trash");
    fs::create_directories(h.home / "agents/_template");
    fs::create_directories(h.home / "agents/bare");
    h.home.write("agents/notes.txt", "x");
    h.home.write("agents/broken/.mcp.json", "{not json");
    const auto answer = h.call("mcp.list");
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    std::map<std::string, json> agents;
    for (const auto& a : answer["payload"]["agents"]) agents[a["agent_id"]] = a["servers"];
    // Checked before the lookups below, because operator[] on a std::map would quietly add a
    // missing agent.
    ASSERT_EQ(agents.size(), 2U) << answer.dump();
    EXPECT_EQ(agents["bare"], json::array());
    std::map<std::string, json> servers;
    for (const auto& s : agents["support"]) servers[s["name"]] = s;
    EXPECT_EQ(servers["github"], (json{{"args", {"gh-mcp"}}, {"command", "npx"}, {"env", {{"EMPTY", "****"}, {"GITHUB_TOKEN", "****"}}}, {"name", "github"}}));
    // Searches the whole answer, so the token may not turn up in another field either.
    EXPECT_EQ(answer.dump().find("ghp_secret"), std::string::npos);
    const auto& catalog = answer["payload"]["catalog"];
    ASSERT_FALSE(catalog.empty());
    EXPECT_TRUE(catalog[0].contains("required_env") && catalog[0].contains("default_def") && !catalog[0].contains("author"));

    // A home without the agents directory gives an empty list, not an error.
    fs::remove_all(h.home / "agents");
    EXPECT_EQ(h.call("mcp.list")["payload"]["agents"], json::array());
}

TEST(McpUpdate, RefusesBeforeTouchingTheFile) {
    McpHome h;
    const json def = {{"command", "npx"}};
    struct Case {
        json params;
        std::string error;
    };
    // Some rows also fix the order of the checks: "ghost" with "Add" is told about the agent, so
    // the agent is looked up before the action is judged. Actions are case-sensitive, and a
    // server_name of the wrong type counts as missing.
    const Case cases[] = {
        {{{"action", "add"}, {"server_name", "x"}}, "agent_id is required"},
        {{{"agent_id", "support"}, {"server_name", "x"}}, "action is required (add/remove)"},
        {{{"agent_id", "support"}, {"action", "add"}, {"server_name", 3}}, "server_name is required"},
        {{{"agent_id", "../support"}, {"action", "add"}, {"server_name", "x"}}, "Invalid agent_id"},
        {{{"agent_id", "ghost"}, {"action", "Add"}, {"server_name", "x"}}, "Agent 'ghost' not found"},
        {{{"agent_id", "support"}, {"action", "Add"}, {"server_name", "x"}}, "Unknown action: Add. Use 'add' or 'remove'"},
        {{{"agent_id", "support"}, {"action", "add"}, {"server_name", "x"}}, "server_def is required for add action"},
        {{{"agent_id", "support"}, {"action", "add"}, {"server_name", "x"}, {"server_def", {{"args", json::array()}}}},
         "Invalid server_def: missing field `command`"},
        {{{"agent_id", "support"}, {"action", "remove"}, {"server_name", "nope"}}, "MCP server 'nope' not found in config"},
        // The gateway's own entry carries the agent's identity.
        {{{"agent_id", "support"}, {"action", "add"}, {"server_name", "vellomar"}, {"server_def", def}},
         "The 'vellomar' server belongs to the gateway and cannot be changed"},
        {{{"agent_id", "support"}, {"action", "remove"}, {"server_name", "vellomar"}},
         "The 'vellomar' server belongs to the gateway and cannot be changed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.call("mcp.update", c.params)["error"], c.error) << c.params.dump();
        // Compared after each row, so a refusal that had already written is reported with the
        // params that caused it.
        EXPECT_EQ(h.home.read("agents/support/.mcp.json"), SUPPORT_MCP_JSON) << c.params.dump();
    }
}

TEST(McpUpdate, AddReplacesWholeEntriesKeepingMaskedValuesAndRemoveDeletes) {
    McpHome h;
    // Takes params by value to add the agent id to its own copy.
    auto update = [&](json params) {
        params["agent_id"] = "support";
        const auto out = h.call("mcp.update", params);
        EXPECT_EQ(out, (json{{"ok", true}, {"payload", {{"success", true}}}})) << params.dump();
    };
    update({{"action", "add"}, {"server_name", "fs"}, {"server_def", {{"command", "mcp-fs"}}}});
    // Only the command was sent; args and env are stored empty.
    EXPECT_EQ(h.stored().servers.at("fs"), (vellomar::agent::McpServerDef{"mcp-fs", {}, {}}));
    // Editing the listed entry: the masked token stays, a new value and a new variable are taken.
    update({{"action", "add"},
            {"server_name", "github"},
            {"server_def", {{"command", "npx"}, {"args", {"gh-mcp", "--ro"}}, {"env", {{"GITHUB_TOKEN", "****"}, {"EMPTY", "set"}, {"NEW", "****"}}}}}});
    // A mask stands for the stored value only where there is one: GITHUB_TOKEN gets ghp_secret
    // back, while NEW had none and keeps the four asterisks literally.
    EXPECT_EQ(h.stored().servers.at("github"),
              (vellomar::agent::McpServerDef{"npx", {"gh-mcp", "--ro"}, {{"EMPTY", "set"}, {"GITHUB_TOKEN", "ghp_secret"}, {"NEW", "****"}}}));
    update({{"action", "remove"}, {"server_name", "fs"}});
    EXPECT_FALSE(h.stored().servers.contains("fs"));
    EXPECT_EQ(h.stored().servers.at("vellomar").env.at("VELLOMAR_AGENT_ID"), "support");
}

TEST(McpUpdate, ConcurrentAddsToOneAgentKeepEveryEntry) {
    McpHome h;
    std::vector<std::thread> writers;
    // Six threads change one file through one shared state. If two read the same servers before
    // either wrote, the later write would drop the other's entry, and the check after the joins
    // would miss a name.
    for (int i = 0; i < 6; ++i)
        writers.emplace_back([&h, i] {
            // Each writer blocks on a runtime of its own, so the calls can overlap.
            vellomar::core::Runtime rt{1};
            const json params = {{"agent_id", "support"}, {"action", "add"}, {"server_name", "s" + std::to_string(i)}, {"server_def", {{"command", "c"}}}};
            rt.block_on(gh::dispatch(*h.state, "mcp.update", params, mcp_admin()));
        });
    for (auto& t : writers) t.join();
    const auto servers = h.stored().servers;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(servers.contains("s" + std::to_string(i))) << i;
}

TEST(MarketplaceList, AppendsAReadableUserCatalogueAndSkipsAnUnreadableOne) {
    McpHome h;
    // Taken while marketplace.json does not exist, as the baseline for the counts below.
    const auto builtin = h.call("marketplace.list")["payload"]["servers"];
    ASSERT_FALSE(builtin.empty());
    EXPECT_EQ(builtin[0].size(), 10U);
    // Eight fields, without tags and featured, which the answer must fill in with an empty array
    // and false.
    const json entry = {{"id", "mine"},     {"name", "Mine"},        {"description", "d"},
                        {"category", "dev"}, {"author", "me"},        {"requires_oauth", false},
                        {"default_def", {{"command", "mine"}}},       {"required_env", json::array()}};
    json no_author = entry;
    no_author.erase("author");
    // File text and how many servers it should add. An entry lacking its author is dropped, and
    // bad JSON costs only the user's part.
    const std::pair<std::string, std::size_t> cases[] = {
        {"{}", 0},
        {R"({"servers": []})", 0},
        {json{{"servers", {entry}}}.dump(), 1},
        {json{{"servers", {no_author}}}.dump(), 0},
        {"not json", 0},
    };
    // The file changes between calls on the same state, so each listing has to reflect its current
    // content.
    for (const auto& [file, added] : cases) {
        h.home.write("marketplace.json", file);
        const auto servers = h.call("marketplace.list")["payload"]["servers"];
        ASSERT_EQ(servers.size(), builtin.size() + added) << file;
        if (added) {
            EXPECT_EQ(servers.back()["tags"], json::array());
            EXPECT_EQ(servers.back()["featured"], false);
        }
    }
}
