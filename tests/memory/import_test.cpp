/*
 * Writes small CSV, JSON and JSONL files into the temp home, imports them for one agent and reads
 * the result back through the engine or with raw SQL. The good files pin how rows become memories:
 * trimming, tags, defaults and clamping. The bad files pin the exact error text, the place it
 * names and how much of the file stays stored. CSV and JSONL keep the records before the bad one,
 * while a JSON array with a bad record stores nothing.
 */
#include "memory/import.hpp"

#include "memory_test_support.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class ImportTest : public EngineTest {
protected:
    std::filesystem::path fixture(const std::string& name, const std::string& content) {
        home_.write(name, content);
        return home_ / name;
    }

    // The limit of 1000 lies far above what a fixture here imports, so nothing is cut off.
    std::vector<core::MemoryEntry> all() { return engine().list_recent("agent", 1000).value(); }

    // Reads in rowid order, which is the order of insertion, so comparing the whole vector also
    // checks that records were stored in file order. A failed step ends the loop just as the last
    // row does and shows up as missing contents.
    std::vector<std::string> contents() {
        std::vector<std::string> out;
        engine().with_connection([&](core::Db& db) {
            auto st = db.prepare("SELECT content FROM memories ORDER BY rowid");
            while (st->step().value_or(false)) out.push_back(st->column_text(0));
        });
        return out;
    }

    // Every imported memory is complete: one full-text row each.
    void expect_whole_rows() {
        // Compares row counts only. A memory without its index row, or an index row left over from
        // a failed store, makes the two differ.
        EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), count("SELECT COUNT(*) FROM memories_fts"));
    }
};

}  // namespace

TEST_F(ImportTest, FileSizeLimitIsInclusive) {
    const auto path = home_ / "big.jsonl";
    // One size exactly at the limit and one a single byte above it, so a change from "greater
    // than" to "at least" in the check is caught.
    for (auto [size, ok] : {std::pair{MAX_IMPORT_BYTES, true}, {MAX_IMPORT_BYTES + 1, false}}) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending the empty file with ftruncate sets its size without writing 50 MB of data.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        auto r = check_file_size(path);
        EXPECT_EQ(r.has_value(), ok) << size;
        if (!ok) {
            // The file is one byte too big, and at one decimal place that still prints as 50.0,
            // the same figure as the limit.
            EXPECT_EQ(r.error().to_string(), "memory error: File too large (50.0 MB, max 50 MB)");
        }
    }
    auto missing = import_jsonl(engine(), home_ / "nope.jsonl", "agent");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().detail(), HasSubstr("Cannot read file: No such file or directory"));
}

TEST_F(ImportTest, FaqRowsBecomeTrimmedQuestionAnswerPairs) {
    // Packs several CSV rules into one file: a byte order mark before the header, CRLF line ends,
    // a blank line that is no record, doubled quotes inside a quoted field and a line break inside
    // it.
    auto path = fixture("faq.csv", "\xEF\xBB\xBFid,question,answer\r\n"
                                   "1,  When do you open?  ,\" At nine, \"\"sharp\"\".\n Weekends at ten. \"\r\n"
                                   "\r\n"
                                   "2,Parking?,Behind the shop\r\n");
    EXPECT_EQ(import_csv(engine(), path, "agent", "faq").value(), 2u);
    // Trimming touches only the ends of a field. The line break and the space before "Weekends"
    // lie inside the answer and stay.
    EXPECT_THAT(contents(), ElementsAre("Q: When do you open?\nA: At nine, \"sharp\".\n Weekends at ten.",
                                        "Q: Parking?\nA: Behind the shop"));
    for (const auto& e : all()) {
        EXPECT_THAT(e.tags, ElementsAre("faq"));
        EXPECT_EQ(e.importance, 5.0);
        EXPECT_EQ(e.layer, core::MemoryLayer::Semantic);
        EXPECT_EQ(e.source_event, "import");
        EXPECT_EQ(e.agent_id, "agent");
        // 36 characters is the length of a UUID in text form; the file's own ids 1 and 2 are not
        // taken over.
        EXPECT_EQ(e.id.size(), 36u);
    }
    EXPECT_EQ(engine().search("agent", "weekends at ten", 5).value().size(), 1u);
}

TEST_F(ImportTest, MemoryRowsSplitTheirTags) {
    // The tags column comes first here, so columns must be found by header name and not by
    // position. The quoted field splits at its commas into " a ", " ", "b" and " "; after
    // trimming, the empty pieces are dropped and a and b remain.
    auto path = fixture("mem.csv", "tags,content\n\" a , ,b, \",  likes jasmine tea \nx,second\n,third\n");
    EXPECT_EQ(import_csv(engine(), path, "agent", "notes").value(), 3u);
    auto entries = engine().list_recent("agent", 10).value();
    // Keyed by content, so the checks don't depend on the order in which list_recent returns
    // entries stored almost at the same moment.
    std::map<std::string, std::vector<std::string>> tags;
    for (const auto& e : entries) tags[e.content] = e.tags;
    EXPECT_THAT(tags["likes jasmine tea"], ElementsAre("a", "b"));
    EXPECT_THAT(tags["second"], ElementsAre("x"));
    EXPECT_TRUE(tags["third"].empty());

    // Without a tags column the import still works; only content is needed for this category.
    auto no_tags = fixture("plain.csv", "content\nonly text\n");
    EXPECT_EQ(import_csv(engine(), no_tags, "agent", "notes").value(), 1u);
}

