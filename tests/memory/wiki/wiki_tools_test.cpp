// The agent wiki tools' answers through the MCP dispatcher, as the model reads them.
#include "mcp/fixture.hpp"

#include "memory/wiki/wiki_store.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

namespace fs = std::filesystem;

// Shared fixture: ok and err send a tool call through the dispatcher and return the text of the
// answer, and wiki gives the directory in which to check the result on disk.
class WikiTools : public ::testing::Test {
protected:
    McpFixture f;
    // Although this principal is named "writer", its calls without an agent_id work on the wiki of
    // agent main, as the paths checked below show.
    Principal main_agent = principal("writer", {Scope::Admin});
    // The last argument makes this an external caller. Its writes land in the wiki named after
    // itself, whatever agent_id it passes.
    Principal bot = principal("bot", {Scope::WikiRead, Scope::WikiWrite}, true);

    // A null who means main_agent. This helper doesn't look at isError itself; the caller's
    // comparison of the text has to tell success from failure.
    std::string ok(std::string_view tool, json args, const Principal* who = nullptr) {
        return f.text_of(f.call(who ? *who : main_agent, tool, std::move(args)));
    }
    std::string err(std::string_view tool, json args, const Principal* who = nullptr) {
        // A tool's refusal arrives as a result with isError set, not as a protocol error, so the
        // message is read from the same content field as a normal answer.
        auto r = f.call(who ? *who : main_agent, tool, std::move(args))["result"];
        EXPECT_TRUE(r.value("isError", false)) << r.dump();
        return r["content"][0]["text"].get<std::string>();
    }
    fs::path wiki(std::string_view agent = "main") { return f.home / fmt::format("agents/{}/wiki", agent); }
};

TEST_F(WikiTools, WriteCreatesScaffoldIndexAndLog) {
    // No scaffold is set up beforehand: the first write has to create it. Whether the answer says
    // Created or Updated depends on the page having existed before the call.
    EXPECT_EQ(ok("wiki_write", {{"page_path", "concepts/a.md"}, {"content", "---\ntitle: \"A\"\n---\nbody"}}), "Created wiki page: concepts/a.md");
    EXPECT_EQ(ok("wiki_write", {{"page_path", "concepts/a.md"}, {"content", "---\ntitle: A2\n---\nbody"}}), "Updated wiki page: concepts/a.md");
    const auto today = core::utc_date(core::now_utc());
    EXPECT_EQ(f.home.read("agents/main/wiki/_index.md"),
              fmt::format("# Wiki Index\n\n<!-- Auto-maintained by wiki_write. One entry per page. -->\n- [A2](concepts/a.md) — updated {}\n", today));
    // The schema created through the tool has 1519 bytes, while the store's own ensure_scaffold is
    // expected to write 2368, so the two texts have to be kept apart when either is changed.
    EXPECT_EQ(f.home.read("agents/main/wiki/_schema.md").size(), 1519U);
    const auto log = f.home.read("agents/main/wiki/_log.md");
    EXPECT_NE(log.find("] create | concepts/a.md\n"), std::string::npos);
    EXPECT_NE(log.find("] update | concepts/a.md\n"), std::string::npos);

    // The string "false" keeps the page out of _index.md.
    ok("wiki_write", {{"page_path", "notitle.md"}, {"content", "no front matter"}, {"update_index", "false"}});
    EXPECT_EQ(f.home.read("agents/main/wiki/_index.md").find("notitle"), std::string::npos);
    // The boolean false, unlike the string, does not switch the index off: the entry is still
    // added. Empty content is accepted too, and the path then stands in for the title.
    ok("wiki_write", {{"page_path", "entities/a/b/c.md"}, {"content", ""}, {"update_index", false}});
    EXPECT_NE(f.home.read("agents/main/wiki/_index.md").find("- [entities/a/b/c.md](entities/a/b/c.md)"), std::string::npos);
    EXPECT_TRUE(memory::wiki::WikiStore(wiki()).rebuild_fts().has_value());

    struct Case {
        json args;
        std::string_view error;
    };
    // The tool words its refusals differently from the store, for instance "Path traversal (..) is
    // not allowed", and callers see these texts exactly. A reserved name is refused in a
    // subdirectory as well, and the size check fails at 524289 bytes.
    const Case cases[] = {
        {{{"content", "x"}}, "Missing required parameter: page_path"},
        {{{"page_path", "a.md"}}, "Missing required parameter: content"},
        {{{"page_path", "a/../b.md"}, {"content", "x"}}, "Path traversal (..) is not allowed"},
        {{{"page_path", "\\a.md"}, {"content", "x"}}, "Absolute paths are not allowed"},
        {{{"page_path", "a.MD"}, {"content", "x"}}, "Page path must end with .md"},
        {{{"page_path", "x/_log.md"}, {"content", "x"}}, "'_log.md' is a reserved wiki file and cannot be overwritten"},
        {{{"page_path", "big.md"}, {"content", std::string(524289, 'x')}}, "Content too large: 524289 bytes (max 524288)"},
        {{{"page_path", "a.md"}, {"content", "x"}, {"agent_id", "other"}}, "Agent 'main' may write only its own wiki, not the wiki of 'other'."},
    };
    // Only the first 80 characters of the arguments are printed, because one case carries more
    // than half a megabyte of content.
    for (const auto& c : cases) EXPECT_EQ(err("wiki_write", c.args), c.error) << c.args.dump().substr(0, 80);
    // The write aimed at another agent must be refused before that agent's directory is created.
    EXPECT_FALSE(fs::exists(f.home / "agents/other"));
    EXPECT_EQ(ok("wiki_write", {{"page_path", "big.md"}, {"content", std::string(524288, 'x')}}), "Created wiki page: big.md");

    // A directory link inside the wiki never carries a write out of it.
    fs::create_directories(f.home / "outside");
    // The path escape/x.md looks harmless as text; only resolving the link shows that it leads
    // outside.
    fs::create_symlink(f.home / "outside", wiki() / "escape");
    EXPECT_EQ(err("wiki_write", {{"page_path", "escape/x.md"}, {"content", "x"}}), "Path escapes wiki directory");
    EXPECT_TRUE(fs::is_empty(f.home / "outside"));
}

