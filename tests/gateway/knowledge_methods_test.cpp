// The knowledge pages' methods over a temporary home: memories and key facts from the home's
// memory database, an agent's wiki and the shared wiki read through the store, and page trust.
// Each caller is checked as the gate and the handlers see them.
#include "fixture.hpp"

#include "core/runtime.hpp"
#include "core/time.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/handlers/registry.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <nlohmann/json.hpp>

#include <set>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;
namespace fs = std::filesystem;
namespace mw = vellomar::memory::wiki;

namespace knowledge_methods {

// The user id is the same for each caller made here, so two callers differ in role and agent
// access alone. Tests that depend on who owns a chat must change user_id on a copy, as the
// conversation test does for its second employee.
auth::UserContext knowledge_caller(auth::UserRole role, std::map<std::string, auth::AccessLevel> access = {}) {
    auth::UserContext u;
    u.user_id = "caller-7";
    u.email = "caller@x.test";
    u.role = role;
    u.agent_access = std::move(access);
    return u;
}

const auto KNOWLEDGE_ADMIN = knowledge_caller(auth::UserRole::Admin);
// The access map names agent "a" and nothing else, so an employee built this way is refused for
// agent "b" by the gate, whatever the method.
const auto VIEWER_OF_A = knowledge_caller(auth::UserRole::Employee, {{"a", auth::AccessLevel::Viewer}});
const auto OPERATOR_OF_A = knowledge_caller(auth::UserRole::Employee, {{"a", auth::AccessLevel::Operator}});
// Has no agent access at all: what this caller reaches, it reaches by role. The gate test relies
// on that when the trust audit of "a" answers.
const auto MANAGER = knowledge_caller(auth::UserRole::Manager);

// Builds a wiki page with its front matter. The extra text lands just before the closing "---", so
// it must be whole lines that end in a newline: "author: main\n" adds one field, while text
// without the newline would run into the closing marker and leave the front matter open.
std::string page(const std::string& title, const std::string& updated, const std::string& body, const std::string& extra = "") {
    return "---\ntitle: " + title + "\nupdated: " + updated + "\n" + extra + "---\n" + body + "\n";
}

// One test's world, calling the handlers without a server. The member order matters: state is
// built from home and clock, so both must be declared before it, and destruction runs in reverse,
// so the runtime and this handle on the state go before the temporary directory.
struct Home {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state = make_state(home, clock);
    vellomar::core::Runtime rt{2};

    // Dispatches one method, waits for it and flattens the reply into one JSON value: the payload
    // on success, null when a success carries none, and an object with a single "error" key
    // otherwise. The caller defaults to the administrator, so a test that names no user is
    // checking the handler and not the access rules.
    json call(std::string method, json params = nullptr, auth::UserContext user = KNOWLEDGE_ADMIN) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (res && res->ok) return res->payload ? *res->payload : json();
        return json{{"error", res && res->error ? *res->error : json("no response")}};
    }
    // Returns the error text, or an empty string when the method answered, which is why tables of
    // cases use "" for success. The payload must be a JSON object, since value() throws on null or
    // an array.
    std::string error(std::string method, json params = nullptr, auth::UserContext user = KNOWLEDGE_ADMIN) {
        return call(std::move(method), std::move(params), std::move(user)).value("error", "");
    }
};

// A trust store in the state's slot for one test.
struct TrustStoreInstalled {
    // The slot is the same object the state holds, so setting a store here is seen by handlers
    // called afterwards. Calls made before this object is built run without a trust store, and
    // several tests use that to check both situations in one body.
    std::shared_ptr<mw::WikiTrustStore> store;
    std::shared_ptr<mw::TrustStoreSlot> slot;
    TrustStoreInstalled(const fs::path& home, gs::AppState& state) : slot(record_of<vellomar::gateway::handlers::WikiDeps>(state).trust) {
        store = *mw::WikiTrustStore::open_with_config(home / "wiki_trust.db", {});
        slot->set(store);
    }
    // Empties the slot again, so the state does not go on offering the store after the test's
    // scope ends.
    ~TrustStoreInstalled() { slot->set(nullptr); }
};

// The number n sets the id, the last word of the content, the tag and the age in minutes. For
// agent "a", n = 2 and "harbour lantern" this gives id "a-m2", content "harbour lantern 2", tag
// "t2" and a timestamp two minutes ago, so a smaller n is a newer entry and 0 is the newest.
vellomar::core::MemoryEntry memory_of(const std::string& agent, int n, const std::string& words) {
    vellomar::core::MemoryEntry e;
    e.id = agent + "-m" + std::to_string(n);
    e.agent_id = agent;
    e.content = words + " " + std::to_string(n);
    e.timestamp = vellomar::core::now_utc() - std::chrono::minutes(n);
    e.tags = {"t" + std::to_string(n)};
    return e;
}

}  // namespace knowledge_methods

using namespace knowledge_methods;

TEST(MemoryMethods, AbsentDatabaseAnswersEmptyAndIsNotCreated) {
    Home h;
    // The three reads share one empty shape, so a page can show a new agent without treating a
    // missing database as a failure.
    const json empty{{"entries", json::array()}};
    EXPECT_EQ(h.call("memory.search", {{"agent_id", "a"}, {"query", "x"}}), empty);
    EXPECT_EQ(h.call("memory.browse", {{"agent_id", "a"}}), empty);
    EXPECT_EQ(h.call("memory.key_facts", {{"agent_id", "a"}}), empty);
    // The handler's own rule after the gate, before any file is touched.
    for (const std::string& id : {std::string("a..b"), std::string("Ab"), std::string(65, 'a')}) {
        // The three ids break different rules: two dots in a row, an upper-case letter, and a
        // length of 65. The caller is an administrator, so the refusal comes from the id itself
        // and not from missing access.
        EXPECT_EQ(h.error("memory.browse", {{"agent_id", id}}), "Missing or invalid 'agent_id' parameter") << id;
        EXPECT_EQ(h.error("memory.search", {{"agent_id", id}, {"query", "x"}}),
                  "Missing or invalid 'agent_id' or 'query' parameter") << id;
    }
    // An empty query counts as a missing parameter. A query of blanks is treated differently: it
    // is accepted and finds nothing, as a later test checks.
    EXPECT_EQ(h.error("memory.search", {{"agent_id", "a"}, {"query", ""}}), "Missing or invalid 'agent_id' or 'query' parameter");
    // Reading must leave the disk as it was: neither the database nor an agent directory may
    // appear because somebody opened a page.
    EXPECT_FALSE(fs::exists(h.home / "memory.db"));
    EXPECT_FALSE(fs::exists(h.home / "agents"));
}

