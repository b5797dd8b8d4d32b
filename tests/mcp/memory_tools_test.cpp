// The memory tools' answers, as the model reads them.
#include "fixture.hpp"

#include "core/uuid.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

class MemoryTools : public ::testing::Test {
protected:
    McpFixture f;
    Principal admin = principal("writer", {Scope::Admin});

    // Parses the answer as JSON, so a refusal in plain words throws here. Tests that expect a
    // refusal use the plain call instead. Without a caller the admin principal is used.
    json store(json args, const Principal* who = nullptr) {
        return json::parse(f.text_of(f.call(who ? *who : admin, "memory_store", std::move(args))));
    }
    json search(json args, const Principal* who = nullptr) {
        return json::parse(f.text_of(f.call(who ? *who : admin, "memory_search", std::move(args))));
    }
    // Hands back the whole result object, so isError and error_code can be checked next to the
    // text.
    json read(json args, const Principal* who = nullptr) { return f.call(who ? *who : admin, "memory_read", std::move(args))["result"]; }
    std::string tool(std::string_view name, json args = json::object()) { return f.text_of(f.call(admin, name, std::move(args))); }
    // Gives direct access to the engine behind the tools, to plant entries with chosen fields or
    // to look at what a tool stored.
    memory::SqliteMemoryEngine& engine() { return *f.dispatcher.memory().value(); }
};

TEST_F(MemoryTools, StoreValidatesAndClassifies) {
    auto r = f.call(admin, "memory_store", {{"content", "   "}})["result"];
    EXPECT_EQ(r, json::parse(R"({"content":[{"text":"Missing required parameter: content","type":"text"}],"isError":true})"));

    // A tag string is split at commas, each part trimmed and blank parts dropped, so this gives a,
    // b and c. The whole number of days becomes the extra tag "ttl:30". The content keeps its
    // outer blanks.
    auto tea = store({{"content", " The user prefers tea "}, {"tags", "a, ,b,,c "}, {"ttl_days", 30}});
    // In an array only non-blank strings count: 3 and "" vanish. A fractional ttl_days leaves no
    // ttl tag.
    auto urgent = store({{"content", "urgent: build failed"}, {"tags", json::array({" x ", 3, ""})}, {"ttl_days", 1.5}});
    // Tags and ttl_days of the wrong type are no reason to refuse; a refusal would throw in
    // store().
    store({{"content", "plain"}, {"tags", 7}, {"ttl_days", "30"}});

    auto got = json::parse(f.text_of(f.call(admin, "memory_read", {{"id", tea["id"]}})));
    EXPECT_EQ(got["content"], " The user prefers tea ");
    EXPECT_EQ(got["tags"], json::parse(R"(["a","b","c","ttl:30"])"));
    // The call named neither layer nor importance. Both are derived from the content, as the
    // urgent entry below shows with Episodic and 8.0.
    EXPECT_EQ(got["layer"], "Semantic");
    EXPECT_EQ(got["importance"], 5.0);
    EXPECT_EQ(got["namespace"], "internal/writer");
    EXPECT_EQ(got["source_event"], "mcp_internal");
    EXPECT_EQ(got["created_at"], tea["stored_at"]);
    auto u = json::parse(f.text_of(f.call(admin, "memory_read", {{"memory_id", urgent["memory_id"]}})));
    EXPECT_EQ(u["tags"], json::parse(R"(["x"])"));
    EXPECT_EQ(u["layer"], "Episodic");
    EXPECT_EQ(u["importance"], 8.0);
    // 36 is the length of a UUID in text form with its hyphens. The id also stands in the result
    // itself, beside the content.
    EXPECT_EQ(f.call(admin, "memory_store", {{"content", "x"}})["result"]["memory_id"].get<std::string>().size(), 36u);
}

TEST_F(MemoryTools, SearchLimitsAndFiltersInTheCallersNamespace) {
    // Odd numbers get "x" and even ones "X", six of each, so the tag filter below shows that case
    // matters.
    for (int i = 0; i < 12; ++i) store({{"content", fmt::format("deploy note {}", i)}, {"tags", i % 2 ? "x" : "X"}});
    // The total counts the entries returned, not the twelve that match; ten is the limit when none
    // is given.
    EXPECT_EQ(search({{"query", "deploy"}})["total"], 10);
    EXPECT_EQ(search({{"query", "deploy"}, {"limit", 3}})["results"].size(), 3u);
    // A limit given as text is ignored and the default of ten applies, whereas a zero is taken at
    // its word.
    EXPECT_EQ(search({{"query", "deploy"}, {"limit", "5"}})["total"], 10);
    EXPECT_EQ(search({{"query", "deploy"}, {"limit", 0}}), json::parse(R"({"results":[],"total":0})"));
    auto tagged = search({{"query", "deploy"}, {"tags", "x"}});
    EXPECT_EQ(tagged["total"], 6);
    for (const auto& e : tagged["results"]) EXPECT_EQ(e["tags"], json::parse(R"(["x"])"));
    EXPECT_EQ(search({{"query", "nothing-like-this"}})["total"], 0);

    // Even the admin scope does not reach into another client's namespace.
    auto other = principal("other", {Scope::Admin});
    EXPECT_EQ(search({{"query", "deploy"}}, &other)["total"], 0);
    EXPECT_EQ(f.text_of(f.call(admin, "memory_search", {{"query", " "}})), "Missing required parameter: query");
}