TEST_F(WikiTools, ControlCharactersInPagePathsAreRefusedFirst) {
    // A normal write comes first, so that the index and the database exist and have contents that
    // can be compared afterwards.
    ok("wiki_write", {{"page_path", "a.md"}, {"content", "---\ntitle: A\n---\nx"}});
    const auto index = f.home.read("agents/main/wiki/_index.md");
    const auto db_size = fs::file_size(wiki() / "_wiki.db");
    const std::string refused = "Page path must not contain control characters";
    // Each would open the name before the NUL: the side index, a reserved file, a new "con".
    for (std::string bad : {std::string("_wiki.db\0.md", 12), std::string("_index.md\0.md", 13), std::string("_schema.md\0.md", 14),
                            std::string("con\0.md", 7), std::string("../\0.md", 7), std::string("a\x1f.md")}) {
        // Control characters have to be checked before the other rules: "../" with a NUL would
        // otherwise be reported as traversal, and the reserved names cut off at the NUL would be
        // opened. The rule isn't limited to NUL, as the 0x1f case shows.
        EXPECT_EQ(err("wiki_write", {{"page_path", bad}, {"content", "page text"}}), refused);
        EXPECT_EQ(err("wiki_read", {{"page_path", bad}}), refused);
        // Before the visibility gate as well.
        EXPECT_EQ(err("wiki_read", {{"page_path", bad}, {"agent_id", "hidden"}}), refused);
    }
    // Everything before the NUL is "a.md", a page that exists, so a lookup that stopped there
    // would succeed. The graph's center is held to the same rule as a page path.
    EXPECT_EQ(err("wiki_graph", {{"center", std::string("a.md\0", 5)}}), refused);
    EXPECT_EQ(f.home.read("agents/main/wiki/_index.md"), index);
    EXPECT_EQ(fs::file_size(wiki() / "_wiki.db"), db_size);
    EXPECT_FALSE(fs::exists(wiki() / "con"));
}