// What the agent's own MCP server stored (its "internal/<id>" namespace) shows on its pages too;
// another agent's namespace does not.
TEST(MemoryMethods, AnAgentsPagesShowItsMcpNamespace) {
    Home h;
    {
        // The inner block ends this engine handle's life before the handlers are asked to read the
        // same database file.
        auto engine = *vellomar::memory::SqliteMemoryEngine::open(h.home / "memory.db");
        ASSERT_TRUE(engine->store("a", memory_of("a", 2, "harbour lantern")));
        ASSERT_TRUE(engine->store("internal/a", memory_of("internal/a", 1, "harbour crane")));
        // The two foreign rows have age 0 and are newer than both of the agent's own. If either
        // namespace leaked in, its row would come first in the browse below and take the single
        // place when the limit is 1.
        ASSERT_TRUE(engine->store("internal/b", memory_of("internal/b", 0, "harbour secret")));
        ASSERT_TRUE(engine->store("internal/default", memory_of("internal/default", 0, "harbour before")));
    }
    const auto ids = [](const json& reply) {
        std::vector<std::string> out;
        for (const auto& e : reply["entries"]) out.push_back(e["id"]);
        return out;
    };
    EXPECT_EQ(ids(h.call("memory.browse", {{"agent_id", "a"}})), (std::vector<std::string>{"internal/a-m1", "a-m2"}));
    auto found = ids(h.call("memory.search", {{"agent_id", "a"}, {"query", "harbour"}}));
    // Sorted before comparing because the test makes no promise about the order of search results,
    // while browse is compared in its own order, newest first.
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"a-m2", "internal/a-m1"}));
    // The limit applies to the two namespaces taken together: of "internal/a-m1" at one minute and
    // "a-m2" at two, the newer one is kept, although it comes from the MCP namespace.
    EXPECT_EQ(ids(h.call("memory.browse", {{"agent_id", "a"}, {"limit", 1}})), std::vector<std::string>{"internal/a-m1"});
}

TEST(MemoryMethods, ReadTheAgentsOwnRowsWithLimits) {
    Home h;
    {
        auto engine = *vellomar::memory::SqliteMemoryEngine::open(h.home / "memory.db");
        std::vector<vellomar::core::MemoryEntry> mine, theirs;
        // The counts are chosen to pass the limits under test: 210 memories exceed the browse
        // maximum of 200, and 60 facts exceed the default of 50 for key facts.
        for (int i = 0; i < 210; ++i) mine.push_back(memory_of("a", i, "harbour lantern"));
        for (int i = 0; i < 3; ++i) theirs.push_back(memory_of("b", i, "harbour secret"));
        ASSERT_EQ(engine->store_many("a", mine).stored, 210U);
        ASSERT_EQ(engine->store_many("b", theirs).stored, 3U);
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(engine->store_fact("a", "fact " + std::to_string(i), "telegram", "c1", "s1"));
        ASSERT_TRUE(engine->store_fact("b", "b's fact", "telegram", "c2", "s2"));
    }
    struct Case {
        json limit;
        std::size_t browse, facts;
    };
    // A limit that is a string, negative or fractional is ignored in favour of the default, 20 for
    // browse and 50 for facts. Zero is a real limit and returns nothing. A limit of 500 is cut to
    // 200 for browse, while for facts it returns the 60 that exist.
    for (const auto& c : {Case{500, 200, 60}, Case{"10", 20, 50}, Case{-5, 20, 50}, Case{2.5, 20, 50}, Case{0, 0, 0}, Case{3, 3, 3}}) {
        EXPECT_EQ(h.call("memory.browse", {{"agent_id", "a"}, {"limit", c.limit}})["entries"].size(), c.browse) << c.limit;
        EXPECT_EQ(h.call("memory.key_facts", {{"agent_id", "a"}, {"limit", c.limit}})["entries"].size(), c.facts) << c.limit;
    }
    const auto newest = h.call("memory.browse", {{"agent_id", "a"}, {"limit", 1}})["entries"][0];
    EXPECT_EQ(newest["id"], "a-m0");
    EXPECT_EQ(newest["tags"], json::array({"t0"}));
    // Pins the number of fields in a browse entry, so adding or dropping a field in the reply must
    // be matched here.
    EXPECT_EQ(newest.size(), 5U);
    const auto fact = h.call("memory.key_facts", {{"agent_id", "b"}})["entries"];
    ASSERT_EQ(fact.size(), 1U);
    EXPECT_EQ(fact[0]["fact"], "b's fact");
    EXPECT_EQ(fact[0]["access_count"], 0);

    // Another agent's rows never come back, though their words match.
    const auto found = h.call("memory.search", {{"agent_id", "b"}, {"query", "harbour"}, {"limit", 50}})["entries"];
    // Agent "a" has 210 rows that match the same word, far more than the limit of 50. Getting all
    // three of b's rows shows that the agent filter is not crowded out by the better-stocked
    // agent.
    ASSERT_EQ(found.size(), 3U);
    for (const auto& e : found) EXPECT_EQ(e["agent_id"], "b");
    // "lantern" occurs in a's rows alone, so for agent "b" the right answer is an empty list and
    // not a fallback to near matches.
    EXPECT_EQ(h.call("memory.search", {{"agent_id", "b"}, {"query", "lantern"}})["entries"].size(), 0U);
    EXPECT_EQ(h.call("memory.search", {{"agent_id", "a"}, {"query", "   "}})["entries"].size(), 0U);
}

