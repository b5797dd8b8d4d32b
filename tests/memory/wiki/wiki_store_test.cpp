/*
 * Exercises the wiki store against a temporary home directory, checking what calls return and what
 * they leave on disk. Page writes, deletes and archiving go through one store object, and the
 * tests then read back the page files, _index.md, _log.md and the tables in _wiki.db, which have
 * to agree with each other. Path checks come before file access, so refused paths are tested both
 * by their error text and by the absence of any new file. Most tests call ensure_scaffold first,
 * because they place links or files by hand in directories that must already exist. Two tests fork
 * real processes, since a dead pid and competing writers can't be imitated within one process.
 */
#include "memory/wiki/wiki_store.hpp"

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::memory::wiki {
namespace {

namespace fs = std::filesystem;

// Wraps the given front matter in the two --- fences that the store parses; front is pasted in
// unchanged, so a caller can embed line breaks, quotes or malformed values on purpose.
std::string page(std::string_view front, std::string_view body = "body\n") { return fmt::format("---\n{}\n---\n{}", front, body); }

// The rows as the sqlite3 shell prints them ('|' between columns), read through a connection of
// the test's own rather than the shell, which no package the suite installs provides.
std::string sqlite(const fs::path& db, std::string_view sql) {
    auto conn = core::Db::open(db);
    // Failures come back as ordinary text, so a comparison with the expected rows fails with the
    // database's own message in the output instead of ending in an access to a missing value.
    if (!conn) return "open failed: " + conn.error().to_string();
    auto statement = conn->prepare(sql);
    if (!statement) return "prepare failed: " + statement.error().to_string();
    std::string out;
    // The loop stops when no row is left and also when a step fails, in which case the text holds
    // only the rows read so far.
    for (auto row = statement->step(); row && *row; row = statement->step()) {
        // The separator is put before each column but the first, so a row with path a.md and trust
        // 0.5 becomes "a.md|0.5" and a newline. A newline inside a column is printed as it is.
        for (int c = 0; c < statement->column_count(); ++c) out += (c ? "|" : "") + statement->column_text(c);
        out += '\n';
    }
    return out;
}

class WikiStoreTest : public ::testing::Test {
protected:
    // Declaration order matters: dir is built from home and store from dir, and members are
    // initialised in the order they are declared. The agents/<id>/wiki layout is needed too, since
    // derived_agent_id is expected to return "alpha" for this path.
    test::TempHome home;
    fs::path dir = home / "agents/alpha/wiki";
    WikiStore store{dir};
};

TEST_F(WikiStoreTest, PagePathRules) {
    ASSERT_TRUE(store.ensure_scaffold());
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    // Strings holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL: "../" plus NUL plus ".md" is 3 + 1 + 3 = 7 bytes. The suffix test is
    // case-sensitive, reserved names are refused in subdirectories as well, and a leading "./" or
    // directories that don't exist yet are accepted.
    const Case cases[] = {
        {"", "empty page path"},
        {"a..b.md", "path traversal not allowed"},
        {"/etc/x.md", "path traversal not allowed"},
        {"\\x.md", "path traversal not allowed"},
        {"a%2E.md", "encoded path traversal not allowed"},
        {std::string("a\0b.md", 6), "Page path must not contain control characters"},
        // The control check comes first: this one would otherwise be named a traversal.
        {std::string("../\0.md", 7), "Page path must not contain control characters"},
        {"a\tb.md", "Page path must not contain control characters"},
        {"a.MD", "page path must end with .md"},
        {"md", "page path must end with .md"},
        {"entities/_index.md", "'_index.md' is a reserved file"},
        {"_log.md", "'_log.md' is a reserved file"},
        {"./entities/a.md", ""},
        {"deep/new/dir/a.md", ""},
    };
    for (const auto& c : cases) {
        auto r = store.validate_page_path(c.path);
        // If a path that should fail is accepted, the empty string is compared with the expected
        // text, so the case is reported without asking a successful result for its error.
        if (c.error.empty()) EXPECT_TRUE(r) << c.path;
        else EXPECT_EQ(r ? std::string() : r.error().detail(), c.error) << c.path;
    }
    // Reading has its own rules: an empty path is called a traversal here but "empty page path" by
    // validate_page_path, and read_raw may open the reserved files that read_page refuses.
    EXPECT_EQ(store.read_raw("").error().detail(), "path traversal not allowed");
    EXPECT_TRUE(store.read_raw("_index.md")->starts_with("# Wiki Index"));
    EXPECT_EQ(store.read_page("_index.md").error().detail(), "'_index.md' is a reserved file");
    EXPECT_EQ(store.read_raw(std::string("_index.md\0.md", 13)).error().detail(), "Page path must not contain control characters");

    // The page writer refuses on its own too, so no caller can reach "_wiki.db" through a NUL.
    const auto index = store.read_raw("_index.md").value();
    // Passed to the system as a C string, "_wiki.db" NUL ".md" would name just "_wiki.db",
    // although the full string ends in .md and so meets the suffix rule. That is why control
    // characters must be ruled out before any file is opened.
    for (std::string bad : {std::string("_wiki.db\0.md", 12), std::string("_index.md\0.md", 13), std::string("con\0.md", 7)}) {
        EXPECT_FALSE(store.write_page(bad, "x")) << bad;
        auto direct = detail::write_page_file(dir, bad, "x");
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().message, "Page path must not contain control characters");
    }
    EXPECT_EQ(store.read_raw("_index.md").value(), index);
    EXPECT_FALSE(fs::exists(dir / "con"));
    // A one-byte file would be the "x" written through the cut-off name. The check allows the
    // database to be absent or present with other contents.
    EXPECT_FALSE(fs::exists(dir / "_wiki.db") && fs::file_size(dir / "_wiki.db") == 1);
}

TEST_F(WikiStoreTest, SymbolicLinksNeverLeadOutOfTheWiki) {
    ASSERT_TRUE(store.ensure_scaffold());
    home.write("secret.md", "---\ntitle: secret\n---\nTOKEN\n");
    // One link points at a file and the other at a directory, so both the last component of a path
    // and its parent have to be resolved before the comparison with the wiki root. For
    // escape/new.md the target itself doesn't exist, only the linked parent does.
    fs::create_symlink(home / "secret.md", dir / "entities/link.md");
    fs::create_directories(home / "outside");
    fs::create_symlink(home / "outside", dir / "escape");
    for (const char* p : {"entities/link.md", "escape/new.md"})
        EXPECT_EQ(store.validate_page_path(p).error().detail(), "resolved path escapes wiki directory") << p;
    EXPECT_EQ(store.read_page("entities/link.md").error().detail(), "resolved path escapes wiki directory");
    EXPECT_EQ(store.read_raw("entities/link.md").error().detail(), "resolved path escapes wiki directory");
    EXPECT_FALSE(store.write_page("escape/new.md", "x"));
    EXPECT_FALSE(fs::exists(home / "outside/new.md"));
    EXPECT_TRUE(store.list_pages()->empty());  // a link is never walked
    EXPECT_TRUE(store.search("TOKEN", 10).empty());
    // The _archive link is created only now, after the listing and search checks. Archiving has to
    // refuse before it moves anything, which is why a.md must still be in place afterwards.
    fs::create_symlink(home / "outside", dir / "_archive");
    ASSERT_TRUE(store.write_page("a.md", "x"));
    EXPECT_EQ(store.archive_page("a.md").error().detail(), "_archive/ is a symlink — refusing to archive (would escape wiki dir)");
    EXPECT_TRUE(fs::exists(dir / "a.md"));
}

// A page writer killed between its temp file and the rename leaves ".<page>.<pid>-<hex>.tmp"; the
// wiki's periodic sweep removes it without waiting for that page to be written again, and never
// touches a live writer's file or anything else.
TEST_F(WikiStoreTest, SweepRemovesTheTempFilesOfKilledWriters) {
    ASSERT_TRUE(store.ensure_scaffold());
    // The child exits at once, and waitpid reaps it. Until then it would remain a zombie whose pid
    // still counts as existing, and the name built from it might be taken for a live writer's.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a pid whose process is gone
    const auto dead = fmt::format(".a.md.{}-0123abcd.tmp", child);
    const auto live = fmt::format(".b.md.{}-0123abcd.tmp", ::getpid());
    home.write("agents/alpha/wiki/" + dead, "half");
    home.write("agents/alpha/wiki/entities/deep/" + dead, "half");
    home.write("agents/alpha/wiki/" + live, "in progress");
    home.write("agents/alpha/wiki/.notes.tmp", "not ours");
    // The two files carrying the dead pid are counted, one at the root and one two directories
    // down, so the sweep has to recurse. The file with this process's pid stays, and so does
    // .notes.tmp, which ends in .tmp but has no pid and hex part.
    EXPECT_EQ(sweep_stale_temps(dir), 2u);
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_FALSE(fs::exists(dir / "entities/deep" / dead));
    EXPECT_TRUE(fs::exists(dir / live));
    EXPECT_TRUE(fs::exists(dir / ".notes.tmp"));
    EXPECT_TRUE(fs::exists(dir / "_index.md"));
}

TEST_F(WikiStoreTest, ScaffoldAndWalk) {
    ASSERT_TRUE(store.ensure_scaffold());
    EXPECT_EQ(home.read("agents/alpha/wiki/_schema.md").size(), 2368U);
    EXPECT_EQ(home.read("agents/alpha/wiki/_index.md").size(), 73U);
    EXPECT_EQ(home.read("agents/alpha/wiki/_log.md").size(), 48U);
    // A second ensure_scaffold must leave an existing file alone, otherwise a schema edited by the
    // user would be overwritten.
    home.write("agents/alpha/wiki/_schema.md", "edited");
    ASSERT_TRUE(store.ensure_scaffold());
    EXPECT_EQ(home.read("agents/alpha/wiki/_schema.md"), "edited");

    home.write("agents/alpha/wiki/_archive/old.md", page("title: old"));
    home.write("agents/alpha/wiki/entities/_archive/kept.md", page("title: kept\nupdated: 2025-01-01"));
    home.write("agents/alpha/wiki/.hidden/h.md", page("title: h\nupdated: 2025-02-01"));
    home.write("agents/alpha/wiki/concepts/.a.md.123-abcdef01.tmp", "partial");
    home.write("agents/alpha/wiki/concepts/UP.MD", "x");
    // Twenty-one nested directories are one more than the walk enters: too-deep.md is at level 21
    // and is skipped with a log entry, while deepest.md, with the last "/d" cut off, is at level
    // 20 and is listed.
    std::string deep = "agents/alpha/wiki";
    for (int i = 0; i < 21; ++i) deep += "/d";
    home.write(deep + "/too-deep.md", "x");
    home.write(deep.substr(0, deep.size() - 2) + "/deepest.md", page("updated: 2024-01-01"));
    log::Capture logs;
    auto pages = store.list_pages();
    std::vector<std::string> paths;
    for (const auto& p : *pages) paths.push_back(p.path);
    // The order is by the updated field, newest first: 2025-02-01, 2025-01-01, 2024-01-01; by
    // path, deepest.md would come second. Only the top-level _archive is left out, not the one
    // under entities, and hidden directories are walked. The substr drops the 18 characters of
    // "agents/alpha/wiki/" and the final "/d".
    EXPECT_EQ(paths, (std::vector<std::string>{".hidden/h.md", "entities/_archive/kept.md", deep.substr(18, deep.size() - 20) + "/deepest.md"}));
    EXPECT_TRUE(logs.contains("Wiki directory scan exceeded max depth, skipping"));
    EXPECT_TRUE(WikiStore(home / "nowhere").list_pages()->empty());
    EXPECT_EQ(store.derived_agent_id(), "alpha");
    EXPECT_EQ(WikiStore::new_shared(home.path()).derived_agent_id(), std::nullopt);
}

TEST_F(WikiStoreTest, WritesKeepIndexLogAndSideIndexInStep) {
    ASSERT_TRUE(store.ensure_scaffold());
    // This first version is fully replaced two writes later, so its layer and trust must not
    // survive in the side index. The next page's path contains "entities/a.md" as a substring,
    // which would expose an index update that matches on part of a path.
    ASSERT_TRUE(store.write_page("entities/a.md", page("title: A [one]\r\nlayer: Core\ntrust: 0.7\ntags: [x, y]")));
    ASSERT_TRUE(store.write_page("x/entities/a.md", page("title: Other")));
    ASSERT_TRUE(store.write_page("entities/a.md", page("title: \"A\\nTwo\"\ntrust: high")));
    ASSERT_TRUE(store.write_page("notitle.md", "plain"));
    const auto today = core::utc_date(core::now_utc());
    // Rewriting a page changes its line in place, new pages are appended, and a page without a
    // title shows its path. The line break in the title becomes a space here, because an index
    // entry has to stay on one line.
    EXPECT_EQ(home.read("agents/alpha/wiki/_index.md"),
              fmt::format("{}- [A Two](entities/a.md) — updated {}\n- [Other](x/entities/a.md) — updated {}\n- [notitle.md](notitle.md) — updated {}\n",
                          INDEX_HEADER, today, today, today));
    const auto log = home.read("agents/alpha/wiki/_log.md");
    EXPECT_NE(log.find("create | entities/a.md\n"), std::string::npos);
    EXPECT_NE(log.find("update | entities/a.md\n"), std::string::npos);

    const auto db = dir / "_wiki.db";
    // The side index keeps the real line break in the title. "trust: high" is not a number and
    // falls back to 0.5, and a missing layer becomes deep.
    EXPECT_EQ(sqlite(db, "SELECT path, title, layer, trust FROM wiki_meta ORDER BY path"),
              "entities/a.md|A\nTwo|deep|0.5\nnotitle.md|notitle.md|deep|0.5\nx/entities/a.md|Other|deep|0.5\n");
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM wiki_fts WHERE path = 'entities/a.md'"), "1\n");

    ASSERT_TRUE(store.delete_page("x/entities/a.md"));
    EXPECT_EQ(home.read("agents/alpha/wiki/_index.md").find("x/entities"), std::string::npos);
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM wiki_meta"), "2\n");
    EXPECT_EQ(store.archive_page("notitle.md"), true);
    // The second call finds no page left to move and reports false as a normal result, not an
    // error. Deleting a page that doesn't exist counts as success as well.
    EXPECT_EQ(store.archive_page("notitle.md"), false);
    EXPECT_TRUE(fs::exists(dir / "_archive/notitle.md"));
    EXPECT_EQ(sqlite(db, "SELECT path FROM wiki_fts"), "entities/a.md\n");
    ASSERT_TRUE(store.delete_page("missing.md"));

    // A page copied in by hand joins the side index at the next rebuild; archived pages never do.
    home.write("agents/alpha/wiki/concepts/hand.md", page("title: Hand\ntrust: 0.7\nlayer: Core"));
    home.write("agents/alpha/wiki/concepts/bad.md", std::string("\xff\xfe", 2));
    // Two pages are counted: entities/a.md and the hand-copied one. bad.md isn't valid UTF-8 and
    // is skipped without failing the rebuild, and the archived notitle.md stays out.
    EXPECT_EQ(store.rebuild_fts(), 2U);
    // Layer names are stored in lower case. Trust has passed through single precision, so 0.7
    // comes back from the database as 0.699999988079071.
    EXPECT_EQ(sqlite(db, "SELECT path, layer, trust FROM wiki_meta ORDER BY path"),
              "concepts/hand.md|core|0.699999988079071\nentities/a.md|deep|0.5\n");

    // The limit is inclusive: 524288 bytes are accepted and one more is refused.
    EXPECT_EQ(store.write_page("big.md", std::string(MAX_PAGE_BYTES + 1, 'x')).error().detail(), "page too large: 524289 bytes (max 524288)");
    EXPECT_TRUE(store.write_page("big.md", std::string(MAX_PAGE_BYTES, 'x')));
}

TEST_F(WikiStoreTest, BrokenSideIndexNeverFailsAPageWrite) {
    ASSERT_TRUE(store.ensure_scaffold());
    home.write("agents/alpha/wiki/_wiki.db", "not a database at all, just text that is long enough to be read as a header");
    // The page file is what counts, so a side index that can't be opened doesn't turn the write
    // into a failure. An explicit rebuild, whose whole purpose is the index, does report the
    // error.
    EXPECT_TRUE(store.write_page("a.md", "x"));
    EXPECT_TRUE(store.rebuild_fts().error().detail().starts_with("init FTS schema: "));
}

TEST_F(WikiStoreTest, ProposalsApplyInOneBatch) {
    auto proposals = parse_wiki_proposals(R"([
        {"page_path": "concepts/new.md", "action": "update", "content": "---\ntitle: New\n---\n", "rationale": "r", "related_pages": []},
        {"page_path": "concepts/skip.md", "action": "create", "content": null, "rationale": "r", "related_pages": [], "target": "shared"},
        {"page_path": "bad.txt", "action": "create", "content": "x", "rationale": "r", "related_pages": []},
        {"page_path": "gone.md", "action": "delete", "rationale": "r", "related_pages": ["a.md"]}
    ])");
    ASSERT_TRUE(proposals) << proposals.error();
    // Without a target field a proposal goes to the agent's own wiki. The content field may be
    // missing as well, as in the delete entry.
    EXPECT_EQ((*proposals)[0].target, WikiTarget::Agent);
    EXPECT_EQ((*proposals)[1].target, WikiTarget::Shared);
    log::Capture logs;
    // bad.txt is logged as failed without making the whole call fail, and skip.md, whose content
    // is null, leaves no file. gone.md names no existing page, which delete_page accepts as
    // success. The update of concepts/new.md creates the page, though none was there before.
    EXPECT_EQ(store.apply_proposals(*proposals), 2U);
    EXPECT_TRUE(fs::exists(dir / "concepts/new.md"));
    EXPECT_FALSE(fs::exists(dir / "concepts/skip.md"));
    EXPECT_TRUE(logs.contains("Failed to apply wiki proposal"));
    EXPECT_TRUE(logs.contains("page must end with .md") || logs.contains("page path must end with .md"));

    struct Bad {
        std::string_view json;
        std::string_view error;
    };
    // Action names are case-sensitive, and rationale and related_pages are required. A repeated
    // key is an error even when its first value is null, so the parser has to remember that a key
    // was seen, not just whether it has a value.
    const Bad bad[] = {
        {R"([{"page_path": "a.md", "action": "Create", "rationale": "r", "related_pages": []}])", "unknown variant `Create`"},
        {R"([{"page_path": "a.md", "action": "create", "related_pages": []}])", "missing field `rationale`"},
        {R"([{"page_path": "a.md", "action": "create", "rationale": "r"}])", "missing field `related_pages`"},
        {R"([{"page_path": "a.md", "page_path": "b.md", "action": "create", "rationale": "r", "related_pages": []}])", "duplicate field `page_path`"},
        {R"([{"page_path": 1, "action": "create", "rationale": "r", "related_pages": []}])", "invalid type"},
        {R"([{"page_path": "a.md", "action": "create", "rationale": "r", "related_pages": [], "target": 2}])", "invalid type"},
        {R"([{"page_path": null, "page_path": "a.md", "action": "create", "rationale": "r", "related_pages": []}])",
         "duplicate field `page_path`"},
        {R"([3])", "expected struct WikiProposal"},
    };
    for (const auto& b : bad) {
        auto r = parse_wiki_proposals(b.json);
        ASSERT_FALSE(r) << b.json;
        EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
    }
    EXPECT_EQ(store.apply_proposals({}), 0U);
}