TEST_F(WikiTools, ReadAndListNeverCreateDirectories) {
    // For an agent without a wiki, listing, searching, statistics and rebuilding answer with a
    // plain message, while reading a named page is an error. None of them may create the directory
    // as a side effect, which is checked after the last call.
    EXPECT_EQ(ok("wiki_ls", {{"agent_id", "ghost"}}), "No wiki found for agent 'ghost'. Use wiki_write to create the first page.");
    EXPECT_EQ(err("wiki_read", {{"agent_id", "ghost"}, {"page_path", "a.md"}}), "Page not found: a.md");
    EXPECT_EQ(ok("wiki_search", {{"agent_id", "ghost"}, {"query", "x"}}), "No wiki found. Use wiki_write to create the first page.");
    EXPECT_EQ(ok("wiki_stats", {{"agent_id", "ghost"}}), "No wiki found for agent 'ghost'.");
    EXPECT_EQ(ok("wiki_rebuild_fts", {{"agent_id", "ghost"}}), "No wiki found.");
    EXPECT_FALSE(fs::exists(f.home / "agents/ghost"));
    // Agent ids with capitals are refused. The wording isn't shared by all tools: wiki_rebuild_fts
    // adds "format", so the texts can't simply be unified without changing the answers.
    EXPECT_EQ(err("wiki_ls", {{"agent_id", "Main"}}), "Invalid agent_id");
    EXPECT_EQ(err("wiki_rebuild_fts", {{"agent_id", "Main"}}), "Invalid agent_id format");

    ok("wiki_write", {{"page_path", "concepts/a.md"}, {"content", "---\ntitle: 'Alpha'\nupdated: 2025-01-02\n---\nx"}});
    f.home.write("agents/main/wiki/_archive/old.md", "old");
    const auto ls = ok("wiki_ls", json::object());
    // wiki_ls counts archived pages, which the store's list_pages leaves out, so the total is 2.
    // The archived file has no front matter, hence its path in place of a title and "?" as its
    // date.
    EXPECT_TRUE(ls.starts_with("Wiki for agent 'main' (2 pages):\n\n")) << ls;
    EXPECT_NE(ls.find("  concepts/a.md — Alpha (updated: 2025-01-02)"), std::string::npos);
    EXPECT_NE(ls.find("  _archive/old.md — _archive/old.md (updated: ?)"), std::string::npos);
    EXPECT_FALSE(ls.ends_with("\n"));

    // Reserved files can be read through the tool although they can't be written.
    EXPECT_EQ(ok("wiki_read", {{"page_path", "_log.md"}}).substr(0, 10), "# Wiki Log");
    EXPECT_EQ(err("wiki_read", {{"page_path", "../x.md"}}), "Path traversal is not allowed");
    f.home.write("secret.md", "TOKEN");
    fs::create_symlink(f.home / "secret.md", wiki() / "entities/link.md");
    EXPECT_EQ(err("wiki_read", {{"page_path", "entities/link.md"}}), "Path escapes wiki directory");
    // Just concepts/a.md is counted: the archived page and the linked file don't enter the search
    // index, even though the listing above shows the archived one.
    EXPECT_EQ(ok("wiki_rebuild_fts", json::object()), "FTS index rebuilt: 1 pages indexed.");
}