TEST(MemoryMethods, EachSearchCountsOneAccessOnWhatItReturns) {
    Home h;
    {
        auto engine = *vellomar::memory::SqliteMemoryEngine::open(h.home / "memory.db");
        ASSERT_TRUE(engine->store("a", memory_of("a", 1, "quiet orchard")));
    }
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(h.call("memory.search", {{"agent_id", "a"}, {"query", "orchard"}})["entries"].size(), 1U);
    // Browsing the same entry in between must not add to its count: the expected total further
    // down is 2, one for each search.
    h.call("memory.browse", {{"agent_id", "a"}});
    // The engine is taken from the state's record instead of being opened anew, because counts
    // still waiting to be written belong to the engine the handlers used. A second engine on the
    // same file could read a lower number.
    const auto engine = record_of<vellomar::gateway::handlers::MemoryPagesEngine>(*h.state).get();
    ASSERT_TRUE(engine && *engine);
    // Reading through the engine writes the waiting counts first.
    const auto count = (*engine)->with_connection([](vellomar::core::Db& db) {
        // A failed query or a missing row yields -1, which cannot be mistaken for a real count
        // such as 0.
        auto st = db.prepare("SELECT access_count FROM memories WHERE id = 'a-m1'");
        if (!st) return std::int64_t{-1};
        auto more = st->step();
        return more && *more ? st->column_int(0) : std::int64_t{-1};
    });
    EXPECT_EQ(count, 2);
}

namespace knowledge_methods {

// Agent a's wiki: two indexed pages, one orphan, a link to a missing page, a reserved file and a
// symbolic link that leads out of the wiki.
void seed_wiki(const vellomar::test::TempHome& home) {
    // The index drives the lint results: it lists two pages that exist and gone.md, which does
    // not, and it leaves out projects/2024/plan.md. That gives one broken link, one orphan and
    // three index entries. Changing a line here changes the numbers in several tests.
    home.write("agents/a/wiki/_index.md", "# Index\n- [Overview](overview.md)\n- [Acme](entities/acme.md)\n- [Gone](gone.md)\n");
    home.write("agents/a/wiki/_log.md", "log\n");
    home.write("agents/a/wiki/overview.md", page("Overview", "2026-12-10T00:00:00Z", "The harbour plan.\nNothing else."));
    // The word "cranes" stands on one line of this page and on no other page of the seed, so a
    // search for it gives exactly one hit, which the trust and citation tests count on.
    home.write("agents/a/wiki/entities/acme.md",
               page("Acme", "2026-12-12T00:00:00Z", "# Acme Corp\nAcme builds the harbour cranes.", "tags: [client, ships]\n"));
    home.write("agents/a/wiki/projects/2024/plan.md", page("Plan", "2026-12-01T00:00:00Z", "No match here."));
    home.write("outside/secret.md", "secret harbour\n");
    fs::create_symlink(home / "outside/secret.md", home / "agents/a/wiki/leak.md");
}

}  // namespace knowledge_methods

TEST(WikiMethods, ParameterAndPathRefusals) {
    Home h;
    seed_wiki(h.home);
    struct Case {
        std::string method;
        json params;
        std::string error;
    };
    // This message belongs to paths refused by their text alone. The encoded form of
    // entities/acme.md gets it too, although the decoded path names a real page. The symbolic link
    // has a harmless-looking name, so it is caught later, once the path is resolved, and carries a
    // different message.
    const std::string escape = "Failed to read page: memory error: path traversal not allowed";
    // Bad agent ids are answered at two levels, with different wording. A number in place of the
    // id is stopped by the gate, while an empty string gets as far as the handler, which quotes
    // the parameter's name.
    for (const auto& c : {
             Case{"wiki.pages", {{"agent_id", 5}}, "missing agent_id parameter"},  // the gate's answer
             Case{"wiki.stats", {{"agent_id", ""}}, "Missing 'agent_id' parameter"},
             Case{"wiki.search", {{"agent_id", "a"}}, "Missing 'agent_id' or 'query' parameter"},
             Case{"wiki.read", {{"agent_id", "a"}}, "Missing 'agent_id' or 'page_path' parameter"},
             Case{"wiki.lint", {{"agent_id", "../a"}}, "Invalid agent_id format"},
             Case{"wiki.read", {{"agent_id", "a"}, {"page_path", "../../outside/secret.md"}}, escape},
             Case{"wiki.read", {{"agent_id", "a"}, {"page_path", "..%2Foutside%2Fsecret.md"}}, escape},
             Case{"wiki.read", {{"agent_id", "a"}, {"page_path", "entities%2Facme.md"}}, escape},
             Case{"wiki.read", {{"agent_id", "a"}, {"page_path", "leak.md"}},
                  "Failed to read page: memory error: resolved path escapes wiki directory"},
         })
        EXPECT_EQ(h.error(c.method, c.params), c.error) << c.method << " " << c.params.dump();
    // Agent "b" has no wiki, so the read fails on the file itself. Only the start of the message
    // is fixed here.
    EXPECT_TRUE(h.error("wiki.read", {{"agent_id", "b"}, {"page_path", "x.md"}}).starts_with("Failed to read page: memory error: "));
    // The content is the whole file with its front matter, not just the body.
    EXPECT_EQ(h.call("wiki.read", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}})["content"],
              page("Acme", "2026-12-12T00:00:00Z", "# Acme Corp\nAcme builds the harbour cranes.", "tags: [client, ships]\n"));
}

TEST(WikiMethods, AbsentWikiAnswersEmptyPayloads) {
    Home h;
    EXPECT_EQ(h.call("wiki.pages", {{"agent_id", "b"}}), (json{{"exists", false}, {"pages", json::array()}}));
    EXPECT_EQ(h.call("wiki.search", {{"agent_id", "b"}, {"query", "x"}}), (json{{"hits", json::array()}}));
    // A wiki that is not there counts as healthy with zero pages, and lint has no "exists" field
    // to tell it from an empty one, unlike pages and stats.
    EXPECT_EQ(h.call("wiki.lint", {{"agent_id", "b"}}), (json{{"healthy", true}, {"total_pages", 0}}));
    EXPECT_EQ(h.call("wiki.stats", {{"agent_id", "b"}}), (json{{"exists", false}, {"total_pages", 0}}));
    // Only reserved files: a wiki with no pages.
    h.home.write("agents/c/wiki/_index.md", "# Index\n");
    // With the directory present, stats changes shape: "exists" turns true, and by_directory and a
    // null most_recent appear. A reader of the reply must handle both shapes.
    h.home.write("agents/c/wiki/_schema.md", "schema\n");
    EXPECT_EQ(h.call("wiki.stats", {{"agent_id", "c"}}),
              (json{{"by_directory", json::object()}, {"exists", true}, {"most_recent", nullptr}, {"total_pages", 0}}));
    EXPECT_FALSE(fs::exists(h.home / "agents/b"));
}

