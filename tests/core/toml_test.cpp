// The TOML reader on what the conformance cases do not cover: where each value is placed, and
// hostile documents that must be refused cleanly (no crash, no sanitizer report, no deep stack).
#include "core/toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace vellomar::core;
using tree::Node;

// Finds a key by walking the entries in order. A missing key is recorded as a failure and an empty
// node is returned, so the caller can go on to its other checks. That node is static because the
// returned reference must outlive the call.
const Node& at(const Node& table, std::string_view key) {
    for (const auto& e : table.entries) {
        if (e.key == key) return e.value;
    }
    ADD_FAILURE() << "no key " << key;
    static const Node none;
    return none;
}

TEST(TomlRead, EveryValueKnowsWhereItStands) {
    // The é takes two bytes in UTF-8 and `_table` six, which makes the 8 bytes that are replaced
    // by the quoted key below.
    const std::string doc = "a = 1\n"
                            "é_table.x = \"客服\"  # dotted\n"
                            "[t]\n"
                            "s = '''\nline'''\n"
                            "arr = [ -2, { k = 1.5 } ]\n"
                            "[[list]]\n"
                            "[list.sub]\n"
                            "[deep.er]\n"
                            "d = 1979-05-27 07:32:00z\n";
    // The key is quoted as a bare key may not hold é; the reader refuses it bare.
    const std::string text = std::string(doc).replace(doc.find("é_table"), 8, "\"é_table\"");
    auto read = toml::parse(text);
    ASSERT_TRUE(read) << read.error().to_string();
    const Node& root = *read;
    struct Case {
        const Node* node;
        std::uint32_t line, column;
        std::string_view source;  // the bytes [begin, end)
    };
    const Node& dotted = at(root, "é_table");
    const Node& t = at(root, "t");
    const Node& arr = at(t, "arr");
    const Node& list = at(root, "list");
    const Node& deep = at(root, "deep");
    const Case cases[] = {
        {&at(root, "a"), 1, 5, "1"},
        {&dotted, 2, 1, "\"é_table\""},  // a table made by a dotted key stands at its key
        {&at(dotted, "x"), 2, 15, "\"客服\""},  // columns count characters
        {&t, 3, 1, "[t]"},
        {&at(t, "s"), 4, 5, "'''\nline'''"},
        {&arr, 6, 7, "[ -2, { k = 1.5 } ]"},
        {&arr.items[0], 6, 9, "-2"},
        {&arr.items[1], 6, 13, "{ k = 1.5 }"},
        {&list, 7, 1, "[[list]]"},
        {&list.items[0], 7, 1, "[[list]]"},
        {&at(list.items[0], "sub"), 8, 1, "[list.sub]"},
        {&deep, 9, 1, "[deep.er]"},  // a table only named by a header stands at that header
        {&at(at(deep, "er"), "d"), 10, 5, "1979-05-27 07:32:00z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node->line, c.line) << c.source;
        EXPECT_EQ(c.node->column, c.column) << c.source;
        // begin and end are byte offsets into `text`, the string that was parsed; in `doc`,
        // without the added quotes, they would be off.
        EXPECT_EQ(text.substr(c.node->begin, c.node->end - c.node->begin), c.source);
    }
    // The node's text is normalised to `T` and `Z`, while its source range above still covers the
    // space and the small `z` as written.
    EXPECT_EQ(at(at(deep, "er"), "d").text, "1979-05-27T07:32:00Z");
    // TOML drops a line break that directly follows the opening quotes, so the text does not begin
    // with one.
    EXPECT_EQ(at(t, "s").text, "line");
    // Keys in the order they first appear, not sorted.
    ASSERT_EQ(root.entries.size(), 5U);
    EXPECT_EQ(root.entries[1].key, "é_table");
    EXPECT_EQ(root.entries[4].key, "deep");
}

TEST(TomlRead, HostileDocumentsAreRefusedWithThePlace) {
    struct Case {
        // An owning string, because some documents are built at run time and others hold a NUL,
        // which needs the explicit length given to the constructor.
        std::string doc;
        std::string_view message;
    };
    const Case cases[] = {
        {"[}", "expected a key, found '}' at line 1 column 2"},
        {"é = 1", "expected a key, found 'é' at line 1 column 1"},
        {"a = 「", "expected a value, found '「' at line 1 column 5"},
        {"a = 1\n、 = 2", "expected a key, found '、' at line 2 column 1"},
        {"a = 1 é", "expected a line break, found 'é' at line 1 column 7"},
        {"a = \"\\u12\"", "\\u needs 4 hexadecimal digits at line 1 column 6"},
        {"a = \"\\U0011FFFF\"", "escape names no Unicode scalar value at line 1 column 6"},
        {"a = \"\\uD800\"", "escape names no Unicode scalar value at line 1 column 6"},
        {"a = \"\\", "invalid escape sequence at line 1 column 6"},
        {"a = \"abc", "unterminated string at line 1 column 9"},
        {"a = '''abc\n", "unterminated string at line 1 column 12"},
        {std::string("a = \"x\0y\"", 9), "control character 0x00 in a string at line 1 column 7"},
        {std::string("a = 1\0", 6), "expected a line break, found the control character 0x00 at line 1 column 6"},
        {std::string("\0", 1), "expected a key, found the control character 0x00 at line 1 column 1"},
        {"a = \"\xff\"", "invalid UTF-8 in a string at line 1 column 6"},
        {"# \xc3\x28\n", "invalid UTF-8 in a comment at line 1 column 3"},
        {"a = 1\rb = 2", "carriage return not followed by a line feed at line 1 column 6"},
        {"a = 9223372036854775808", "integer `9223372036854775808` is out of range at line 1 column 5"},
        {"a = 0x8000000000000000", "integer `0x8000000000000000` is out of range at line 1 column 5"},
        {"a = 1e400", "float `1e400` is out of range at line 1 column 5"},
        {"a = {b = 1}\n[a.c]", "cannot add a table to `a`: it is an inline table at line 2 column 2"},
        {"[a]\nb = 1\n[a]", "table `a` is defined twice at line 3 column 1"},
        {"a = [\n1,\n", "expected a value, found the end of the document at line 2 column 4"},
        {std::string(100000, '['), "expected a key, found '[' at line 1 column 3"},
        {"a = " + std::string(100000, '['), "values nested too deeply at line 1 column 132"},
        {"a = " + std::string(100000, '{'), "expected a key, found '{' at line 1 column 6"},
        {"a = {b = {c = {d = {e = " + std::string(1000, '['), "values nested too deeply at line 1 column 144"},
        {[] {
             // Makes a dotted key of 1001 parts; the next case puts the same path in a header, so
             // both ways of nesting tables meet the limit.
             std::string key = "k";
             for (int i = 0; i < 1000; ++i) key += ".k";
             return key + " = 1";
         }(),
         "tables nested too deeply at line 1 column 1"},
        {[] {
             std::string header = "[k";
             for (int i = 0; i < 1000; ++i) header += ".k";
             return header + "]";
         }(),
         "tables nested too deeply at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto read = toml::parse(c.doc);
        // Some documents are 100000 bytes long, so a failure prints just the first 40.
        ASSERT_FALSE(read) << c.doc.substr(0, 40);
        EXPECT_EQ(read.error().kind(), Error::Kind::Toml);
        EXPECT_EQ(read.error().detail(), c.message) << c.doc.substr(0, 40);
    }
}

}  // namespace