TEST_F(WikiTools, VisibilityIsReadFromTheParsedAgentFile) {
    // The page is written through the store directly, because the tool refuses to let main write
    // into another agent's wiki.
    ASSERT_TRUE(memory::wiki::WikiStore(wiki("owner")).write_page("concepts/a.md", "---\ntitle: A\n---\nsecret plan"));
    const std::string hidden = "Agent 'owner' wiki is not visible to 'main'. Ask the owner to add you to wiki_visible_to.";
    struct Case {
        std::optional<std::string> agent_toml;
        bool visible;
    };
    // Without an agent file or without the key the wiki is visible. Once the key is present, the
    // list decides: it must contain the caller or "*", so an empty list hides the wiki. A string
    // in place of the list and a file that doesn't parse both hide it as well. The key counts only
    // under [capabilities], which a plain text search for its name would get wrong in the comment
    // and [other] cases.
    const Case cases[] = {
        {std::nullopt, true},
        {"[agent]\nname = \"owner\"\n", true},
        {"[capabilities]\nwiki_visible_to = [\"*\"]\n", true},
        {"[capabilities]\nwiki_visible_to = [\n  \"main\",\n]\n", true},  // spread over lines: still read
        {"[capabilities]\nwiki_visible_to = []\n", false},
        {"[capabilities]\nwiki_visible_to = [\"other\"]\n", false},
        {"# wiki_visible_to = [\"*\"]\n[capabilities]\nwiki_visible_to = [\"other\"]\n", false},
        {"[capabilities]\nwiki_visible_to = \"*\"\n", false},
        {"[other]\nwiki_visible_to = [\"*\"]\n[capabilities]\nwiki_visible_to = [\"x\"]\n", false},
        {"not = [valid toml\nwiki_visible_to = [\"*\"]\n", false},
    };
    for (const auto& c : cases) {
        // The file from the previous case is removed first, otherwise the case without a file
        // would read old settings.
        fs::remove(f.home / "agents/owner/agent.toml");
        if (c.agent_toml) f.home.write("agents/owner/agent.toml", *c.agent_toml);
        const std::string label = c.agent_toml.value_or("(no file)");
        for (const char* tool : {"wiki_ls", "wiki_read", "wiki_search", "wiki_stats"}) {
            // One set of arguments serves all four tools, whichever of them a tool needs.
            json args = {{"agent_id", "owner"}, {"page_path", "concepts/a.md"}, {"query", "plan"}};
            auto answer = f.call(main_agent, tool, args);
            ASSERT_TRUE(answer.contains("result")) << tool << " " << answer.dump();
            const auto text = answer["result"]["content"][0]["text"].get<std::string>();
            // For a visible wiki it is enough that the answer isn't the refusal; the contents are
            // checked in other tests.
            if (c.visible) EXPECT_NE(text, hidden) << tool << " " << label;
            else EXPECT_EQ(text, hidden) << tool << " " << label;
        }
    }
    // A hidden wiki refuses before the query is even looked at.
    EXPECT_EQ(err("wiki_search", {{"agent_id", "owner"}}), hidden);
    // An external caller writes into the wiki of its own namespace.
    EXPECT_EQ(ok("wiki_write", {{"agent_id", "main"}, {"page_path", "x.md"}, {"content", "mine"}}, &bot), "Created wiki page: x.md");
    // The call named agent main, yet the page is in bot's directory: for an external caller the
    // agent_id doesn't choose where the write goes.
    EXPECT_TRUE(fs::exists(wiki("bot") / "x.md"));
    EXPECT_FALSE(fs::exists(wiki("main") / "x.md"));
}

