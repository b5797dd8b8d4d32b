// The agent methods over a temporary home with hand-written agents: what each caller sees, the
// editor that changes one value and keeps the rest of the file, create and remove.
#include "fixture.hpp"

#include "agent/fixtures.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "agent/agent_file.hpp"
#include "core/agent_file_lock.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "support/log_level.hpp"
#include "support/regex_match.hpp"
#include "core/log.hpp"
#include "gateway/handlers/agents_deps.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <latch>
#include <thread>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;
namespace fs = std::filesystem;

namespace agent_methods {

// With no access map the caller is bound to no agent, so a test can check what the role alone
// allows. Id and email are fixed, so two callers differ only in role and bindings.
auth::UserContext user_as(auth::UserRole role, std::map<std::string, auth::AccessLevel> access = {}) {
    auth::UserContext u;
    u.user_id = "caller-1";
    u.email = "caller@x.test";
    u.role = role;
    u.agent_access = std::move(access);
    return u;
}

const auto ADMIN = user_as(auth::UserRole::Admin);

// Member order matters: destruction runs in reverse, so the runtime goes first, then the state,
// and the temporary home last, after everything that may still use its files.
struct Team {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state;
    vellomar::core::Runtime rt{2};

    // The agent files are written before make_state runs, so whatever it reads from the home
    // already includes them. Only ops has a [model.local] table, which the listing and inspect
    // tests rely on.
    Team() {
        add("main", "main");
        add("support", "team-leader");
        add("ops", "product-manager", "[model.local]\nmodel = \"m.gguf\"\ngpu_layers = -2\n");
        state = make_state(home, clock);
    }
    // Writes only to disk and tells the state nothing. Called with an existing name it replaces
    // that agent's whole agent.toml, which is how tests change a role behind the gateway's back.
    void add(const std::string& name, const std::string& role, const std::string& extra = "") const {
        home.write("agents/" + name + "/agent.toml", vellomar::test::agent_toml({.name = name, .role = role, .extra = extra}));
    }
    fs::path dir(const std::string& name) const { return home / ("agents/" + name); }

    // Flattens a reply to either ok with payload or not ok with error, blocking until the dispatch
    // is done. A reply that holds no response becomes the error "no response", and a success
    // without payload gets a null one, so callers need no pointer checks.
    json call(std::string method, json params = nullptr, auth::UserContext user = ADMIN) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (res && res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res && res->error ? *res->error : json("no response")}};
    }
    // A successful call has no "error" key and gives an empty string, so comparing with a
    // non-empty text also proves that the call failed.
    std::string error(std::string method, json params = nullptr, auth::UserContext user = ADMIN) {
        return call(std::move(method), std::move(params), std::move(user)).value("error", "");
    }
    std::vector<std::string> listed(auth::UserContext user = ADMIN) {
        std::vector<std::string> names;
        // The answer needs a name of its own: looping straight over a temporary's nested element
        // would leave the loop reading a destroyed object. Sorting afterwards frees the tests from
        // the order of the reply.
        const auto answer = call("agents.list", nullptr, std::move(user));
        for (const auto& a : answer["payload"]["agents"]) names.push_back(a["name"]);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Parses the file itself and bypasses the state, so it shows what was really written. Roles
    // come back in the file's spelling, "product-manager", where agents.status answers
    // "productmanager".
    std::string role_on_disk(const std::string& name) const {
        auto cfg = vellomar::core::AgentConfig::parse(home.read("agents/" + name + "/agent.toml"));
        return cfg ? std::string(vellomar::core::as_str(cfg->agent.role)) : "unreadable";
    }
};

using Names = std::vector<std::string>;

}  // namespace agent_methods

using namespace agent_methods;

TEST(AgentsList, EachCallerSeesTheAgentsBoundToThemByExactName) {
    Team t;
    EXPECT_EQ(t.listed(), (Names{"main", "ops", "support"}));
    // The lowest binding used here, Viewer, is enough to be listed, and it brings in no other
    // agent.
    EXPECT_EQ(t.listed(user_as(auth::UserRole::Employee, {{"support", auth::AccessLevel::Viewer}})), (Names{"support"}));
    // A manager without bindings gets an empty list: unlike Admin, this role opens nothing by
    // itself.
    EXPECT_EQ(t.listed(user_as(auth::UserRole::Manager)), Names{});
    // Even Owner access matches nothing when the case differs, and a binding to a name without an
    // agent does not invent an entry.
    EXPECT_EQ(t.listed(user_as(auth::UserRole::Employee, {{"Support", auth::AccessLevel::Owner}, {"ghost", auth::AccessLevel::Owner}})),
              Names{});

    // An agent added on disk shows at the next listing.
    t.add("qa", "qa");
    EXPECT_EQ(t.listed(), (Names{"main", "ops", "qa", "support"}));
}