TEST(WikiMethods, DaysOutsideTheInstantRangeKeepTheirYear) {
    Home h;
    // A 64-bit count of nanoseconds from 1970 reaches back only to 1677, so the year 1600 would
    // wrap to another year if it passed through such a time point. The value is also a bare day,
    // which the replies give as midnight with a zero offset.
    h.home.write("agents/c/wiki/old.md", page("Old", "1600-01-01", "old"));
    const auto pages = h.call("wiki.pages", {{"agent_id", "c"}});
    ASSERT_EQ(pages["pages"].size(), 1U) << pages.dump();
    EXPECT_EQ(pages["pages"][0]["updated"], "1600-01-01T00:00:00+00:00");
    EXPECT_EQ(h.call("wiki.stats", {{"agent_id", "c"}})["most_recent"]["updated"], "1600-01-01T00:00:00+00:00");
}

TEST(WikiMethods, PagesStatsAndLint) {
    Home h;
    seed_wiki(h.home);
    const auto pages = h.call("wiki.pages", {{"agent_id", "a"}});
    ASSERT_TRUE(pages["exists"]);
    std::vector<std::string> paths;
    for (const auto& p : pages["pages"]) paths.push_back(p["path"]);
    // Newest first; the symbolic link and the reserved files are not pages.
    EXPECT_EQ(paths, (std::vector<std::string>{"entities/acme.md", "overview.md", "projects/2024/plan.md"}));
    // Compares the whole entry, so an extra field would fail too. The "Z" in the file comes back
    // as "+00:00".
    EXPECT_EQ(pages["pages"][0], (json{{"path", "entities/acme.md"}, {"tags", {"client", "ships"}}, {"title", "Acme"},
                                       {"updated", "2026-12-12T00:00:00+00:00"}}));

    const auto stats = h.call("wiki.stats", {{"agent_id", "a"}});
    // Pages directly in the wiki are counted under "root", and a nested directory keeps its full
    // path: "projects/2024" is one key, with no separate count for "projects".
    EXPECT_EQ(stats["by_directory"], (json{{"entities", 1}, {"projects/2024", 1}, {"root", 1}}));
    EXPECT_EQ(stats["total_pages"], 3);
    EXPECT_EQ(stats["most_recent"]["path"], "entities/acme.md");
    // The most recent page does have tags, client and ships, but the stats reply leaves them out,
    // unlike the page list.
    EXPECT_FALSE(stats["most_recent"].contains("tags"));

    const auto lint = h.call("wiki.lint", {{"agent_id", "a"}});
    EXPECT_FALSE(lint["healthy"]);
    EXPECT_EQ(lint["orphan_pages"], json::array({"projects/2024/plan.md"}));
    // Each broken link is a pair of the linking file and its target. json::array is spelled out
    // because bare double braces around two strings would be read as an object with "_index.md" as
    // its key.
    EXPECT_EQ(lint["broken_links"], json::array({json::array({"_index.md", "gone.md"})}));
    EXPECT_EQ(lint["total_pages"], 3);
    // Equal to total_pages by coincidence: the index entries are overview, acme and the missing
    // gone.md, while the pages are overview, acme and the unlisted plan.md.
    EXPECT_EQ(lint["index_entries"], 3);

    // Stale pages alone leave the wiki healthy.
    h.home.write("agents/d/wiki/_index.md", "- [Old](old.md)\n");
    h.home.write("agents/d/wiki/old.md", page("Old", "2020-01-01T00:00:00Z", "old"));
    const auto stale = h.call("wiki.lint", {{"agent_id", "d"}});
    EXPECT_TRUE(stale["healthy"]);
    EXPECT_EQ(stale["stale_pages"], json::array({"old.md"}));
}

TEST(WikiMethods, SearchLimitsHitsAndTrust) {
    Home h;
    seed_wiki(h.home);
    // Adds 105 matching pages to the two seeded ones that contain "harbour", so that the maximum
    // of 100 hits can be told from simply running out of pages.
    for (int i = 0; i < 105; ++i) h.home.write("agents/a/wiki/bulk/p" + std::to_string(i) + ".md", page("P", "2026-11-01T00:00:00Z", "harbour"));
    struct Case {
        json limit;
        std::size_t hits;
    };
    // The same rule as for memories with other numbers: 1000 is cut to 100, a negative, fractional
    // or string limit falls back to 10, and zero returns no hits.
    for (const auto& c : {Case{0, 0}, Case{1000, 100}, Case{-3, 10}, Case{2.5, 10}, Case{"5", 10}, Case{2, 2}})
        EXPECT_EQ(h.call("wiki.search", {{"agent_id", "a"}, {"query", "harbour"}, {"limit", c.limit}})["hits"].size(), c.hits)
            << c.limit;

    TrustStoreInstalled trust(h.home.path(), *h.state);
    ASSERT_TRUE(trust.store->manual_set("entities/acme.md", "a", 0.7F, false, std::nullopt, std::nullopt));
    const auto hits = h.call("wiki.search", {{"agent_id", "a"}, {"query", "cranes"}})["hits"];
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0]["path"], "entities/acme.md");
    // Trust is held as a float and widened to double for the reply. 0.7F has no exact binary form,
    // so it prints as 0.699999988079071, and a comparison with the double 0.7 would fail.
    EXPECT_EQ(hits[0]["trust"].get<double>(), static_cast<double>(0.7F));
    EXPECT_EQ(hits[0]["trust"].dump(), "0.699999988079071");
    // The context holds the matching line alone; the heading "# Acme Corp" above it does not
    // contain the word. The layer checked below is what a page gets when its front matter names
    // none.
    EXPECT_EQ(hits[0]["context_lines"], json::array({"Acme builds the harbour cranes."}));
    EXPECT_EQ(hits[0]["score"], 1);
    EXPECT_EQ(hits[0]["layer"], "deep");
}