TEST_F(WikiTools, SearchText) {
    // Only this page contains "mango"; its related field is the single connection to the second
    // page, which the expand check depends on.
    ok("wiki_write", {{"page_path", "concepts/a.md"}, {"content", "---\ntitle: Alpha\ntrust: 0.7\nlayer: core\nrelated: [concepts/b.md]\n---\nmango line\n"}});
    ok("wiki_write", {{"page_path", "concepts/b.md"}, {"content", "---\ntitle: Beta\n---\nnothing here\n"}});
    EXPECT_EQ(ok("wiki_search", {{"query", "mango"}}),
              "Found 1 matching pages for 'mango':\n\n**Alpha** (concepts/a.md) — relevance: 1 | trust: 0.7 | layer: core\n  mango line\n\n");
    // Expansion adds pages linked from a match. Beta doesn't contain the word, so it appears with
    // relevance 0 and a marker instead of a text excerpt, and the total rises to 2.
    EXPECT_EQ(ok("wiki_search", {{"query", "mango"}, {"expand", "true"}}),
              "Found 2 matching pages for 'mango':\n\n**Alpha** (concepts/a.md) — relevance: 1 | trust: 0.7 | layer: core\n  mango line\n\n"
              "**Beta** (concepts/b.md) — relevance: 0 | trust: 0.5 | layer: deep [expanded]\n  (expanded via related/backlink)\n\n");
    struct Case {
        json args;
        std::string_view want;
    };
    // Options arrive as strings. A limit of 0 is taken literally and returns nothing, and a trust
    // of 0.7 is below the minimum of 0.8. Values that can't be understood are ignored instead of
    // being refused: an unknown layer doesn't filter, "abc" doesn't limit, and "True" with a
    // capital doesn't expand, or two pages would be found.
    const Case cases[] = {
        {{{"query", "mango"}, {"limit", "0"}}, "No wiki pages match query: 'mango'"},
        {{{"query", "mango"}, {"layer", "L3"}}, "No wiki pages match query: 'mango'"},
        {{{"query", "mango"}, {"min_trust", "0.8"}}, "No wiki pages match query: 'mango'"},
        {{{"query", "mango"}, {"layer", "bogus"}, {"limit", "abc"}, {"expand", "True"}}, "Found 1 matching"},
    };
    for (const auto& c : cases) EXPECT_TRUE(ok("wiki_search", c.args).starts_with(c.want)) << c.args.dump();
    // An empty query is treated like a missing one.
    EXPECT_EQ(err("wiki_search", {{"query", ""}}), "Missing required parameter: query");
}

TEST_F(WikiTools, StatsText) {
    // One page is at the top and one is two levels down. The statistics group by full parent path,
    // so the second appears as entities/a, while top-level pages appear under "root". The log
    // count of 2 comes from one entry per write.
    ok("wiki_write", {{"page_path", "a.md"}, {"content", "---\ntitle: Root\nupdated: 2025-01-01\n---\n"}});
    ok("wiki_write", {{"page_path", "entities/a/b.md"}, {"content", "---\ntitle: Deep\nupdated: 2025-06-01\n---\n"}});
    EXPECT_EQ(ok("wiki_stats", json::object()),
              "Wiki Stats for 'main'\n\nTotal pages: 2\nIndex entries: 2\nLog entries: 2\nMost recent: Deep (2025-06-01)\n\n"
              "By directory:\n  entities/a: 1 pages\n  root: 1 pages\n");
}

// A day before 1678 or after 2261 has no nanosecond instant: the statistics show the day.
TEST_F(WikiTools, StatsShowDaysOutsideTheInstantRangeAsWritten) {
    ok("wiki_write", {{"page_path", "old.md"}, {"content", "---\ntitle: Old page\ncreated: 1600-01-01\nupdated: 1600-01-01\n---\n"}});
    EXPECT_NE(ok("wiki_stats", json::object()).find("Most recent: Old page (1600-01-01)\n"), std::string::npos);
    // The later day must still win over 1600-01-01, so dates outside the range have to be compared
    // as well as printed.
    ok("wiki_write", {{"page_path", "far.md"}, {"content", "---\ntitle: Far page\nupdated: 9999-12-31\n---\n"}});
    EXPECT_NE(ok("wiki_stats", json::object()).find("Most recent: Far page (9999-12-31)\n"), std::string::npos);
}

