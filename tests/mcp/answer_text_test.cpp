// The stdio server writes a tool's answer straight from its result; what it writes must be the
// very text the response tree dumps to, for every member a result can carry.
#include "fixture.hpp"

#include "mcp/tool.hpp"
#include "net/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellomar::mcp::test {
namespace {

// Each result is written twice, once by `append_json` and once as `net::dump(to_json(r))`, and the
// two texts are compared byte for byte, so member order, escaping and separators all count. A
// change to one writer has to be matched in the other.
TEST(AnswerText, AResultWrittenAsTextIsTheDumpOfItsTree) {
    // Takes the result by value and hands back the changed copy, so a case that needs extra
    // members can still be built inside the initializer list.
    auto with = [](ToolResult r, auto&& change) {
        change(r);
        return r;
    };
    // Holds the characters where escaping differs: the quote, the backslash and control bytes
    // below 0x20 must be escaped in JSON, while 0x7f, the slash and multi-byte characters may
    // stand as they are.
    const std::string awkward = "quote \" backslash \\ line\nfeed\ttab \x01\x1f\x7f 日本語 🙂 / end";
    // The third case is not valid UTF-8: 0xff and 0xfe never occur in it, 0xe6 0x97 is a
    // three-byte character missing its last byte, and 0xc3 is a lead byte with nothing after it.
    // Both writers have to treat such bytes alike.
    const std::vector<ToolResult> cases = {
        tool_text(""),
        tool_text(awkward),
        tool_text("bad bytes \xff\xfe, a cut \xe6\x97 and \xc3"),
        tool_error("Error: nothing here"),
        with(tool_text("stored"), [](ToolResult& r) { r.memory_id = "mem-\"1\""; }),
        with(tool_error("refused"), [](ToolResult& r) { r.error_code = -42; }),
        with(tool_text("queued"), [&](ToolResult& r) { r.receipt = HandOffReceipt{"m-1", "ops\n", 3, "2026-01-01T00:00:00Z"}; }),
        with(tool_error("all of them"), [&](ToolResult& r) {
            // Sets the optional members together on an error, so their order relative to each
            // other is compared too, with a zero and an empty string among the receipt's values.
            r.memory_id = "m";
            r.error_code = 7;
            r.receipt = HandOffReceipt{awkward, "t", 0, ""};
        }),
        with(tool_text("structured"), [](ToolResult& r) {
            // The value's keys are given as `z` then `a`, though nlohmann's default object keeps
            // its keys sorted.
            r.structured_name = "audit_result";
            r.structured = std::make_shared<const json>(json{{"z", 1}, {"a", {1, 2}}});
        }),
        with(tool_text("a member named like another"), [](ToolResult& r) {
            // Here the structured value takes a name that another member may already have, so the
            // direct writer must settle the clash just as the tree does.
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
    // `who` is borrowed and must outlive the list. `id` is a JSON value because ids of every kind
    // are tried, and null stands for a call without an id.
    struct Case {
        const Principal* who;
        json id;
        json params;
    };
    // The ids include 18446744073709551615, which fits neither a signed integer nor, exactly, a
    // double. The calls include missing arguments, a query of the wrong type, params that are an
    // array, an unknown tool, and callers with few or no scopes, so error answers are compared as
    // well.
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
        // The dispatchers take the id by pointer, and a null JSON id becomes a null pointer, not a
        // pointer to a null value.
        const json* id = c.id.is_null() ? nullptr : &c.id;
        const auto want = net::dump(tree.dispatcher.dispatch_tool_call(*c.who, *ns, id, &c.params));
        // The text path is also given the tool already identified from the same params; the tree
        // path gets only the params.
        const auto got = text.dispatcher.dispatch_tool_call_text(*c.who, *ns, id, &c.params, identify_tool_call(&c.params));
        EXPECT_EQ(got, want) << c.params.dump();
    }
}

// A value read as the library reads it, down to each number's kind (unsigned, signed, float).
bool same_value(const json& a, const json& b) {
    // The library's `==` converts between number kinds, so 1 and 1.0 would compare equal. Checking
    // the type first keeps them apart.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With the sizes known to be equal, the end of `a` is also the end of `b`, so one end test
        // serves both iterators.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
        return true;
    }
    // Elements are compared one by one because `==` on whole arrays would bring back the loose
    // number comparison: [1] would equal [1.0].
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Requests are read by a quick reader with the library's reader behind it for whatever the quick
// one leaves; on each side of that line the value and the refusals are the library's.
TEST(AnswerText, TheRequestReaderTakesWhatTheLibraryTakesAndBuildsTheSameValue) {
    const std::string deep = std::string(40, '[') + "1" + std::string(40, ']');
    // The long integers sit on either side of a change: 18 digits against 19, and
    // 18446744073709551615, the largest unsigned 64-bit value, against the next one, which the
    // library reads as a float. -9223372036854775809 is one below the signed minimum and is a
    // float too. `-0` is a signed integer, unlike `0`, which is unsigned.
    const std::vector<std::string> taken = {
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})",
        " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , true , false , null , { } , [ ] ] } \n",
        R"({"esc":"q\" b\\ s\/ \b\f\n\r\t end","u":"\u00e9\ud83d\ude42\u0000","raw":"日本語 🙂"})",
        R"([999999999999999999,-999999999999999999,1000000000000000000,18446744073709551615,18446744073709551616,-9223372036854775809])",
        R"([1.5,-0.0,1e3,2E-2,0.1e+1])",
        R"("just text")",
        "12",
        "\xEF\xBB\xBF{\"bom\":1}",
        deep,
    };
    for (const auto& text : taken) {
        auto ours = net::parse(text);
        ASSERT_TRUE(ours) << text;
        EXPECT_TRUE(same_value(*ours, json::parse(text))) << text;
    }
    struct Refused {
        std::string text;
        std::int64_t code;
    };
    // The text ending in a NUL is built with length 8, seven characters of JSON plus the NUL;
    // without the length the string would stop before it and be valid. The last two texts are
    // well-formed JSON that repeats a key, at the top or deep inside, and get a different code
    // from broken syntax.
    const std::vector<Refused> refused = {
        {"", net::PARSE_ERROR},
        {"   ", net::PARSE_ERROR},
        {R"({"a":1} x)", net::PARSE_ERROR},
        {R"({"a":01})", net::PARSE_ERROR},
        {R"({"a":-})", net::PARSE_ERROR},
        {R"({"a":1.})", net::PARSE_ERROR},
        {"{\"a\":\"tab\there\"}", net::PARSE_ERROR},
        {R"({"a":"\x"})", net::PARSE_ERROR},
        {R"({"a":"open)", net::PARSE_ERROR},
        {R"({"a":1,})", net::PARSE_ERROR},
        {R"([1,])", net::PARSE_ERROR},
        {R"({"a" 1})", net::PARSE_ERROR},
        {R"({a:1})", net::PARSE_ERROR},
        {"tru", net::PARSE_ERROR},
        {"nul", net::PARSE_ERROR},
        {std::string("{\"a\":1}\0", 8), net::PARSE_ERROR},
        {"{\"a\":\"\xff\"}", net::PARSE_ERROR},
        {R"({"id":3,"a":1,"a":2})", net::INVALID_REQUEST},
        {R"({"id":3,"p":{"k":[1,{"k":1,"k":1}]}})", net::INVALID_REQUEST},
    };
    for (const auto& r : refused) {
        // A new fault for each text keeps the code of an earlier refusal from satisfying the
        // check.
        net::Fault fault;
        EXPECT_FALSE(net::parse(r.text, fault)) << r.text;
        EXPECT_EQ(fault.code, r.code) << r.text;
    }
    net::Fault fault;
    // A repeated key does not cost the request its id: the fault still carries 3, and its message
    // names the key.
    ASSERT_FALSE(net::parse(R"({"id":3,"a":1,"a":2})", fault));
    ASSERT_TRUE(fault.id);
    EXPECT_EQ(*fault.id, 3);
    EXPECT_EQ(fault.message, "duplicate key `a`");
}

