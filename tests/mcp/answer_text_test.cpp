// The stdio server writes a tool's answer straight from its result; what it writes must be the
// very text the response tree dumps to, for every member a result can carry.
#include "fixture.hpp"

#include "mcp/tool.hpp"
#include "net/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellomar::mcp::test {
namespace {

TEST(AnswerText, AResultWrittenAsTextIsTheDumpOfItsTree) {
    auto with = [](ToolResult r, auto&& change) {
        change(r);
        return r;
    };
    const std::string awkward = "quote \" backslash \\ line\nfeed\ttab \x01\x1f\x7f 日本語 🙂 / end";
    const std::vector<ToolResult> cases = {
        tool_text(""),
        tool_text(awkward),
        tool_text("bad bytes \xff\xfe, a cut \xe6\x97 and \xc3"),
        tool_error("Error: nothing here"),
        with(tool_text("stored"), [](ToolResult& r) { r.memory_id = "mem-\"1\""; }),
        with(tool_error("refused"), [](ToolResult& r) { r.error_code = -42; }),
        with(tool_text("queued"), [&](ToolResult& r) { r.receipt = HandOffReceipt{"m-1", "ops\n", 3, "2026-01-01T00:00:00Z"}; }),
        with(tool_error("all of them"), [&](ToolResult& r) {
            r.memory_id = "m";
            r.error_code = 7;
            r.receipt = HandOffReceipt{awkward, "t", 0, ""};
        }),
        with(tool_text("structured"), [](ToolResult& r) {
            r.structured_name = "audit_result";
            r.structured = std::make_shared<const json>(json{{"z", 1}, {"a", {1, 2}}});
        }),
        with(tool_text("a member named like another"), [](ToolResult& r) {
            r.structured_name = "content";
            r.structured = std::make_shared<const json>(json::array());
        }),
    };
    for (const auto& r : cases) {
        std::string written;
        append_json(written, r);
        EXPECT_EQ(written, net::dump(to_json(r))) << r.text;
    }
}

TEST(AnswerText, EveryCallAnswersTheSameTextOnBothPaths) {
    // Two dispatchers side by side, so that their rate buckets move in step.
    McpFixture tree, text;
    auto reader = principal("r", {Scope::WikiRead});
    auto outsider = principal("acme", {}, true);
    struct Case {
        const Principal* who;
        json id;
        json params;
    };
    const std::vector<Case> cases = {
        {&tree.local, 1, {{"name", "session_restore_context"}, {"arguments", {{"query", "deploy \"now\"\n🙂"}}}}},
        {&tree.local, "abc", {{"name", "session_restore_context"}, {"arguments", json::object()}}},
        {&tree.local, nullptr, {{"name", "session_restore_context"}}},
        {&tree.local, 2.5, {{"name", "session_restore_context"}, {"arguments", {{"query", 12}}}}},
        {&tree.local, -7, {{"name", "session_restore_context"}, {"arguments", {{"query", "q"}}}}},
        {&tree.local, std::numeric_limits<std::uint64_t>::max(), {{"name", "session_restore_context"}, {"arguments", {{"query", "q"}}}}},
        {&tree.local, "id \"quoted\" \n 日本", {{"name", "session_restore_context"}, {"arguments", {{"query", "q"}}}}},
        {&tree.local, json{{"odd", true}}, {{"name", "session_restore_context"}, {"arguments", {{"query", "q"}}}}},
        {&tree.local, 3, {{"name", "no_such_tool"}}},
        {&tree.local, 4, json::array()},
        {&reader, 5, {{"name", "wiki_write"}, {"arguments", {{"content", "x"}}}}},
        {&outsider, 6, {{"name", "list_agents"}}},
    };
    for (const auto& c : cases) {
        auto ns = resolve(*c.who);
        ASSERT_TRUE(ns);
        const json* id = c.id.is_null() ? nullptr : &c.id;
        const auto want = net::dump(tree.dispatcher.dispatch_tool_call(*c.who, *ns, id, &c.params));
        const auto got = text.dispatcher.dispatch_tool_call_text(*c.who, *ns, id, &c.params, identify_tool_call(&c.params));
        EXPECT_EQ(got, want) << c.params.dump();
    }
}

// The session search writes its fixed answer by hand: the text is still the tree's dump.
TEST(AnswerText, TheSessionSearchAnswersWhatItsTreeWouldDump) {
    McpFixture f;
    for (const std::string query : {"", "deploy", "quote \" backslash \\ line\nfeed \x01 日本語 🙂"}) {
        const json want = {{"note", "Search for hidden/archived messages. Results returned when session context is available."},
                           {"query", query},
                           {"results", json::array()},
                           {"total", 0}};
        EXPECT_EQ(f.text_of(f.call(f.local, "session_restore_context", {{"query", query}})), net::dump(want)) << query;
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