// Two processes (the gateway and an MCP server) writing the same page and the same _index.md.
TEST_F(WikiStoreTest, TwoProcessesWriteOnePageAndOneIndex) {
    ASSERT_TRUE(store.ensure_scaffold());
    constexpr int ROUNDS = 20;
    // The 64 KiB body repeats the writer's letter, so a file mixing the output of both writers
    // would differ from every complete version.
    auto version = [](char who, int i) { return fmt::format("---\ntitle: {}{}\n---\n{}", who, i, std::string(64 * 1024, who)); };
    std::vector<pid_t> children;
    for (char who : {'a', 'b'}) {
        // Both children inherit a copy of the same store object, so nothing held in memory can
        // coordinate them; the index only stays complete if the store orders its updates across
        // processes.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < ROUNDS; ++i) {
                // After a first failure ok stays false and the remaining writes are skipped; the
                // exit status carries that to the parent. The child leaves through _exit, so
                // neither destructors nor the rest of the test run in it.
                ok = ok && store.write_page("shared/page.md", version(who, i)).has_value();
                ok = ok && store.write_page(fmt::format("own/{}{}.md", who, i), "x").has_value();
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (auto pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto text = home.read("agents/alpha/wiki/shared/page.md");
    const auto title = extract_field(text, "title").value();
    // The title tells which version won: "b19" gives writer b and round 19, and the whole file
    // must equal exactly that text. Either writer may be last.
    EXPECT_EQ(text, version(title[0], std::stoi(title.substr(1))));
    const auto index = home.read("agents/alpha/wiki/_index.md");
    // Each process adds 20 pages of its own, so all 40 lines must be present. A read-modify-write
    // of _index.md that isn't serialised would lose some of them.
    for (char who : {'a', 'b'})
        for (int i = 0; i < ROUNDS; ++i) EXPECT_NE(index.find(fmt::format("](own/{}{}.md)", who, i)), std::string::npos) << who << i;
    std::size_t page_lines = 0;
    for (std::size_t pos = 0; (pos = index.find("](shared/page.md)", pos)) != std::string::npos; ++pos) ++page_lines;
    EXPECT_EQ(page_lines, 1U);
    std::set<std::string> leftovers;
    for (const auto& e : fs::directory_iterator(dir / "shared"))
        if (e.path().extension() == ".tmp") leftovers.insert(e.path().filename());
    EXPECT_TRUE(leftovers.empty());
}

}  // namespace
}  // namespace vellomar::memory::wiki
