// The chain every tool call passes: whitelist, scope, rate limit, argument clean-up, namespace,
// routing and the audit record of state-changing tools.
#include "fixture.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vellomar::mcp::test {
namespace {

// Sends tool calls through a fixture's dispatcher and compares the JSON-RPC answers word for word,
// so a changed code, message or order of checks fails here. A refusal by the dispatcher comes back
// as a top-level error object, which error_of takes out, while a failure inside a tool comes back
// as a result with isError set. Without an error, error_of records a failure and hands back an
// empty object, so the comparisons after it see null. State-changing calls are checked through the
// JSON lines that audit_lines reads from the home.
json error_of(const json& answer) {
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", json::object());
}

// A file that does not exist yields no lines, so a home without audit records reads as an empty
// vector. A blank or half-written line makes json::parse throw.
std::vector<json> audit_lines(const std::filesystem::path& home) {
    std::vector<json> out;
    std::ifstream in(home / "tool_calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

TEST(Dispatch, ExternalClientIsRefusedOutsideTheWhitelistBeforeAnyToken) {
    McpFixture f;
    // The principal holds no scopes, yet the refusal expected is the whitelist's -32601 and not
    // the -32003 of a missing scope.
    auto ext = principal("acme", {}, true);
    // One client id is used throughout, so tokens taken by the refusals would add up in the bucket
    // checked after the loop.
    for (int i = 0; i < 150; ++i) {
        auto e = error_of(f.call(ext, "list_agents"));
        ASSERT_EQ(e["code"], -32601);
        ASSERT_EQ(e["message"], "Method 'list_agents' not available to external clients");
    }
    // No read token was taken by the refusals.
    EXPECT_TRUE(f.dispatcher.rate_limiter().check("acme", RateClass::Read));
}

TEST(Dispatch, ScopesAreCheckedAndAdminStandsForEveryScope) {
    McpFixture f;
    auto reader = principal("r", {Scope::WikiRead});
    auto admin = principal("a", {Scope::Admin});
    EXPECT_TRUE(f.call(reader, "wiki_read").contains("result"));
    EXPECT_TRUE(f.call(reader, "list_agents").contains("result"));
    auto e = error_of(f.call(reader, "wiki_write"));
    EXPECT_EQ(e["code"], -32003);
    EXPECT_EQ(e["message"], "Insufficient scope: WikiWrite required for 'wiki_write'");
    EXPECT_EQ(error_of(f.call(reader, "reliability_summary"))["message"],
              "Insufficient scope: Admin required for 'reliability_summary'");
    // The lone content argument does not suit each of these tools, and one that misses a parameter
    // still answers with a result carrying isError. A result here therefore proves that the scope
    // check was passed, not that the tool succeeded.
    for (auto tool : {"wiki_write", "odoo_execute", "identity_resolve", "memory_store"})
        EXPECT_TRUE(f.call(admin, tool, {{"content", "x"}}).contains("result")) << tool;
}

TEST(Dispatch, TheTwentyFirstWriteInABurstIsRateLimited) {
    McpFixture f;
    // A rate refusal has no result, and a quota refusal has one with isError, so both must be
    // looked at before a write counts as stored.
    auto stored = [&] {
        const auto answer = f.call(f.local, "memory_store", {{"content", "note"}});
        return answer.contains("result") && !answer["result"].contains("isError");
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(stored()) << i;
    auto e = error_of(f.call(f.local, "memory_store", {{"content", "note"}}));
    EXPECT_EQ(e["code"], -32029);
    EXPECT_EQ(e["message"], "Rate limited: Rate limited, retry after 3 seconds");
    // The wait it names is enough for one more write, and not for two.
    f.now += std::chrono::seconds(3);
    EXPECT_TRUE(stored());
    EXPECT_FALSE(stored());
    // Reads, and another client's writes, have their own buckets.
    EXPECT_TRUE(f.call(f.local, "memory_search", {{"query", "note"}}).contains("result"));
    EXPECT_TRUE(f.call(principal("other", {Scope::Admin}), "memory_store", {{"content", "x"}}).contains("result"));
}

TEST(Dispatch, DailyQuotaRefusesStoresPastTheLimit) {
    // The 2 is the daily quota and returns in the message as 2 records/day. The refusal is a tool
    // result, not a JSON-RPC error, hence the read from result.
    McpFixture f(2);
    f.call(f.local, "memory_store", {{"content", "one"}});
    f.call(f.local, "memory_store", {{"content", "two"}});
    auto r = f.call(f.local, "memory_store", {{"content", "three"}})["result"];
    EXPECT_EQ(r, json::parse(R"J({"content":[{"text":"429 Too Many Requests: Daily write quota exceeded (2 records/day)",
                                  "type":"text"}],"error_code":429,"isError":true})J"));
}

TEST(Dispatch, NamespacesNamedInArgumentsAreChecked) {
    McpFixture f;
    EXPECT_TRUE(f.call(f.local, "list_agents", {{"namespace", "shared/public/x"}}).contains("result"));
    EXPECT_TRUE(f.call(f.local, "list_agents", {{"namespace", "internal/default/notes"}}).contains("result"));
    EXPECT_TRUE(f.call(f.local, "list_agents", {{"namespace", 5}}).contains("result"));
    // Same caller and tool as above, so the namespace alone causes this -32003, a code that a
    // missing scope gives as well.
    auto e = error_of(f.call(f.local, "list_agents", {{"namespace", "internal/other"}}));
    EXPECT_EQ(e["code"], -32003);
    EXPECT_EQ(e["message"], "Namespace access denied: Access to namespace 'internal/other' is forbidden");
}

TEST(Dispatch, ExternalCallersCannotChooseAgentOrNamespace) {
    McpFixture f;
    auto ext = principal("acme", {Scope::MemoryWrite}, true);
    log::Capture logs;
    // The given internal/x is replaced rather than refused: the record lands under external/ plus
    // the client id.
    auto answer = f.call(ext, "memory_store", {{"content", "hi"}, {"agent_id", "main"}, {"namespace", "internal/x"}});
    auto payload = json::parse(f.text_of(answer));
    EXPECT_EQ(payload["namespace"], "external/acme");
    EXPECT_TRUE(logs.contains("External client attempted to set agent_id, ignoring (namespace enforcement)"));
}

TEST(Dispatch, UnknownNamesAndTheOdooPrefix) {
    McpFixture f;
    // Names must match exactly, in case and in spaces; odoo without its underscore is not taken
    // for the prefix.
    for (auto name : {"", "odoo", "Odoo_search", "WIKI_READ", "wiki_read "}) {
        auto e = error_of(f.call(f.local, name));
        EXPECT_EQ(e["code"], -32602);
        EXPECT_EQ(e["message"], fmt::format("Unknown tool: {}", name));
    }
    EXPECT_EQ(error_of(f.call_params(f.local, {{"name", 5}}))["message"], "Unknown tool: ");
    // The prefix alone decides the route: a name that fits no tool gets the connection answer
    // instead of Unknown tool.
    EXPECT_EQ(f.text_of(f.call(f.local, "odoo_nonexistent")),
              "Odoo not connected for agent 'main'. Call odoo_connect first.");
}

TEST(Dispatch, AMissingArgumentReadsTheSameWhateverStandsInItsPlace) {
    McpFixture f;
    struct Case { std::string_view tool; json given; std::string_view missing; std::string_view text; };
    // given holds the other arguments the tool asks for, so the one under test is the one
    // reported.
    for (const auto& [tool, given, missing, text] :
         {Case{"memory_store", json::object(), "content", "Missing required parameter: content"},
          {"memory_search", json::object(), "query", "Missing required parameter: query"},
          {"memory_search_by_layer", {{"layer", "semantic"}}, "query", "Error: query is required"},
          {"identity_resolve", {{"external_id", "1"}}, "channel", "Missing required parameter: channel"},
          {"wiki_read", json::object(), "page_path", "Missing required parameter: page_path"},
          {"wiki_write", {{"page_path", "a.md"}}, "content", "Missing required parameter: content"},
          {"wiki_search", json::object(), "query", "Missing required parameter: query"}}) {
        const json expected = {{"content", {{{"text", text}, {"type", "text"}}}}, {"isError", true}};
        for (const json& stand_in : {json(nullptr), json(5), json(true), json::array({"x"}), json::object()}) {
            json args = given;
            args[std::string(missing)] = stand_in;
            EXPECT_EQ(f.call(f.local, tool, args)["result"], expected) << tool << " " << args.dump();
        }
        EXPECT_EQ(f.call(f.local, tool, given)["result"], expected) << tool;
        if (given.empty()) { EXPECT_EQ(f.call(f.local, tool, json::array())["result"], expected) << tool; }
    }
}

TEST(Dispatch, ComputerUseToolsNeedTheAgentsCapability) {
    McpFixture f;
    // Switched off, the call is refused as a JSON-RPC error and the tool never runs.
    const json refused = {{"code", -32603},
                          {"message", "computer_use capability is not enabled for this agent. Set "
                                      "[capabilities] computer_use = true in agent.toml"}};
    auto result_of = [&] {
        const auto answer = f.call(f.local, "computer_click");
        EXPECT_FALSE(answer.contains("result")) << answer.dump();
        return answer.value("error", json());
    };
    EXPECT_EQ(result_of(), refused);
    // The first text sets the key above the section header, so it belongs to the root table; the
    // second gives a string instead of a boolean.
    for (auto toml : {"computer_use = true\n[capabilities]\n", "[capabilities]\ncomputer_use = \"true\"\n"}) {
        f.home.write("agents/main/agent.toml", toml);
        EXPECT_EQ(result_of(), refused) << toml;
    }
    // The same fixture answers differently after the file is rewritten, so the setting is not kept
    // from the first call.
    f.home.write("agents/main/agent.toml", "[capabilities]\ncomputer_use = true\n");
    EXPECT_EQ(f.text_of(f.call(f.local, "computer_click")), R"({"action":"left_click","coordinate":[0,0],"status":"no_active_session"})");
}

TEST(Dispatch, StateChangingCallsAreAuditedWithTheArgumentsTheyTake) {
    McpFixture f;
    f.call(f.local, "wiki_read", {{"page_path", "a.md"}});
    EXPECT_TRUE(audit_lines(f.home.path()).empty());

    f.call(f.local, "agent_remove", {{"agent_id", "bob"}});
    ::setenv("VELLOMAR_DELEGATION_SENDER", "planner", 1);
    f.call(f.local, "tasks_create", {{"title", "t"}});
    f.call(f.local, "agent_update", {{"agent_id", "bob"}, {"model", "m"}, {"role", "qa"}});
    ::unsetenv("VELLOMAR_DELEGATION_SENDER");

    // The sender variable is process-wide and is unset before the first ASSERT, which could leave
    // the test early.
    auto lines = audit_lines(f.home.path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["agent_id"], "main");
    EXPECT_EQ(lines[0]["tool_name"], "agent_remove");
    EXPECT_EQ(lines[0]["params_summary"], "agent_id=bob");
    // The test made no bob, so the removal fails, and a failed call is recorded too.
    EXPECT_EQ(lines[0]["success"], false);
    EXPECT_EQ(lines[1]["agent_id"], "planner");
    // title is not summarised; the two keys that are were not given and stand empty.
    EXPECT_EQ(lines[1]["params_summary"], "name= agent_id=");
    // Just the names of the changed fields are kept, not their values m and qa.
    EXPECT_EQ(lines[2]["params_summary"], "agent_id=bob fields=model,role");
}

}  // namespace
}  // namespace vellomar::mcp::test