TEST_F(MemoryTools, ReadIsBoundToTheNamespace) {
    auto id = store({{"content", "secret"}})["id"].get<std::string>();
    auto other = principal("other", {Scope::Admin});
    // The wording leaves open whether the id is unknown or belongs to someone else, so a caller
    // cannot probe for foreign ids.
    EXPECT_EQ(read({{"id", id}}, &other),
              json::parse(fmt::format(R"({{"content":[{{"text":"403 Forbidden: memory not found or access denied: {}",
                                           "type":"text"}}],"error_code":403,"isError":true}})",
                                      id)));
    // `id` wins over `memory_id`, even when it is unusable.
    EXPECT_EQ(read({{"id", 5}, {"memory_id", id}})["content"][0]["text"], "Missing required parameter: id");
    EXPECT_EQ(json::parse(read({{"id", id}, {"memory_id", "nope"}})["content"][0]["text"].get<std::string>())["id"], id);
}

TEST_F(MemoryTools, LayerAnalysesOfTheServersAgent) {
    // A fixed time makes the printed date predictable. The episodic entries below use the current
    // time instead, because the pressure is taken over the last hours.
    auto at = core::parse_rfc3339("2025-03-04T09:05:00Z").value();
    // Writes through the engine, since layer, importance and timestamp have to be exact here. The
    // entries belong to "main", the agent these analyses look at, not to the caller's namespace.
    auto entry = [&](std::string content, core::MemoryLayer layer, double importance, core::Timestamp when) {
        core::MemoryEntry e;
        e.id = core::uuid_v4();
        e.agent_id = "main";
        e.content = std::move(content);
        e.timestamp = when;
        e.layer = layer;
        e.importance = importance;
        ASSERT_TRUE(engine().store("main", e));
    };
    entry("rule: always greet", core::MemoryLayer::Semantic, 6.0, at);
    entry("greet went well", core::MemoryLayer::Episodic, 6.0, core::now_utc());
    entry("greet went badly", core::MemoryLayer::Episodic, 3.0, core::now_utc());

    EXPECT_EQ(tool("memory_search_by_layer", {{"query", "greet"}, {"layer", "semantic"}}),
              "[2025-03-04 09:05] [semantic] rule: always greet");
    // The layer is accepted in any of these spellings and echoed as the caller wrote it.
    EXPECT_EQ(tool("memory_search_by_layer", {{"query", "greet"}, {"layer", "Semantic"}, {"limit", 0}}),
              "No Semantic memories found.");
    // A blank query finds nothing, but only an empty one is an error.
    EXPECT_EQ(tool("memory_search_by_layer", {{"query", "   "}, {"layer", "episodic"}}), "No episodic memories found.");
    EXPECT_EQ(tool("memory_search_by_layer", {{"query", ""}}), "Error: query is required");
    EXPECT_EQ(tool("memory_search_by_layer", {{"query", "x"}}), "Error: layer is required (episodic or semantic)");
    // Both episodic entries match the topic, yet only the one with importance 6.0 is returned, not
    // the one with 3.0.
    EXPECT_EQ(tool("memory_successful_conversations", {{"topic", "greet"}}), "greet went well");
    EXPECT_EQ(tool("memory_successful_conversations", {{"topic", "zebra"}}),
              "No successful conversations found for this topic.");
    // A negative span falls back to 24 hours. The pressure of 0.90 is a tenth of 6.0 + 3.0.
    EXPECT_EQ(tool("memory_episodic_pressure", {{"hours_ago", -5}}),
              "Episodic pressure (last 24h): 0.90\nThreshold for Meso reflection: 10.0\nStatus: \u2713 Below threshold");
    // The largest span would overflow if simply turned into smaller units. It still has to count
    // both entries, and the semantic one stays out although it now lies within the span.
    EXPECT_TRUE(tool("memory_episodic_pressure", {{"hours_ago", std::numeric_limits<std::int64_t>::max()}})
                    .starts_with("Episodic pressure (last 9223372036854775807h): 0.90\n"));
    EXPECT_EQ(tool("memory_consolidation_status"),
              "Semantic conflict count: 0\nHigh-importance episodic memories not yet consolidated into semantic "
              "knowledge.\nStatus: \u2713 No conflicts detected");
}

TEST_F(MemoryTools, MoodAndSessionContext) {
    EXPECT_EQ(tool("log_mood"), "Mood 'neutral' logged for agent 'main'");
    EXPECT_EQ(tool("log_mood", {{"mood", "tired"}, {"note", "urgent: slept badly"}, {"agent_id", "ops"}}),
              "Mood 'tired' logged for agent 'ops'");
    // Read under "ops", which shows that agent_id picks the store the mood goes into.
    auto ops = engine().list_recent("ops", 5).value();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].content, "[mood] tired: urgent: slept badly");
    EXPECT_EQ(ops[0].tags, (std::vector<std::string>{"mood", "tired"}));
    // The word "urgent" does not lift a mood to 8.0, as it does for memory_store.
    EXPECT_EQ(ops[0].importance, 7.0);
    EXPECT_EQ(ops[0].source_event, "agent_mood");

    // Here an empty query is accepted, and only one that is not a string counts as missing.
    EXPECT_EQ(tool("session_restore_context", {{"query", ""}}),
              R"({"note":"Search for hidden/archived messages. Results returned when session context is available.",)"
              R"("query":"","results":[],"total":0})");
    EXPECT_EQ(tool("session_restore_context", {{"query", 5}}), "Missing required parameter: query");
}

}  // namespace
}  // namespace vellomar::mcp::test
