// One record declaration read from TOML and from JSON: the same values and the same messages,
// TOML's with the position JSON does not have.
#include "core/agent_config/toml_tree.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::record_test {

enum class Mode { Fast, Deep };
// Gives the same spellings as the EnumTexts specialization below, which has to stay in step with
// it.
std::string_view as_str(Mode m) { return m == Mode::Fast ? "fast" : "deep"; }

// The member initializers are what a reader sees for an absent optional key. The tests build
// expected records by position, as in {"q", 7, {"x"}}, so the order of the members matters to
// them.
struct SearchArgs {
    std::string query;
    // Without a value when the key is absent or null, which differs from any number in the
    // document.
    std::optional<std::uint32_t> limit;
    std::vector<std::string> tags;
    Mode mode = Mode::Fast;
    std::uint32_t pin = 0;
    double weight = 0.5;

    // Lets a test compare a whole record at once, including the members it expects to stay at
    // their defaults.
    friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

}  // namespace vellomar::core::record_test

namespace vellomar::core::record {

using record_test::Mode;
using record_test::SearchArgs;

template <>
struct EnumTexts<Mode> {
    // Paired with values by index: "deep" at 1 stands for Mode::Deep at 1. The order is also that
    // of the message, "expected `fast` or `deep`".
    static constexpr std::array<std::string_view, 2> names = {"fast", "deep"};
    static constexpr std::array<Mode, 2> values = {Mode::Fast, Mode::Deep};
};

// Ties each key to a member through a member pointer. A required key that is missing is an error,
// while an optional one leaves the member as it was initialized.
template <>
struct Schema<SearchArgs> {
    // Shows up in messages when the document is not a record at all: the JSON text "q" gives
    // "expected struct SearchArgs".
    static constexpr std::string_view name = "SearchArgs";
    // The order is the one the positional form uses, so moving an entry changes what ["q", 7,
    // ["x"]] means. The range types supply both the check and its wording: 1 and 100 become "an
    // integer from 1 to 100".
    static constexpr FieldInfo fields[] = {
        req<&SearchArgs::query>("query"),
        opt<Optional<IntRange<std::uint32_t, 1, 100>>, &SearchArgs::limit>("limit"),
        opt<&SearchArgs::tags>("tags"),
        opt<&SearchArgs::mode>("mode"),
        opt<&SearchArgs::pin>("pin").concealed(),
        opt<NumberRange<double, 0.0, 1.0>, &SearchArgs::weight>("weight"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::core::record_test {
namespace {

// A parser failure gets a "TOML: " prefix, while an error from the record reader passes through
// unchanged. A test that expects a reader's message therefore fails if the parser refused the text
// first.
std::expected<SearchArgs, std::string> from_toml(std::string_view text) {
    auto doc = toml_tree::parse(text);
    if (!doc) return std::unexpected("TOML: " + doc.error().detail());
    return record::read<SearchArgs>(*doc);
}

// Differs from the TOML helper in the parser and the prefix alone; both trees go to the same
// record::read, which is what makes their results comparable.
std::expected<SearchArgs, std::string> from_json(std::string_view text) {
    auto doc = json_tree::parse(text);
    if (!doc) return std::unexpected("JSON: " + doc.error().detail());
    return record::read<SearchArgs>(*doc);
}

TEST(RecordIo, TomlAndJsonReadTheSameValues) {
    struct Case {
        std::string_view toml, json;
        SearchArgs want;
    };
    // In the first case the integer 1 is accepted for the floating-point weight and becomes 1.0.
    // In the second, an empty query still counts as present, and the unknown JSON key is passed
    // over with everything inside it.
    const Case cases[] = {
        {"query = \"q\"\nlimit = 5\ntags = [\"a\", \"b\"]\nmode = \"deep\"\npin = 1234\nweight = 1",
         R"({"query": "q", "limit": 5, "tags": ["a", "b"], "mode": "deep", "pin": 1234, "weight": 1})",
         {"q", 5, {"a", "b"}, Mode::Deep, 1234, 1.0}},
        // Absent optional keys keep the record's defaults; so does a JSON null.
        {"query = \"\"", R"({"query": "", "limit": null, "tags": null, "unknown": {"x": [1]}})", {}},
    };
    for (const auto& c : cases) {
        auto t = from_toml(c.toml);
        auto j = from_json(c.json);
        ASSERT_TRUE(t) << t.error();
        ASSERT_TRUE(j) << j.error();
        EXPECT_EQ(*t, c.want) << c.toml;
        EXPECT_EQ(*j, c.want) << c.json;
    }
    // The positional form: the values in declaration order.
    auto positional = json_tree::parse(R"(["q", 7, ["x"]])");
    // Three values for six fields: query, limit and tags are filled, and mode, pin and weight keep
    // their defaults.
    ASSERT_TRUE(positional);
    auto args = record::read<SearchArgs>(*positional);
    ASSERT_TRUE(args) << args.error();
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the commas inside the braces.
    EXPECT_EQ(*args, (SearchArgs{"q", 7, {"x"}}));
}

TEST(RecordIo, TomlAndJsonGiveTheSameMessages) {
    struct Case {
        std::string_view toml, json;
        std::string_view message;   // as JSON gives it
        std::string_view position;  // what TOML adds
    };
    // Positions count from 1 and point at the offending value, not its key: in "limit = 0" the
    // value is the ninth character. For a sequence it is the element: in tags = ["a", 1] the 1
    // stands at column 14. A missing field has no value to point at, so its position is empty.
    const Case cases[] = {
        {"limit = 5", R"({"limit": 5})", "missing field `query`", ""},
        {"query = \"q\"\nlimit = 0", R"({"query": "q", "limit": 0})",
         "invalid value: integer `0`, expected an integer from 1 to 100 for key `limit`", " at line 2 column 9"},
        {"query = \"q\"\nlimit = \"5\"", R"({"query": "q", "limit": "5"})",
         "invalid type: string \"5\", expected an integer from 1 to 100 for key `limit`", " at line 2 column 9"},
        {"query = \"q\"\nlimit = 2.5", R"({"query": "q", "limit": 2.5})",
         "invalid type: floating point `2.5`, expected an integer from 1 to 100 for key `limit`",
         " at line 2 column 9"},
        {"query = [\"q\"]", R"({"query": ["q"]})", "invalid type: sequence, expected a string for key `query`",
         " at line 1 column 9"},
        {"query = \"q\"\ntags = [\"a\", 1]", R"({"query": "q", "tags": ["a", 1]})",
         "invalid type: integer `1`, expected a string for key `tags[1]`", " at line 2 column 14"},
        {"query = \"q\"\nmode = \"slow\"", R"({"query": "q", "mode": "slow"})",
         "unknown variant `slow`, expected `fast` or `deep` for key `mode`", " at line 2 column 8"},
        // A concealed key names the kind of a misplaced text, never the text.
        {"query = \"q\"\npin = \"hunter2\"", R"({"query": "q", "pin": "hunter2"})",
         "invalid type: string, expected u32 for key `pin`", " at line 2 column 7"},
        {"query = \"q\"\npin = -1", R"({"query": "q", "pin": -1})",
         "invalid value: integer `-1`, expected u32 for key `pin`", " at line 2 column 7"},
        {"query = \"q\"\nweight = 1.5", R"({"query": "q", "weight": 1.5})",
         "invalid value: floating point `1.5`, expected a number from 0.0 to 1.0 for key `weight`",
         " at line 2 column 10"},
        {"query = \"q\"\nweight = nan", "", "invalid value: floating point `nan`, expected a number from 0.0 to 1.0 "
         "for key `weight`", " at line 2 column 10"},
        // The first fault in the document wins over a missing key.
        {"tags = 1", R"({"tags": 1})", "invalid type: integer `1`, expected a sequence for key `tags`",
         " at line 1 column 8"},
        // JSON only: a null required key is a missing one; a number past i64 is a float.
        {"", R"({"query": null})", "missing field `query`", ""},
        {"", R"({"query": "q", "limit": 18446744073709551615})",
         "invalid type: floating point `1.8446744073709552e+19`, expected an integer from 1 to 100 for key `limit`", ""},
        {"", R"("q")", "invalid type: string \"q\", expected struct SearchArgs", ""},
    };
    // An empty text here means that the case has no form in that format, such as nan in JSON or
    // null in TOML, and that side is skipped rather than parsed as an empty document.
    for (const auto& c : cases) {
        if (!c.json.empty()) {
            auto j = from_json(c.json);
            ASSERT_FALSE(j) << c.json;
            EXPECT_EQ(j.error(), c.message) << c.json;
        }
        if (!c.toml.empty()) {
            auto t = from_toml(c.toml);
            ASSERT_FALSE(t) << c.toml;
            EXPECT_EQ(t.error(), std::string(c.message) + std::string(c.position)) << c.toml;
        }
    }
}

TEST(JsonTree, KeepsKeyOrderAndKindsOfValues) {
    // The last number is the largest signed 64-bit integer, so it shows that the top of the range
    // stays an integer and is not turned into a float.
    auto doc = json_tree::parse(R"({"b": 1, "a": [true, -2, 1.5, "x", {}], "c": 9223372036854775807})");
    ASSERT_TRUE(doc) << doc.error().detail();
    ASSERT_EQ(doc->entries.size(), 3u);
    // "b" comes before "a" as in the text; sorted keys would swap these two entries.
    EXPECT_EQ(doc->entries[0].key, "b");
    EXPECT_EQ(doc->entries[1].key, "a");
    // A reference into the parsed document, valid while doc lives.
    const auto& items = doc->entries[1].value.items;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].kind, tree::Node::Kind::Boolean);
    EXPECT_EQ(items[1].integer, -2);
    EXPECT_EQ(items[2].floating, 1.5);
    EXPECT_EQ(items[3].text, "x");
    EXPECT_EQ(items[4].kind, tree::Node::Kind::Table);
    EXPECT_EQ(doc->entries[2].value.integer, INT64_MAX);
    EXPECT_EQ(doc->entries[0].value.line, 0u);

    // A parsed value converts like its text; nlohmann::json sorts the keys, ordered_json does not.
    auto sorted = json_tree::from_json(nlohmann::json::parse(R"({"b": 1, "a": null})"));
    ASSERT_TRUE(sorted);
    // The null member leaves no entry, so "b" alone remains of the two keys.
    ASSERT_EQ(sorted->entries.size(), 1u);
    EXPECT_EQ(sorted->entries[0].key, "b");
    auto ordered = json_tree::from_json(nlohmann::ordered_json::parse(R"({"z": 1, "a": [2]})"));
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->entries[0].key, "z");
    EXPECT_EQ(ordered->entries[1].value.items[0].integer, 2);
    auto null_doc = json_tree::parse("null");
    ASSERT_TRUE(null_doc);
    // A null document becomes an empty table, whereas a null inside an array is refused, as the
    // next test shows.
    EXPECT_EQ(null_doc->kind, tree::Node::Kind::Table);
    EXPECT_TRUE(null_doc->entries.empty());
}

TEST(JsonTree, RefusesWhatHasNoPlaceInTheTree) {
    // One bracket pair beyond the limit, next to a text exactly at it, so a limit that is off by
    // one in either direction is caught.
    const std::string deep = std::string(json_tree::MAX_DEPTH + 1, '[') + std::string(json_tree::MAX_DEPTH + 1, ']');
    const std::string deep_ok = std::string(json_tree::MAX_DEPTH, '[') + std::string(json_tree::MAX_DEPTH, ']');
    EXPECT_TRUE(json_tree::parse(deep_ok));
    struct Case {
        std::string text;
        std::string_view message;
    };
    // The texts with a NUL are given their length, as a string built from the bare literal would
    // end at that byte. In the first, {"a": 1} takes 8 bytes, so the NUL is at column 9 and the
    // total is 8 + 1 + 8 = 17. The bad literal tru is reported at column 11, where the closing
    // brace stands in place of the missing letter.
    const Case cases[] = {
        {R"({"a": 1, "b": 2, "a": 3})", "duplicate key `a`"},
        {R"({"x": [{"k": 1, "k": 2}]})", "duplicate key `k` in `x[0]`"},
        // A null member is absent for the record, but its key is still taken once.
        {R"({"a": null, "a": 1})", "duplicate key `a`"},
        {R"({"a": 1, "b": null, "b": null})", "duplicate key `b`"},
        // The parser would end the text at a NUL and drop the rest; a raw NUL is never JSON.
        {std::string("{\"a\": 1}\0{\"a\": 2}", 17), "unexpected NUL byte at line 1 column 9"},
        {std::string("{\"a\": \"x\0y\"}", 12), "unexpected NUL byte at line 1 column 9"},
        {R"({"x": {"tags": ["a", null]}})", "invalid type: null, expected a value for key `x.tags[1]`"},
        {"[null]", "invalid type: null, expected a value for key `[0]`"},
        {deep, "nested deeper than 128 levels"},
        {"{\"a\": 1,\n  \"b\": tru}", "syntax error while parsing value - invalid literal at line 2 column 11"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto doc = json_tree::parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().kind(), Error::Kind::Json);
        EXPECT_EQ(doc.error().detail(), c.message) << c.text;
    }
    // The conversion of an already parsed value refuses a null element with the same wording as
    // the parser of text.
    auto value = nlohmann::json::parse(R"({"a": [1, null]})");
    auto converted = json_tree::from_json(value);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().detail(), "invalid type: null, expected a value for key `a[1]`");
}

TEST(JsonTree, RepeatRuleRefusesModelledKeysAndKeepsTheLastElsewhere) {
    // Keys of the top object are modelled; everything below is free-form.
    const json_tree::RepeatIsError top_only = [](const record::KeyPath& object, std::string_view) {
        // A path without a parent is the top object itself. True makes a repeated key in that
        // object an error; false lets the last one win.
        return object.parent == nullptr;
    };
    auto kept = json_tree::parse(R"({"env": {"K": "1", "J": "x", "K": "2", "J": null}, "n": 1})", top_only);
    ASSERT_TRUE(kept) << kept.error().detail();
    const auto& env = kept->entries[0].value.entries;
    // K goes from "1" to "2". J goes from "x" to null, and since the last value wins, the null
    // removes the earlier text too and K is the one entry left.
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].key, "K");
    EXPECT_EQ(env[0].value.text, "2");

    // A null counts as an occurrence on either side of the repeat. With a rule given the message
    // says "duplicate field", not the "duplicate key" of a parse without one.
    for (std::string_view text : {R"({"n": 1, "n": 2})", R"({"n": null, "n": 2})", R"({"n": 1, "n": null})"}) {
        auto refused = json_tree::parse(text, top_only);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().detail(), "duplicate field `n`") << text;
    }
    // The rule sees where the object stands: the second element of the top array.
    std::string where;
    // The first element repeats nothing, so it passes although the rule says true; the second is
    // refused. Indexes in the path count from zero, hence "[1]".
    auto in_array = json_tree::parse(R"([{"a": 1}, {"a": 1, "a": 2}])", [&](const record::KeyPath& object, std::string_view) {
        where = object.render();
        return true;
    });
    ASSERT_FALSE(in_array);
    EXPECT_EQ(where, "[1]");
}

}  // namespace
}  // namespace vellomar::core::record_test