TEST(AgentsList, ObjectsCarryTheDefinitionAsTheDashboardShowsIt) {
    Team t;
    // Replaces the spending source before the listing asks for it. "gone" has spending but no
    // agent, while ops is an agent without an entry, so both mismatches are covered.
    record_of<gh::AgentsDeps>(*t.state).month_spent_cents = [] { return std::map<std::string, std::uint64_t, std::less<>>{{"main", 1234}, {"gone", 9}}; };
    std::map<std::string, json> by_name;
    const auto answer = t.call("agents.list");
    for (const auto& a : answer["payload"]["agents"]) by_name[a["name"]] = a;
    EXPECT_EQ(by_name["support"]["role"], "teamleader");
    EXPECT_EQ(by_name["ops"]["role"], "productmanager");
    // An agent without a [model.local] table still has the "local" key's value as null, and the
    // negative gpu_layers of ops comes through with its sign.
    EXPECT_TRUE(by_name["support"]["model"]["local"].is_null());
    EXPECT_EQ(by_name["ops"]["model"]["local"]["gpu_layers"], -2);
    EXPECT_EQ(by_name["main"]["budget"]["spent_cents"], 1234);
    // Each agent's own spend: one that never ran spent nothing.
    EXPECT_EQ(by_name["ops"]["budget"]["spent_cents"], 0);
    // As the person wrote it, not the widened 32-bit value (0.30000001192092896).
    EXPECT_EQ(by_name["main"]["sticker"]["probability"].get<double>(), 0.3);
    EXPECT_EQ(by_name["main"]["status"], "active");
}

// A state built without the start's registry step, as the fixture fills it: the agent pages, the
// channel page and two memory pages ask first at the same moment. Each finds the objects the
// fixture set and none is made or replaced on the way.
TEST(AgentsList, TwoFirstRequestsAtOnceFindTheStateAsItWasFilled) {
    // Only the first requests to a fresh state can race in this way, so each round builds a new
    // Team instead of repeating the calls on one.
    for (int round = 0; round < 20; ++round) {
        Team t;
        // Any first-time setup of memory.db happens here, ahead of the threads, so the memory
        // pages do not race over that as well.
        ASSERT_TRUE(vellomar::memory::SqliteMemoryEngine::open(t.home / "memory.db"));
        // Both pointers are held for the whole round, so the comparisons at the end are with
        // objects that are still alive, not with an address that could have been reused.
        const auto agents = t.state->families.find<gh::AgentSnapshots>();
        const auto memory = t.state->families.find<gh::MemoryPagesEngine>();
        ASSERT_NE(agents, nullptr);
        ASSERT_NE(memory, nullptr);
        // One slot per thread: each caller writes only answers[i], so no lock is needed, and the
        // slots are read only after the joins.
        std::array<json, 4> answers;
        const std::array<std::pair<std::string, json>, 4> asked{{{"agents.list", nullptr},
                                                                 {"channels.status", nullptr},
                                                                 {"memory.browse", {{"agent_id", "main"}}},
                                                                 {"memory.key_facts", {{"agent_id", "main"}}}}};
        // The latch counts four, one for each request. The first three threads wait at it and the
        // fourth releases them all, which brings the calls as close together as possible.
        std::latch go(asked.size());
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < asked.size(); ++i)
            callers.emplace_back([&, i] {
                go.arrive_and_wait();
                answers[i] = t.call(asked[i].first, asked[i].second);
            });
        // The threads use the latch, the arrays and the Team by reference, so they must all end
        // before the round's scope does.
        for (auto& c : callers) c.join();
        for (std::size_t i = 0; i < asked.size(); ++i) ASSERT_TRUE(answers[i]["ok"]) << asked[i].first << answers[i].dump();
        EXPECT_EQ(answers[0]["payload"]["agents"].size(), 3u);
        EXPECT_EQ(answers[2]["payload"]["entries"], json::array());
        EXPECT_EQ(t.state->families.find<gh::AgentSnapshots>(), agents);
        // The accessor the handlers' code offers must lead to the same object as the family
        // lookup, not to a second one.
        EXPECT_EQ(&gh::agent_snapshots(*t.state), agents.get());
        EXPECT_EQ(t.state->families.find<gh::MemoryPagesEngine>(), memory);
    }
}