// The stdio server reads each request into the value of the one before: whatever that held, what
// it holds after a read is the new text's value, and what it refuses is refused as a fresh read
// refuses it.
TEST(AnswerText, ARequestReadIntoTheLastOnesValueHoldsOnlyTheNewOne) {
    std::string many = "{", many_repeated = "{";  // more members than the reader remembers
    for (int k = 0; k < 20; ++k) many += fmt::format("{}\"k{}\":{}", k ? "," : "", k, k);
    // The copy is taken before `many` gets its closing brace on the next line, so the repeated
    // `k1` lands inside the object as its 21st member.
    many_repeated = many + R"(,"k1":"again"})";
    many += "}";
    // Order matters, as each text is read over what the one before left: few members after many, a
    // longer query after a shorter one, a flat value after a nested one, and good texts right
    // after refused ones.
    std::vector<std::string> texts = {
        many,
        many_repeated,
        R"({"k19":{"k0":1},"k3":2})",
        many,
        R"({"k0":0,"k2":2,"k2":3})",
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})",
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"a longer query than the last one's"}}})",
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"memory_search","arguments":{"limit":3}}})",
        R"({"id":"x","method":"ping"})",
        R"({"id":"x","method":"ping","params":[1,[2,3],{"a":[]}]})",
        R"({"id":"x","method":"ping","params":[{"a":1}]})",
        R"({"id":[1],"method":{"k":"v"},"params":"text"})",
        R"({"id":3,"a":1,"a":2})",
        R"({"a":{"b":{"c":"deep"}},"z":[true,false,null]})",
        R"({"a":{"b":"flat"},"z":[null]})",
        R"({"a":{"b":"cut)",
        R"({"a":{"b":{"c":"deep again"}}})",
        R"({"q":"\u00e9 goes to the checked reader"})",
        R"([{"a":1},{"b":2},{"c":3}])",
        R"([{"b":2}])",
        R"({})",
        R"([])",
        R"("just text")",
        R"({"a":1,"b":{"a":1,"a":1}})",
        R"(12)",
    };
    // Declared outside both loops so that it is never reset; the second round also reads the first
    // text over the last one's number.
    json reused;
    for (int round = 0; round < 2; ++round)
        for (const auto& text : texts) {
            net::Fault fresh_fault, reused_fault;
            auto fresh = net::parse(text, fresh_fault);
            const bool taken = net::parse_into(text, reused, reused_fault);
            ASSERT_EQ(taken, fresh.has_value()) << text;
            // After a refusal the content of `reused` is not examined, only the message, but the
            // next text is still read into it.
            if (taken)
                EXPECT_TRUE(same_value(reused, *fresh)) << text << " read as " << reused.dump();
            else
                EXPECT_EQ(reused_fault.message, fresh_fault.message) << text;
        }
}

// The session search writes its fixed answer by hand: the text is still the tree's dump.
TEST(AnswerText, TheSessionSearchAnswersWhatItsTreeWouldDump) {
    McpFixture f;
    for (const std::string query : {"", "deploy", "quote \" backslash \\ line\nfeed \x01 日本語 🙂"}) {
        // The results stay empty and the total 0 whatever the query; only `query` varies, so its
        // escaping is what the last case tries.
        const json want = {{"note", "Search for hidden/archived messages. Results returned when session context is available."},
                           {"query", query},
                           {"results", json::array()},
                           {"total", 0}};
        EXPECT_EQ(f.text_of(f.call(f.local, "session_restore_context", {{"query", query}})), net::dump(want)) << query;
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