TEST(WikiMethods, CitationsNeedOperatorAccess) {
    Home h;
    seed_wiki(h.home);
    // The tracker is shared with the state through a pointer, so the test sees what the handlers
    // record.
    auto tracker = record_of<vellomar::gateway::handlers::WikiDeps>(*h.state).citations;
    const json with_conv{{"agent_id", "a"}, {"query", "cranes"}, {"conversation_id", "conv-w1"}};
    // Naming a conversation makes the search write a citation, and that needs more than viewing
    // rights. The refusal covers the whole call: nothing is searched halfway, and the tracker
    // stays empty.
    EXPECT_EQ(h.error("wiki.search", with_conv, VIEWER_OF_A), "permission denied");
    EXPECT_TRUE(tracker->drain("conv-w1").empty());
    // Without a conversation the viewer searches as before.
    EXPECT_EQ(h.call("wiki.search", {{"agent_id", "a"}, {"query", "cranes"}, {"conversation_id", ""}}, VIEWER_OF_A)["hits"].size(), 1U);

    EXPECT_EQ(h.call("wiki.search", with_conv, OPERATOR_OF_A)["hits"].size(), 1U);
    const auto cited = tracker->drain("conv-w1");
    // One hit gives one citation, holding the page's path and the agent whose wiki it was found
    // in.
    ASSERT_EQ(cited.size(), 1U);
    EXPECT_EQ(cited[0].page_path, "entities/acme.md");
    EXPECT_EQ(cited[0].agent_id, "a");
    // No hits, nothing recorded.
    EXPECT_EQ(h.call("wiki.search", {{"agent_id", "a"}, {"query", "zzz"}, {"conversation_id", "conv-w2"}})["hits"].size(), 0U);
    EXPECT_TRUE(tracker->drain("conv-w2").empty());
}

// What one person said to a shared agent is not shown to another: an employee sees the key facts
// and conversation sources of the web chats handed to them (the agent's other pages as before);
// a manager and an administrator see them all; a Telegram chat is nobody's in particular.
TEST(KnowledgeMethods, ConversationsShowOnlyToTheirOwnerUnlessManager) {
    Home h;
    const std::string mine = "webchat:webchat:127.0.0.1:aaaa", admins = "webchat:webchat:127.0.0.1:bbbb";
    {
        auto sessions = *vellomar::gateway::chat::SessionManager::open(h.home / "sessions.db");
        ASSERT_TRUE(sessions->set_web_chat_owner(mine, VIEWER_OF_A.user_id));
        // None of the callers in this test has the id "admin-1". The administrator here is also
        // "caller-7", so seeing this chat proves that the role opens it and not ownership.
        ASSERT_TRUE(sessions->set_web_chat_owner(admins, "admin-1"));
        auto engine = *vellomar::memory::SqliteMemoryEngine::open(h.home / "memory.db");
        ASSERT_TRUE(engine->store_fact("a", "my parcel is blue", "webchat", mine, mine));
        ASSERT_TRUE(engine->store_fact("a", "the payroll password hint", "webchat", admins, admins));
        ASSERT_TRUE(engine->store_fact("a", "a telegram customer", "telegram", "telegram:9", "telegram:9"));
    }
    // The sources line is what ties a page to its session. The title cannot do it: the first eight
    // characters of both session names are "webchat:", so the two titles are identical.
    auto conversation = [](const std::string& session, const std::string& said) {
        return "---\ntitle: Conversation " + session.substr(0, 8) + "\ntags: [conversation, auto-ingest]\nsources: [" + session +
               "]\n---\n\n## User\n" + said + " harbour\n";
    };
    h.home.write("agents/a/wiki/sources/2026-12-01-mine-120000.md", conversation(mine, "my own words"));
    h.home.write("agents/a/wiki/sources/2026-12-01-admin-120000.md", conversation(admins, "the admin's words"));
    // Tagged as a conversation but naming no session, so no owner can be found. Such a page must
    // stay hidden from employees instead of being shown to everyone.
    h.home.write("agents/a/wiki/sources/2026-12-01-nameless-120000.md",
                 "---\ntitle: Conversation x\ntags: [conversation]\n---\nharbour\n");
    // Lies in the same directory as the conversations but is not tagged as one. It stays visible
    // to employees, which shows that the directory does not decide.
    h.home.write("agents/a/wiki/sources/skill-ship.md", page("Shipping skill", "2026-12-01T00:00:00Z", "harbour steps"));
    h.home.write("agents/a/wiki/entities/acme.md", page("Acme", "2026-12-12T00:00:00Z", "harbour cranes"));

    auto facts = [&](const auth::UserContext& who) {
        std::set<std::string> out;
        for (const auto& f : h.call("memory.key_facts", {{"agent_id", "a"}}, who)["entries"]) out.insert(f["fact"].get<std::string>());
        return out;
    };
    auto listed = [&](const auth::UserContext& who) {
        std::set<std::string> out;
        for (const auto& p : h.call("wiki.pages", {{"agent_id", "a"}}, who)["pages"]) out.insert(p["path"].get<std::string>());
        return out;
    };
    auto found = [&](const auth::UserContext& who) {
        std::set<std::string> out;
        for (const auto& hit : h.call("wiki.search", {{"agent_id", "a"}, {"query", "harbour"}}, who)["hits"])
            out.insert(hit["path"].get<std::string>());
        return out;
    };
    const std::set<std::string> every_page{"sources/2026-12-01-mine-120000.md", "sources/2026-12-01-admin-120000.md",
                                           "sources/2026-12-01-nameless-120000.md", "sources/skill-ship.md", "entities/acme.md"};
    const std::set<std::string> employee_pages{"sources/2026-12-01-mine-120000.md", "sources/skill-ship.md", "entities/acme.md"};
    // This manager holds the same Viewer level on "a" as the employee below, so any difference in
    // what they see comes from the role.
    const auto manager_of_a = knowledge_caller(auth::UserRole::Manager, {{"a", auth::AccessLevel::Viewer}});
    for (const auto* who : {&KNOWLEDGE_ADMIN, &manager_of_a}) {
        EXPECT_EQ(facts(*who).size(), 3U);
        EXPECT_EQ(listed(*who), every_page);
        EXPECT_EQ(found(*who), every_page);
    }
    // Operator access does not widen the view either: both employees share one user id and get the
    // same facts, list and search hits.
    for (const auto* who : {&VIEWER_OF_A, &OPERATOR_OF_A}) {
        EXPECT_EQ(facts(*who), std::set<std::string>{"my parcel is blue"});
        EXPECT_EQ(listed(*who), employee_pages);
        EXPECT_EQ(found(*who), employee_pages);
        EXPECT_NE(h.call("wiki.read", {{"agent_id", "a"}, {"page_path", "sources/2026-12-01-mine-120000.md"}}, *who)
                      .value("content", "")
                      .find("my own words"),
                  std::string::npos);
        // The refusal must read exactly like that for a page which does not exist, or an employee
        // could learn that the conversation is there. The expected text is made from the error for
        // never-written.md: after a prefix of 40 characters, its 24-character path is replaced
        // with the hidden page's path. A new wording of the prefix must be carried over here.
        EXPECT_EQ(h.error("wiki.read", {{"agent_id", "a"}, {"page_path", "sources/2026-12-01-admin-120000.md"}}, *who),
                  h.error("wiki.read", {{"agent_id", "a"}, {"page_path", "sources/never-written.md"}}, *who).replace(
                      std::string_view("Failed to read page: memory error: read ").size(), std::string("sources/never-written.md").size(),
                      "sources/2026-12-01-admin-120000.md"));
    }
    // Another employee of the same agent has no chat of their own there.
    auto other = VIEWER_OF_A;
    // Role and access stay the same and the id alone changes, which is enough to lose the first
    // employee's fact and conversation page.
    other.user_id = "caller-8";
    EXPECT_TRUE(facts(other).empty());
    EXPECT_EQ(listed(other), (std::set<std::string>{"sources/skill-ship.md", "entities/acme.md"}));
}