// A state whose builder left fill_state out fails the request that needs the member, and
// nothing is made in its place.
TEST(AgentsList, AStateBuiltWithoutItsFillFailsTheRequest) {
    Team t;
    // This state gets a home and nothing else. The Team only lends its directory, with real agents
    // in it, and its runtime, so a failure cannot come from missing files.
    gs::AppState bare;
    bare.home = t.home.path();
    for (const auto* method : {"agents.list", "memory.browse"}) {
        // Dispatches directly because Team::call would use the Team's own filled state.
        auto out = t.rt.block_on(gh::dispatch(bare, method, json{{"agent_id", "main"}}, ADMIN));
        const auto* res = out.reply.response();
        ASSERT_TRUE(res);
        EXPECT_FALSE(res->ok) << method;
        ASSERT_TRUE(res->error);
        EXPECT_NE(res->error->dump().find("built without"), std::string::npos) << res->error->dump();
    }
    EXPECT_EQ(bare.families.find<gh::AgentSnapshots>(), nullptr);
    EXPECT_EQ(bare.families.find<gh::MemoryPagesEngine>(), nullptr);
}

TEST(AgentsList, ListingWhileRescansRunKeepsEveryReaderOnAWholeSnapshot) {
    Team t;
    // A separate set of snapshots over the same directory, so the threads below contend on this
    // object alone and the Team's state plays no part.
    gh::AgentSnapshots snaps(t.home / "agents");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // The remainder keeps the names to extra0 through extra4: turn 7 rewrites extra2. The
            // first five turns add agents and later ones replace files, so scans meet both kinds
            // of change.
            const auto dir = t.dir("extra" + std::to_string(i % 5));
            fs::create_directories(dir);
            // Whole files only: the scans race the writes, not half-written definitions.
            ASSERT_TRUE(vellomar::core::atomic_write(dir / "agent.toml", vellomar::test::agent_toml({.name = dir.filename().string()})));
            snaps.rescan_blocking();
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Odd turns take the current snapshot and even turns force a rescan, so each
                // reader does 100 of both while the writer rescans too.
                auto snap = (i % 2) ? snaps.current() : snaps.rescan_blocking();
                // The raw pointers from list() are used only while snap is held. An ASSERT inside
                // a thread ends just that lambda, but the test is still marked as failed.
                for (const auto* a : snap->list()) ASSERT_FALSE(a->name().empty());
            }
        });
    for (auto& r : readers) r.join();
    // The writer is stopped only after the readers are done, so they have competition for their
    // whole run. It must then be joined before snaps is destroyed.
    stop = true;
    writer.join();
    EXPECT_NE(snaps.current()->get("main"), nullptr);
}

TEST(AgentStatusMethods, StatusPauseAndResume) {
    Team t;
    EXPECT_EQ(t.call("agents.status", json{{"agent_id", "ops"}})["payload"],
              (json{{"display_name", "ops"}, {"name", "ops"}, {"role", "productmanager"}, {"status", "active"}}));
    // An empty id is answered as an unknown agent, with nothing after the colon.
    EXPECT_EQ(t.error("agents.status", json{{"agent_id", ""}}), "Agent not found: ");

    EXPECT_EQ(t.call("agents.pause", json{{"agent_id", "support"}})["payload"],
              (json{{"name", "support"}, {"status", "paused"}, {"success", true}}));
    EXPECT_EQ(t.call("agents.status", json{{"agent_id", "support"}})["payload"]["status"], "paused");
    EXPECT_EQ(t.call("agents.resume", json{{"agent_id", "support"}})["payload"]["status"], "active");

    // Absent params and an id that is not a string both count as an empty id. "Support" fails on
    // its form, while "nobody" is well formed and fails only at the lookup.
    const std::pair<json, std::string> refusals[] = {
        {json(nullptr), "Failed to pause agent: Invalid agent_id: "},
        {json{{"agent_id", 7}}, "Failed to pause agent: Invalid agent_id: "},
        {json{{"agent_id", "Support"}}, "Failed to pause agent: Invalid agent_id: Support"},
        {json{{"agent_id", "nobody"}}, "Failed to pause agent: Agent not found: nobody"},
    };
    for (const auto& [params, text] : refusals) EXPECT_EQ(t.error("agents.pause", params), text) << params;
    // The permission answer comes without the "Failed to pause agent" prefix that the other
    // refusals carry.
    EXPECT_EQ(t.error("agents.pause", json{{"agent_id", "ops"}}, user_as(auth::UserRole::Employee)), "permission denied");
}