TEST_F(ImportTest, JsonRecordsClampImportanceAndKeepTags) {
    // The first record repeats a key inside "extra", a field the importer doesn't use. Only a
    // repeated field of the record itself is an error, as the dup.json case further down shows.
    auto path = fixture("mem.json", R"([
        {"content": "  high  ", "importance": 42, "extra": {"content": 1, "content": 2}},
        {"content": "low", "importance": -3, "tags": ["x", "y"]},
        {"content": "plain", "tags": null, "importance": null}
    ])");
    EXPECT_EQ(import_json(engine(), path, "agent").value(), 3u);
    std::map<std::string, core::MemoryEntry> by_content;
    for (auto& e : all()) by_content[e.content] = e;
    // Importance is held to 0 through 10: 42 becomes 10 and -3 becomes 0. An explicit null counts
    // as absent and gives the default of 5.
    EXPECT_EQ(by_content.at("high").importance, 10.0);
    EXPECT_EQ(by_content.at("low").importance, 0.0);
    EXPECT_THAT(by_content.at("low").tags, ElementsAre("x", "y"));
    EXPECT_EQ(by_content.at("plain").importance, 5.0);
    EXPECT_TRUE(by_content.at("plain").tags.empty());
}

TEST_F(ImportTest, JsonLinesSkipBlankLinesAndCountThem) {
    // The blank second line is neither a record nor an error, so three lines give 2. The last
    // record also carries outer spaces and a carriage return, which must not upset the parser.
    auto path = fixture("mem.jsonl", "{\"content\": \"one\"}\n\n  {\"content\": \"three\", \"importance\": 7.5}  \r\n");
    EXPECT_EQ(import_jsonl(engine(), path, "agent").value(), 2u);
    EXPECT_THAT(contents(), ElementsAre("one", "three"));
}

TEST_F(ImportTest, UnreadableRecordsStopTheImportNamingWhereAndKeepWhatCameBefore) {
    // The category matters to the CSV importer only and is empty for the other formats; kept lists
    // the contents expected in the table after the failure.
    struct Case {
        std::string file, content, category, error;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {"short.csv", "question,answer\nq1,a1\nq2,a2\nq3\nq4,a4\n", "faq",
         "CSV parse error: line 4: found a record with 1 fields, but the header has 2 fields", {"Q: q1\nA: a1", "Q: q2\nA: a2"}},
        {"quote.csv", "content\nfine\n\"never closed\nmore\n", "notes", "CSV parse error: line 3: quoted field is never closed",
         {"fine"}},
        {"after.csv", "content,tags\n\"ok\",x\n\"bad\"x,y\n", "notes",
         "CSV parse error: line 3: unexpected text after a closing quote", {"ok"}},
        {"nocol.csv", "question,reply\nq,a\n", "faq", "CSV parse error: line 2: missing field `answer`", {}},
        {"syntax.json", R"([{"content": "a"}, {"content": "b",}])", "",
         "JSON parse error: syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 36",
         {}},
        {"shape.json", R"([{"content": "a"}, {"tags": ["x"]}])", "", "JSON parse error: record 2: missing field `content`", {}},
        {"dup.json", R"([{"content": "a"}, {"content": "b", "content": "c"}])", "",
         "JSON parse error: record 2: duplicate field `content`", {}},
        {"type.json", R"([{"content": "a", "importance": "high"}])", "",
         "JSON parse error: record 1: invalid type: string \"high\", expected f64", {}},
        {"object.json", R"({"content": "a"})", "", "JSON parse error: invalid type: map, expected a sequence", {}},
        {"third.jsonl", "{\"content\": \"first\"}\n\n{\"content\": \"broken\"\n{\"content\": \"fourth\"}\n", "",
         "JSONL parse error on line 3: syntax error while parsing object - unexpected end of input; expected '}' at column 21",
         {"first"}},
        {"scalar.jsonl", "{\"content\": \"first\"}\n42\n", "",
         "JSONL parse error on line 2: invalid type: integer `42`, expected struct JsonMemoryRecord", {"first"}},
        {"tags.jsonl", "{\"content\": \"first\", \"tags\": [\"a\", 2]}\n", "",
         "JSONL parse error on line 1: invalid type: integer `2`, expected a string", {}},
        {"dup.jsonl", "{\"content\": \"first\"}\n{\"content\": \"x\", \"tags\": [], \"tags\": []}\n", "",
         "JSONL parse error on line 2: duplicate field `tags`", {"first"}},
        {"latin1.jsonl", "{\"content\": \"caf\xE9\"}\n", "", "Failed to read JSONL file: stream did not contain valid UTF-8", {}},
    };
    for (const auto& c : cases) {
        // Both tables are emptied, so that the kept contents and the row counts belong to this
        // case alone.
        exec("DELETE FROM memories; DELETE FROM memories_fts;");
        auto path = fixture(c.file, c.content);
        const auto ext = path.extension();
        auto r = ext == ".csv"    ? import_csv(engine(), path, "agent", c.category)
                 : ext == ".json" ? import_json(engine(), path, "agent")
                                  : import_jsonl(engine(), path, "agent");
        ASSERT_FALSE(r) << c.file;
        EXPECT_THAT(r.error().to_string(), HasSubstr("memory error: " + c.error)) << c.file;
        EXPECT_EQ(contents(), c.kept) << c.file;
        // A stopped import must not leave half a memory behind, so the check runs after each
        // failure too.
        expect_whole_rows();
    }
}