TEST(SharedWikiMethods, ListsReadsAndCounts) {
    Home h;
    // The shared wiki belongs to no agent, so no agent_id is asked for and an unknown parameter is
    // ignored.
    EXPECT_EQ(h.call("shared_wiki.pages", {{"anything", 1}}), (json{{"exists", false}, {"pages", json::array()}}));
    EXPECT_EQ(h.call("shared_wiki.stats"), (json{{"exists", false}, {"total_pages", 0}}));
    EXPECT_EQ(h.call("shared_wiki.search", {{"query", "x"}}), (json{{"hits", json::array()}}));
    h.home.write("shared/wiki/_index.md", "# Index\n");
    EXPECT_EQ(h.call("shared_wiki.stats"), (json{{"by_author", json::object()}, {"by_directory", json::object()}, {"exists", true},
                                                 {"most_recent", nullptr}, {"total_pages", 0}}));
    h.home.write("shared/wiki/a.md", page("A", "2026-12-01T00:00:00Z", "shared harbour", "author: main\n"));
    h.home.write("shared/wiki/topics/b.md", page("B", "2026-12-02T00:00:00Z", "more harbour", "author: main\n"));
    h.home.write("shared/wiki/topics/c.md", page("C", "2026-12-03T00:00:00Z", "harbour again"));
    const auto stats = h.call("shared_wiki.stats");
    // Page c has no author. The count puts it under "unknown", while most_recent, which is that
    // same page, reports the author as null.
    EXPECT_EQ(stats["by_author"], (json{{"main", 2}, {"unknown", 1}}));
    EXPECT_EQ(stats["by_directory"], (json{{"root", 1}, {"topics", 2}}));
    EXPECT_EQ(stats["most_recent"]["author"], nullptr);
    EXPECT_EQ(stats["most_recent"]["path"], "topics/c.md");
    EXPECT_EQ(h.call("shared_wiki.pages")["pages"].size(), 3U);

    EXPECT_EQ(h.error("shared_wiki.read", {{"page_path", ""}}), "Missing 'page_path' parameter");
    EXPECT_EQ(h.error("shared_wiki.read", {{"page_path", "../x.md"}}),
              "Failed to read shared wiki page: memory error: path traversal not allowed");
    EXPECT_EQ(h.call("shared_wiki.read", {{"page_path", "topics/c.md"}})["path"], "topics/c.md");
    EXPECT_EQ(h.error("shared_wiki.search", json::object()), "Missing 'query' parameter");
    EXPECT_EQ(h.call("shared_wiki.search", {{"query", "harbour"}, {"limit", 0}})["hits"].size(), 0U);
    // A limit of 250 returns the three pages there are, so this shows that a large limit is
    // accepted but says nothing about a maximum.
    EXPECT_EQ(h.call("shared_wiki.search", {{"query", "harbour"}, {"limit", 250}})["hits"].size(), 3U);
}

TEST(SharedWikiMethods, CitationsOnlyForAnAgentTheCallerOperates) {
    Home h;
    h.home.write("shared/wiki/a.md", page("A", "2026-12-01T00:00:00Z", "shared harbour"));
    auto tracker = record_of<vellomar::gateway::handlers::WikiDeps>(*h.state).citations;
    struct Case {
        json params;
        auth::UserContext user;
        std::string error;
        std::size_t recorded;
    };
    const auto employee = knowledge_caller(auth::UserRole::Employee);
    // Without an agent_id the search is answered but nothing is recorded, as there is no agent to
    // credit. Once an agent is named with a conversation, its id format and the caller's operator
    // access are both checked, and a failure refuses the search itself.
    for (const auto& c : {
             Case{{{"query", "harbour"}, {"conversation_id", "conv-s"}}, employee, "", 0},
             Case{{{"query", "harbour"}, {"agent_id", "a"}, {"conversation_id", "conv-s"}}, VIEWER_OF_A, "permission denied", 0},
             Case{{{"query", "harbour"}, {"agent_id", "../x"}, {"conversation_id", "conv-s"}}, KNOWLEDGE_ADMIN, "Invalid agent_id format", 0},
             Case{{{"query", "harbour"}, {"agent_id", "a"}, {"conversation_id", "conv-s"}}, OPERATOR_OF_A, "", 1},
         }) {
        EXPECT_EQ(h.error("shared_wiki.search", c.params, c.user), c.error) << c.params.dump();
        // The cases share one conversation id, so the tracker is drained after each of them to
        // keep the counts apart.
        EXPECT_EQ(tracker->drain("conv-s").size(), c.recorded) << c.params.dump();
    }
}