// The change is logged; a file that lost its [agent] table since it was loaded is refused and left
// byte for byte as it is, never given a new table.
TEST(AgentStatusMethods, AFileWithoutItsAgentTableIsRefusedUntouched) {
    Team t;
    vellomar::test::InfoLogs info;
    vellomar::log::Capture logs;
    ASSERT_TRUE(t.call("agents.pause", json{{"agent_id", "support"}})["ok"]);
    EXPECT_TRUE(logs.contains("Agent status updated to paused"));
    const std::string other = "# no agent here\n[other]\nkey = 1\n";
    // Replaced after the successful pause, so the agent is already known and the refusal comes
    // from the edit reading the file as it is now.
    t.home.write("agents/support/agent.toml", other);
    EXPECT_EQ(t.error("agents.resume", json{{"agent_id", "support"}}), "Failed to resume agent: agent.toml missing [agent] section");
    EXPECT_EQ(t.home.read("agents/support/agent.toml"), other);
    EXPECT_FALSE(logs.contains("Agent status updated to active"));
}

TEST(AgentStatusMethods, TheEditorChangesTheStatusAndNotOneOtherByte) {
    Team t;
    const std::string body = vellomar::test::agent_toml({.name = "odd", .status = "terminated"});
    // Comments, a literal string, odd spacing and a table the definition does not know.
    const std::string before = "# hand written\n" + body +
                               "\n[odoo]   # the connector's own\nurl = 'https://erp.example'  \ncompany_id=3\n";
    // This agent appears after the state was built, and the resume below still finds it without a
    // separate reload.
    t.home.write("agents/odd/agent.toml", before);
    // Narrowed to the owner before the edit, because a file that is replaced by a new one can
    // easily end up with default permissions.
    fs::permissions(t.dir("odd") / "agent.toml", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(t.call("agents.resume", json{{"agent_id", "odd"}})["ok"]);
    auto expected = before;
    // The old text is 21 characters: 9 up to the opening quote and 12 for the quoted word. If the
    // helper's format changed, find would fail and replace would throw, so the test cannot pass by
    // accident.
    expected.replace(expected.find("status = \"terminated\""), 21, "status = \"active\"");
    EXPECT_EQ(t.home.read("agents/odd/agent.toml"), expected);
    // The mask limits the comparison to the ordinary permission bits, and equality means that
    // group and others gained none.
    EXPECT_EQ(fs::status(t.dir("odd") / "agent.toml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The lock file sits beside agent.toml and stays there after the edit, so code that walks an
    // agent's directory will meet it.
    EXPECT_TRUE(fs::exists(t.dir("odd") / std::string(vellomar::core::AGENT_TOML_LOCK)));

    // A file that is not an agent definition changes nothing.
    t.home.write("agents/bare/agent.toml", "name = 'x'\n");
    // Calls the editor directly, so the result is its own error and not the text a gateway method
    // wraps around it.
    auto missing = vellomar::agent::edit_agent_toml(t.dir("bare"), "agent", "status", vellomar::core::toml::Value::text("paused"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "agent.toml missing [agent] section");
    EXPECT_EQ(t.home.read("agents/bare/agent.toml"), "name = 'x'\n");
    // An edit the definition would not read back is refused and not written.
    auto bad = vellomar::agent::edit_agent_toml(t.dir("ops"), "agent", "role", vellomar::core::toml::Value::text("boss"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(t.role_on_disk("ops"), "product-manager");
}

TEST(AgentCreate, RefusesBadNamesAndRolesAndTakesDefaults) {
    Team t;
    // A missing name and one that is not a string get the same answer. The 65-character name is
    // one over the limit, and a taken name is reported only for a well-formed one.
    const std::pair<json, std::string> refusals[] = {
        {json::object(), "Agent name is required"},
        {json{{"name", 5}}, "Agent name is required"},
        {json{{"name", "Bot"}}, "Agent name must be lowercase alphanumeric with hyphens, max 64 chars"},
        {json{{"name", "-bot"}}, "Agent name must be lowercase alphanumeric with hyphens, max 64 chars"},
        {json{{"name", "bot_1"}}, "Agent name must be lowercase alphanumeric with hyphens, max 64 chars"},
        {json{{"name", std::string(65, 'b')}}, "Agent name must be lowercase alphanumeric with hyphens, max 64 chars"},
        {json{{"name", "support"}}, "Agent 'support' already exists"},
    };
    for (const auto& [params, text] : refusals) EXPECT_EQ(t.error("agents.create", params), text) << params;
    EXPECT_TRUE(t.error("agents.create", json{{"name", "bot"}, {"role", "boss"}}).starts_with("Invalid role")) ;
    // A plain file under agents/ also takes the name, although it is no agent.
    t.home.write("agents/plain", "a file");
    EXPECT_EQ(t.error("agents.create", json{{"name", "plain"}}), "Agent 'plain' already exists");
    // The refused role must leave no half-made directory, or the name "bot" would be taken from
    // then on.
    EXPECT_FALSE(fs::exists(t.dir("bot")));

    const auto made = t.call("agents.create", json{{"name", "qa-bot"}, {"role", "team-leader"}});
    // Create answers with the role as the caller spelled it, "team-leader", whereas agents.status
    // below gives "teamleader" for the same agent.
    EXPECT_EQ(made["payload"], (json{{"agent", {{"display_name", "qa-bot"}, {"name", "qa-bot"}, {"role", "team-leader"}, {"status", "active"}}},
                                     {"success", true}}));
    auto cfg = vellomar::core::AgentConfig::parse(t.home.read("agents/qa-bot/agent.toml"));
    ASSERT_TRUE(cfg) << cfg.error().detail();
    // With neither trigger nor display name given, the trigger is "@" followed by the agent's
    // name.
    EXPECT_EQ(cfg->agent.trigger, "@qa-bot");
    EXPECT_EQ(cfg->model.account_pool, std::vector<std::string>{"main"});
    EXPECT_EQ(cfg->permissions.allowed_channels, std::vector<std::string>{"*"});
    EXPECT_EQ(t.home.read("agents/qa-bot/SOUL.md"), "# qa-bot\n\nI am qa-bot, a specialist AI agent.\n");
    EXPECT_TRUE(fs::exists(t.dir("qa-bot") / ".mcp.json"));
    EXPECT_TRUE(fs::is_directory(t.dir("qa-bot") / "SKILLS"));
    // Visible at once, with no other reload.
    EXPECT_EQ(t.call("agents.status", json{{"agent_id", "qa-bot"}})["payload"]["role"], "teamleader");

    // Values that would break the file are written as escaped strings.
    ASSERT_TRUE(t.call("agents.create", json{{"name", "q2"}, {"display_name", "A \"quoted\"\nname"}, {"trigger", ""}})["ok"]);
    cfg = vellomar::core::AgentConfig::parse(t.home.read("agents/q2/agent.toml"));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->agent.display_name, "A \"quoted\"\nname");
    EXPECT_EQ(cfg->agent.trigger, "@A \"quoted\"\nname");
    EXPECT_EQ(cfg->agent.reports_to, "");
    EXPECT_EQ(cfg->model.preferred, "claude-sonnet-4-6");
}

TEST(AgentCreate, TakesAModelAndASupervisorThatExists) {
    Team t;
    // The supervisor is checked before anything is created, so the same name can be used again
    // right after the refusal.
    EXPECT_EQ(t.error("agents.create", json{{"name", "helper"}, {"reports_to", "ghost"}}), "Agent not found: ghost");
    EXPECT_FALSE(fs::exists(t.dir("helper")));
    ASSERT_TRUE(t.call("agents.create", json{{"name", "helper"}, {"reports_to", "main"}, {"model", "claude-opus-4-1"}})["ok"]);
    auto cfg = vellomar::core::AgentConfig::parse(t.home.read("agents/helper/agent.toml"));
    ASSERT_TRUE(cfg) << cfg.error().detail();
    EXPECT_EQ(cfg->agent.reports_to, "main");
    EXPECT_EQ(cfg->model.preferred, "claude-opus-4-1");
}

TEST(AgentCreate, ANewMainDemotesTheOldOneOnlyWhenItIsBuilt) {
    Team t;
    // A taken name demotes nobody.
    EXPECT_EQ(t.error("agents.create", json{{"name", "ops"}, {"role", "main"}}), "Agent 'ops' already exists");
    EXPECT_EQ(t.role_on_disk("main"), "main");

    // One call changes two files: boss is written with the role main, and the agent that held it
    // becomes a specialist. "main" here is both a name and a role, and only the role moves.
    ASSERT_TRUE(t.call("agents.create", json{{"name", "boss"}, {"role", "main"}})["ok"]);
    EXPECT_EQ(t.role_on_disk("boss"), "main");
    EXPECT_EQ(t.role_on_disk("main"), "specialist");
    EXPECT_EQ(t.call("agents.status", json{{"agent_id", "main"}})["payload"]["role"], "specialist");
}

TEST(AgentCreate, TwoCreatesOfOneNameMakeOneAgent) {
    Team t;
    // Sized up front because each thread keeps a reference to its element, which a growing vector
    // would invalidate.
    std::vector<json> answers(4);
    std::vector<std::thread> threads;
    for (auto& a : answers)
        threads.emplace_back([&] {
            // Each on its own runtime, as requests of separate connections run side by side.
            vellomar::core::Runtime own{1};
            auto out = own.block_on(gh::dispatch(*t.state, "agents.create", json{{"name", "twin"}}, ADMIN));
            auto* res = out.reply.response();
            a = json{{"ok", res->ok}, {"error", res->error ? *res->error : json("")}};
        });
    for (auto& th : threads) th.join();
    int ok = 0;
    for (const auto& a : answers) {
        if (a["ok"]) ++ok;
        else EXPECT_EQ(a["error"], "Agent 'twin' already exists");
    }
    EXPECT_EQ(ok, 1);
    // The iterator skips only the dot entries, so a leftover temporary would be counted even under
    // a hidden name.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.home / "agents")) ++entries;
    EXPECT_EQ(entries, 4u);  // main, support, ops, twin: no temporary left behind
}

TEST(AgentInspect, PreviewsAndSettings) {
    Team t;
    // The limit is 500 bytes, not characters. 500 pass whole and 501 are cut with an ellipsis. In
    // the third case the accented letter takes bytes 500 and 501, so the cut moves back to 499
    // instead of splitting it and producing invalid UTF-8.
    const std::pair<std::string, json> souls[] = {
        {std::string(500, 's'), std::string(500, 's')},
        {std::string(501, 's'), std::string(500, 's') + "\u2026"},
        {std::string(499, 's') + "\u00e9", std::string(499, 's') + "\u2026"},
    };
    for (const auto& [soul, preview] : souls) {
        t.home.write("agents/ops/SOUL.md", soul);
        // The state is filled again after each write, so inspect answers from the new SOUL.md and
        // not from the previous round's.
        gh::fill_state(*t.state);
        const auto p = t.call("agents.inspect", json{{"agent_id", "ops"}})["payload"];
        EXPECT_EQ(p["soul_preview"], preview);
        // Neither of these previews has a source in the ops directory, and that shows as null, not
        // as an empty string.
        EXPECT_TRUE(p["identity_preview"].is_null());
        EXPECT_TRUE(p["memory_summary"].is_null());
        EXPECT_EQ(p["model"]["local"]["model"], "m.gguf");
        EXPECT_EQ(p["role"], "productmanager");
    }
    EXPECT_EQ(t.error("agents.inspect", json{{"agent_id", ""}}), "Agent not found: ");
}

// The editor's view of an agent's own credentials: one entry per sealable credential of every chat
// service, by the agents.update parameter that writes it, set whether it is plain or sealed, and
// never a value.
TEST(AgentInspect, ChannelTokensNameEveryServicesCredentialsWithoutTheirValues) {
    Team t;
    // This replaces the ops file from the Team. It covers a sealed value, a plain one and an empty
    // one, plus a verify_token that has no entry in the expected answer.
    t.add("ops", "product-manager",
          "[channels.whatsapp]\naccess_token_enc = \"sealed-wa\"\nverify_token = \"plain-verify\"\n"
          "[channels.line]\nchannel_secret = \"plain-line-secret\"\n[channels.discord]\nbot_token = \"\"\n");
    gh::fill_state(*t.state);
    const auto tokens = t.call("agents.inspect", json{{"agent_id", "ops"}})["payload"]["channel_tokens"];
    // The sealed WhatsApp token and the plain LINE secret count as held, while Discord's empty
    // string counts as not held. Comparing the whole object also catches an added or missing key.
    const json expected = {{"discord_bot_token", false},     {"telegram_bot_token", false},  {"line_channel_token", false},
                           {"line_channel_secret", true},    {"slack_app_token", false},     {"slack_bot_token", false},
                           {"whatsapp_access_token", true},  {"whatsapp_app_secret", false}, {"feishu_app_id", false},
                           {"feishu_app_secret", false}};
    EXPECT_EQ(tokens, expected);
    for (const auto* value : {"sealed-wa", "plain-verify", "plain-line-secret"})
        EXPECT_EQ(tokens.dump().find(value), std::string::npos) << value;
    // An agent with no [channels] section holds none of them.
    const auto none = t.call("agents.inspect", json{{"agent_id", "support"}})["payload"]["channel_tokens"];
    // The size comes first because the loop below would pass on an empty object without checking
    // anything.
    ASSERT_EQ(none.size(), expected.size());
    for (const auto& [key, held] : none.items()) EXPECT_FALSE(held.get<bool>()) << key;
}

TEST(AgentRemove, MovesToTheTrashAndNeverTheMain) {
    Team t;
    // Here an empty id is a missing parameter and a wrong form has its own text, unlike the pause
    // method, which calls both an invalid agent_id.
    const std::pair<json, std::string> refusals[] = {
        {json{{"agent_id", ""}}, "Missing 'agent_id' parameter"},
        {json{{"agent_id", "Ops"}}, "Invalid agent_id format"},
        {json{{"agent_id", "nobody"}}, "Agent not found: nobody"},
        {json{{"agent_id", "main"}}, "Cannot remove the main agent"},
    };
    for (const auto& [params, text] : refusals) EXPECT_EQ(t.error("agents.remove", params), text) << params;
    EXPECT_TRUE(fs::exists(t.dir("main")));

    // Main is what the file says now, not what the last scan saw.
    t.call("agents.list");
    t.add("support", "main");
    EXPECT_EQ(t.error("agents.remove", json{{"agent_id", "support"}}), "Cannot remove the main agent");
    t.add("support", "worker");

    const auto first = t.call("agents.remove", json{{"agent_id", "support"}})["payload"];
    EXPECT_EQ(first["success"], true);
    // Kept for the end of the test, where this first copy must still exist after a second removal.
    const fs::path trash_path = first["trash_path"].get<std::string>();
    EXPECT_TRUE(vellomar::test::full_match(trash_path.filename().string(), R"(support_\d{8}_\d{6})"));
    EXPECT_TRUE(fs::exists(trash_path / "agent.toml"));
    EXPECT_FALSE(fs::exists(t.dir("support")));
    EXPECT_EQ(t.listed(), (Names{"main", "ops"}));

    // A link under agents/ that leads elsewhere moves nothing.
    t.home.write("elsewhere/evil/agent.toml", vellomar::test::agent_toml({.name = "evil"}));
    fs::create_directory_symlink(t.home / "elsewhere/evil", t.dir("evil"));
    const auto refused = t.error("agents.remove", json{{"agent_id", "evil"}});
    // Two answers are accepted, since the link may be turned away at the lookup or at the move.
    // What must hold is that both the link and its target stay in place.
    EXPECT_TRUE(refused == "Agent not found: evil" || refused.starts_with("Failed to move agent to trash: ")) << refused;
    EXPECT_TRUE(fs::exists(t.home / "elsewhere/evil/agent.toml"));
    EXPECT_TRUE(fs::is_symlink(t.dir("evil")));

    // The same name removed again within the second keeps both in the trash.
    t.add("support", "worker");
    const auto second = t.call("agents.remove", json{{"agent_id", "support"}})["payload"];
    ASSERT_EQ(second["success"], true) << second;
    // The trash name carries a time in whole seconds, so two quick removals could collide; the
    // paths must differ and the first copy must survive.
    EXPECT_NE(second["trash_path"], first["trash_path"]);
    EXPECT_TRUE(fs::exists(trash_path));
}