TEST_F(WikiTools, LintAndDedupTexts) {
    // The timestamp is taken at run time, because a fixed date would pass the 30-day limit sooner
    // or later and turn the clean report into a stale one.
    ok("wiki_write", {{"page_path", "concepts/a.md"}, {"content", fmt::format("---\ntitle: A\nupdated: {}\n---\n", core::to_rfc3339(core::now_utc()))}});
    EXPECT_EQ(ok("wiki_lint", json::object()), "Wiki Lint Report for 'main'\n\nTotal pages: 1\nIndex entries: 1\n\nAll clear — no issues found.\n");
    EXPECT_EQ(ok("wiki_dedup", json::object()), "No duplicate candidates found.");
    // One page triggers several findings: it isn't in the index, so it is an orphan; nope.md
    // doesn't exist, so its link is broken; and its date is old. Its title "a" differs from "A"
    // only in case, which makes the two pages a duplicate pair. The index count therefore stays at
    // 1 while the total is 2.
    ok("wiki_write", {{"page_path", "concepts/b.md"}, {"content", "---\ntitle: a\nupdated: 2020-01-01\nrelated: [nope.md]\n---\n"}, {"update_index", "false"}});
    EXPECT_EQ(ok("wiki_lint", json::object()),
              "Wiki Lint Report for 'main'\n\nTotal pages: 2\nIndex entries: 1\n\nOrphan pages (1):\n  - concepts/b.md\n\n"
              "Broken links (1):\n  - concepts/b.md -> nope.md (not found)\n\nStale pages (>30 days) (1):\n  - concepts/b.md\n");
    EXPECT_EQ(ok("wiki_dedup", json::object()),
              "Found 1 potential duplicate pairs:\n\n- **concepts/a.md** (trust: 0.5) ↔ **concepts/b.md** (trust: 0.5)\n"
              "  Reason: identical title (case-insensitive)\n  Suggestion: keep the page with higher trust\n\n");
    EXPECT_EQ(err("wiki_dedup", {{"agent_id", "Main"}}), "Invalid agent_id format");
    EXPECT_EQ(err("wiki_lint", {{"agent_id", "Main"}}), "Invalid agent_id");
}

TEST_F(WikiTools, GraphAndExportTexts) {
    EXPECT_EQ(ok("wiki_graph", json::object()), "No wiki found.");
    // The missing wiki is reported before the format is examined. The same "pdf" becomes an error
    // further down, once there are pages to export.
    EXPECT_EQ(ok("wiki_export", {{"format", "pdf"}}), "No wiki found. Nothing to export.");
    ok("wiki_write", {{"page_path", "a.md"}, {"content", "---\ntitle: A\nlayer: core\nrelated: [b.md]\n---\n"}});
    ok("wiki_write", {{"page_path", "b.md"}, {"content", "---\ntitle: B\n---\n"}});
    // A depth that isn't a number falls back to a default that still reaches b.md, since the link
    // is in the graph.
    const auto graph = ok("wiki_graph", {{"center", "a.md"}, {"depth", "x"}});
    EXPECT_TRUE(graph.starts_with("```mermaid\ngraph LR\n")) << graph;
    // Node numbers aren't tied to a particular page, so the one link may end at either n0 or n1.
    EXPECT_TRUE(graph.ends_with(" --> n1\n```") || graph.ends_with(" --> n0\n```")) << graph;
    // Depth 0 keeps the center page alone and draws no link.
    EXPECT_EQ(ok("wiki_graph", {{"center", "a.md"}, {"depth", "0"}}), "```mermaid\ngraph LR\n    n0[/\"A\"\\]\n```");
    EXPECT_EQ(err("wiki_export", {{"format", "pdf"}}), "Unknown format 'pdf'. Use 'obsidian' or 'html'.");
    // Without a format the export is HTML. The file goes to the exports directory under the home
    // and is named after the agent.
    const auto html = ok("wiki_export", json::object());
    EXPECT_TRUE(html.starts_with("Exported wiki as HTML (")) << html;
    EXPECT_TRUE(html.ends_with((f.home / "exports/main-wiki.html").string()));
    EXPECT_EQ(ok("wiki_export", {{"format", "obsidian"}}),
              fmt::format("Exported 2 pages as Obsidian vault to:\n{}", (f.home / "exports/main-wiki-obsidian").string()));
    // _index.md is copied into the vault too, although the message counts only the 2 pages.
    EXPECT_TRUE(fs::exists(f.home / "exports/main-wiki-obsidian/_index.md"));
}

}  // namespace
}  // namespace vellomar::mcp::test