TEST(WikiTrustMethods, AuditReadsThresholdAndLimit) {
    Home h;
    // No store: the reads say so, the override fails only after its checks.
    EXPECT_EQ(h.call("wiki.trust_audit", {{"agent_id", "a"}}),
              (json{{"available", false}, {"note", "Trust store not initialized — wiki trust feedback disabled"}, {"rows", json::array()}}));
    EXPECT_EQ(h.call("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "p.md"}}), (json{{"available", false}, {"rows", json::array()}}));
    // The range is checked before the store is looked for: 2 gets the range error even with no
    // store, while the valid 0.5 on the next line gets as far as the missing store.
    EXPECT_EQ(h.error("wiki.trust_override", {{"agent_id", "a"}, {"page_path", "p.md"}, {"trust", 2}}), "trust must be in [0.0, 1.0]");
    EXPECT_EQ(h.error("wiki.trust_override", {{"agent_id", "a"}, {"page_path", "p.md"}, {"trust", 0.5}}), "Trust store not initialized");

    TrustStoreInstalled trust(h.home.path(), *h.state);
    // The levels lie on both sides of the default threshold: without max_trust the audit returns
    // 0.1 and 0.2 but not 0.4. Rows come lowest trust first, so a limit of 2 keeps the two least
    // trusted pages.
    const float levels[] = {0.1F, 0.2F, 0.4F, 0.6F};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(trust.store->manual_set("p" + std::to_string(i) + ".md", "a", levels[i], false, std::nullopt, std::nullopt));
    // Lower than any level of agent "a", so this row would head each of a's non-empty answers if
    // the agent filter failed.
    ASSERT_TRUE(trust.store->manual_set("other.md", "b", 0.05F, false, std::nullopt, std::nullopt));
    struct Case {
        json params;
        std::vector<std::string> pages;
    };
    // A max_trust of the wrong type falls back to the default threshold, but -1 is taken as given
    // and matches nothing. This differs from limits elsewhere, where a negative number means the
    // default.
    for (const auto& c : {
             Case{{{"agent_id", "a"}}, {"p0.md", "p1.md"}},
             Case{{{"agent_id", "a"}, {"max_trust", 1}}, {"p0.md", "p1.md", "p2.md", "p3.md"}},
             Case{{{"agent_id", "a"}, {"max_trust", -1}}, {}},
             Case{{{"agent_id", "a"}, {"max_trust", "1"}}, {"p0.md", "p1.md"}},
             Case{{{"agent_id", "a"}, {"max_trust", 1}, {"limit", 0}}, {}},
             Case{{{"agent_id", "a"}, {"max_trust", 1}, {"limit", 2}}, {"p0.md", "p1.md"}},
             Case{{{"agent_id", "a"}, {"max_trust", 1}, {"limit", 10000}}, {"p0.md", "p1.md", "p2.md", "p3.md"}},
         }) {
        const auto answer = h.call("wiki.trust_audit", c.params);
        std::vector<std::string> pages;
        for (const auto& r : answer["rows"]) pages.push_back(r["page_path"]);
        EXPECT_EQ(pages, c.pages) << c.params.dump();
    }
    const auto row = h.call("wiki.trust_audit", {{"agent_id", "b"}})["rows"][0];
    EXPECT_EQ(row["trust"].dump(), json(static_cast<double>(0.05F)).dump());
    // Setting trust by hand fills updated_at but leaves last_signal_at null.
    EXPECT_EQ(row["last_signal_at"], nullptr);
    EXPECT_TRUE(row["updated_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(h.error("wiki.trust_audit", {{"agent_id", "A"}}), "Invalid agent_id format");
}

TEST(WikiTrustMethods, OverrideChecksAndEffects) {
    Home h;
    TrustStoreInstalled trust(h.home.path(), *h.state);
    const std::string missing = "Missing 'agent_id', 'page_path', or 'trust' parameter";
    struct Case {
        json params;
        std::string error;
    };
    // A trust given as a string counts as missing, not as out of range. Page paths must be
    // relative, end in lower-case ".md" and contain neither ".." nor an encoded slash.
    for (const auto& c : {
             Case{{{"agent_id", "a"}, {"page_path", "p.md"}, {"trust", "0.5"}}, missing},
             Case{{{"agent_id", "a"}, {"trust", 0.5}}, missing},
             Case{{{"agent_id", "a.b"}, {"page_path", "p.md"}, {"trust", 0.5}}, "Invalid agent_id format"},
             Case{{{"agent_id", "a"}, {"page_path", "entities/x.txt"}, {"trust", 0.5}}, "Invalid page_path"},
             Case{{{"agent_id", "a"}, {"page_path", "/etc/x.md"}, {"trust", 0.5}}, "Invalid page_path"},
             Case{{{"agent_id", "a"}, {"page_path", "a/../b.md"}, {"trust", 0.5}}, "Invalid page_path"},
             Case{{{"agent_id", "a"}, {"page_path", "a%2Fb.md"}, {"trust", 0.5}}, "Invalid page_path"},
             Case{{{"agent_id", "a"}, {"page_path", "P.MD"}, {"trust", 0.5}}, "Invalid page_path"},
             Case{{{"agent_id", "a"}, {"page_path", "p.md"}, {"trust", 1.5}}, "trust must be in [0.0, 1.0]"},
             Case{{{"agent_id", "a"}, {"page_path", "p.md"}, {"trust", -0.01}}, "trust must be in [0.0, 1.0]"},
         })
        EXPECT_EQ(h.error("wiki.trust_override", c.params), c.error) << c.params.dump();
    // Listing with the highest possible threshold, 1.0, shows that none of the refused calls left
    // a row behind.
    EXPECT_TRUE(trust.store->list_low_trust("a", 100, 1.0F)->empty());
    EXPECT_EQ(h.error("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "../p.md"}}), "Invalid page_path");

    // A page without a row: the default trust before, the row made, archived on request.
    const auto first = h.call("wiki.trust_override",
                              {{"agent_id", "a"}, {"page_path", "entities/acme.md"}, {"trust", 0.2}, {"lock", true}, {"do_not_inject", true}});
    // The delta is computed in float and then widened, so the expected value must be written the
    // same way: the double -0.3 would not equal it. The old trust of 0.5 is exact in both types.
    EXPECT_EQ(first, (json{{"agent_id", "a"}, {"applied_delta", static_cast<double>(0.2F - 0.5F)}, {"became_archived", true},
                           {"became_recovered", false}, {"locked", true}, {"new_trust", static_cast<double>(0.2F)},
                           {"old_trust", 0.5}, {"page_path", "entities/acme.md"}}));
    // Without lock the lock clears; without do_not_inject the flag stays.
    const auto second = h.call("wiki.trust_override", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}, {"trust", 1}, {"reason", ""}});
    EXPECT_FALSE(second["locked"]);
    EXPECT_FALSE(second["became_archived"]);
    EXPECT_FALSE(second["became_recovered"]);
    // The row now has trust 1, above the default threshold, so max_trust must be raised to find
    // it. The read comes before z.md gets its row, so the first row can be no other page.
    const auto row = h.call("wiki.trust_audit", {{"agent_id", "a"}, {"max_trust", 1}})["rows"][0];
    EXPECT_FALSE(row["locked"]);
    EXPECT_TRUE(row["do_not_inject"]);
    // Zero is inside the allowed range.
    EXPECT_EQ(h.call("wiki.trust_override", {{"agent_id", "a"}, {"page_path", "z.md"}, {"trust", 0}})["new_trust"], 0.0);

    std::string chinese;
    // Makes 1800 bytes of three-byte characters. After the seven bytes of "manual:" 593 remain,
    // which hold 197 whole characters or 591 bytes; one more would end at byte 601.
    for (int i = 0; i < 600; ++i) chinese += "信";
    h.call("wiki.trust_override", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}, {"trust", 0.4}, {"reason", chinese}});
    const auto history = h.call("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}});
    ASSERT_TRUE(history["available"]);
    // Three overrides were made on this page; the one on z.md belongs to that page's own history.
    // The first gave no reason and is "manual", the second gave an empty one and is "manual:", so
    // the two stay distinguishable.
    ASSERT_EQ(history["rows"].size(), 3U);
    // Rows of one second keep no order among themselves.
    std::set<std::string> triggers;
    for (const auto& r : history["rows"]) {
        EXPECT_EQ(r["signal_kind"], "manual_override");
        EXPECT_EQ(r["conversation_id"], nullptr);
        EXPECT_EQ(r["composite_error"], nullptr);
        triggers.insert(r["trigger"]);
    }
    // "manual:" and as many whole three-byte characters as fit in 600 bytes.
    EXPECT_EQ(triggers, (std::set<std::string>{"manual", "manual:", "manual:" + chinese.substr(0, 591)}));
    // With a store in place, a page without history still answers "available": true, which tells
    // it apart from the case with no store.
    EXPECT_EQ(h.call("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "none.md"}}), (json{{"available", true}, {"rows", json::array()}}));
}

TEST(KnowledgeGates, EachRoleReachesWhatItMay) {
    Home h;
    seed_wiki(h.home);
    TrustStoreInstalled trust(h.home.path(), *h.state);
    struct Case {
        // Points at the callers defined at namespace scope, which outlive the table.
        const auth::UserContext* user;
        std::string method;
        json params;
        std::string error;  // empty: answered
    };
    const json conv{{"agent_id", "a"}, {"query", "cranes"}, {"conversation_id", "conv-g"}};
    const json override_params{{"agent_id", "a"}, {"page_path", "entities/acme.md"}, {"trust", 0.2}, {"lock", true}};
    // The order matters for the last row: the administrator's override creates the trust row that
    // the checks after the loop read. The manager's history call earlier in the table runs before
    // any row exists and is answered all the same.
    for (const auto& c : {
             Case{&VIEWER_OF_A, "memory.search", {{"agent_id", "a"}, {"query", "x"}}, ""},
             Case{&VIEWER_OF_A, "memory.key_facts", {{"agent_id", "b"}}, "permission denied"},
             Case{&VIEWER_OF_A, "wiki.pages", {{"agent_id", "a"}}, ""},
             Case{&VIEWER_OF_A, "wiki.pages", {{"agent_id", "b"}}, "permission denied"},
             Case{&VIEWER_OF_A, "wiki.search", conv, "permission denied"},
             Case{&VIEWER_OF_A, "wiki.trust_audit", {{"agent_id", "a"}}, "permission denied"},
             Case{&VIEWER_OF_A, "shared_wiki.pages", nullptr, ""},
             Case{&OPERATOR_OF_A, "wiki.search", conv, ""},
             Case{&MANAGER, "wiki.trust_audit", {{"agent_id", "a"}}, ""},
             Case{&MANAGER, "wiki.trust_history", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}}, ""},
             Case{&MANAGER, "wiki.trust_override", override_params, "permission denied"},
             Case{&KNOWLEDGE_ADMIN, "wiki.trust_override", override_params, ""},
         })
        EXPECT_EQ(h.error(c.method, c.params, *c.user), c.error) << c.method << " " << c.user->user_id << " " << c.params.dump();
    // Two cases searched with this conversation. The viewer's was refused, so the single citation
    // comes from the operator.
    EXPECT_EQ(record_of<vellomar::gateway::handlers::WikiDeps>(*h.state).citations->drain("conv-g").size(), 1U);
    // The override set trust to 0.2, low enough to be listed without a max_trust.
    const auto audit = h.call("wiki.trust_audit", {{"agent_id", "a"}}, MANAGER)["rows"];
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_TRUE(audit[0]["locked"]);
    EXPECT_EQ(h.call("wiki.trust_history", {{"agent_id", "a"}, {"page_path", "entities/acme.md"}}, MANAGER)["rows"][0]["signal_kind"],
              "manual_override");
}
