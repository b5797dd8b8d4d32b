/*
 * Checks the upkeep side of the wiki store: the lint report, the search for duplicate pages, and
 * the exports to HTML, Mermaid and an Obsidian folder. Each test writes Markdown pages into a
 * temporary home and then calls the store, which reads the files at the time of the call, so pages
 * added between two calls show up in the second. Expected values are mostly whole lists, so a
 * finding too many fails as surely as a missing one.
 */
#include "memory/wiki/wiki_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

class WikiLintTest : public ::testing::Test {
protected:
    test::TempHome home;
    WikiStore store{home / "agents/alpha/wiki"};
    // Wraps the given front matter around a fixed body. Tests that need links or headings in the
    // text write the file through `home` instead.
    void put(const std::string& path, const std::string& front) { home.write("agents/alpha/wiki/" + path, fmt::format("---\n{}\n---\nbody", front)); }
};

TEST_F(WikiLintTest, Report) {
    auto empty = store.lint();
    EXPECT_EQ(empty->total_pages, 0U);
    const auto recent = core::to_rfc3339(core::now_utc());
    // One second more than 30 days (30 * 86400 = 2592000), just enough to be stale.
    const auto old = core::to_rfc3339(core::now_utc() - std::chrono::seconds(2'592'001));
    put("a.md", fmt::format("updated: {}\nrelated: [entities/x, b.md, gone.md, gone.md]", recent));
    put("b.md", fmt::format("updated: {}", old));
    put("entities/x.md", "title: no date");
    // Each bullet is one entry, and only its first link counts: c.md does not exist, yet it is not
    // reported as broken. A target runs from the first "](" to the next ")", which gives "b](z.md"
    // in the last bullet, and the carriage return does no harm.
    home.write("agents/alpha/wiki/_index.md", "# Wiki Index\n- [A](a.md) — x\n- [two](b.md) and [three](c.md)\n- [e]()\n- [a](b](z.md)\r\n");
    auto r = store.lint();
    EXPECT_EQ(r->total_pages, 3U);
    EXPECT_EQ(r->index_entries, 4U);
    // Only the catalogue saves a page from being an orphan; the mention in a.md's related list
    // does not.
    EXPECT_EQ(r->orphan_pages, std::vector<std::string>{"entities/x.md"});
    using Pair = std::pair<std::string, std::string>;
    // Related entries are compared as written, so "entities/x" without its extension is broken,
    // and the repeated gone.md is reported twice.
    EXPECT_EQ(r->broken_links, (std::vector<Pair>{{"_index.md", ""}, {"_index.md", "b](z.md"}, {"a.md", "entities/x"}, {"a.md", "gone.md"}, {"a.md", "gone.md"}}));
    // entities/x.md has no date and is not treated as stale.
    EXPECT_EQ(r->stale_pages, std::vector<std::string>{"b.md"});
}

TEST_F(WikiLintTest, Duplicates) {
    // Titles match after trimming and without regard to case, and a and b are then reported once,
    // by title, although their tags agree too. c shares 4 of 5 tags with each of them, which is
    // 80%. d reaches at most 2 of 4, which is too little, and e has the same tags as a but lives
    // in another folder.
    put("concepts/a.md", "title: Alpha\nupdated: 2025-01-05\ntags: [a, b, c, d, e]");
    put("concepts/b.md", "title: \"alpha \"\nupdated: 2025-01-04\ntags: [a, b, c, d, e]");
    put("concepts/c.md", "title: C\nupdated: 2025-01-03\ntags: [a, b, c, d]");
    put("concepts/d.md", "title: D\ntags: [a, b]");
    put("other/e.md", "title: E\ntags: [a, b, c, d, e]");
    // Blank titles do not count as equal to each other.
    put("w1.md", "title: \"  \"");
    put("w2.md", "title: \"  \"");
    auto c = store.detect_duplicates();
    ASSERT_TRUE(c);
    std::vector<std::string> got;
    for (const auto& d : *c) got.push_back(fmt::format("{}|{}|{}", d.page_a, d.page_b, d.reason));
    // The order of the findings is not part of what is checked, so they are sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"concepts/a.md|concepts/b.md|identical title (case-insensitive)",
                                             "concepts/a.md|concepts/c.md|tag overlap: 80% Jaccard in concepts/",
                                             "concepts/b.md|concepts/c.md|tag overlap: 80% Jaccard in concepts/"}));
}

TEST_F(WikiLintTest, Exports) {
    // These titles and tags carry characters that are special in HTML or Mermaid, to show how each
    // export treats them.
    put("entities/a.md", "title: \"A <b>\"\nlayer: identity\ntags: [x&y]\nupdated: 2025-01-02\nrelated: [c.md]");
    home.write("agents/alpha/wiki/c.md", "---\ntitle: C [1] \"q\"\nlayer: core\nupdated: 2025-01-01\n---\n# Intro\n\n### deep\n- item\n[to a](entities/a.md)\n");
    put("concepts/b.md", "title: B\nupdated: 2024-01-01");
    auto html = store.export_html();
    ASSERT_TRUE(html);
    EXPECT_TRUE(html->starts_with("<!DOCTYPE html>\n"));
    const auto root = html->find("<h2>/</h2>"), concepts = html->find("<h2>concepts/</h2>"), entities = html->find("<h2>entities/</h2>");
    EXPECT_LT(root, concepts);
    EXPECT_LT(concepts, entities);
    EXPECT_NE(html->find("<h3>A &lt;b&gt;</h3>\n<div class=\"meta\">2025-01-02 | <div class=\"tags\"><span>x&amp;y</span></div></div>"), std::string::npos);
    // Only the single-hash line becomes a heading; the deeper one comes out as a plain paragraph
    // with its hashes.
    EXPECT_NE(html->find("<div><h3>Intro</h3>\n<br>\n<p>### deep</p>\n<li>item</li>\n"), std::string::npos) << *html;
    // A page without tags keeps the separator but gets no tags element.
    EXPECT_NE(html->find("<div class=\"meta\">2024-01-01 | </div>"), std::string::npos);
    EXPECT_TRUE(html->ends_with("</body>\n</html>\n"));

    auto all = store.export_mermaid(std::nullopt, 2);
    // The node shape follows the layer: double brackets for identity, a slanted box for core, and
    // a plain box for b.md, which names none. Brackets and double quotes would end a label early,
    // so in titles they become parentheses and single quotes, while "<b>" stays as it is.
    EXPECT_NE(all->find("[[\"A <b>\"]]"), std::string::npos);
    EXPECT_NE(all->find("[/\"C (1) 'q'\"\\]"), std::string::npos);
    auto arrows = [](const std::string& g) {
        std::size_t n = 0;
        for (auto pos = g.find(" --> "); pos != std::string::npos; pos = g.find(" --> ", pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(arrows(*all), 2U);  // a to c by its related list, c to a by a body link
    auto alone = store.export_mermaid(std::string("concepts/b.md"), 5);
    // b.md has no links, so even a depth of 5 reaches nothing else.
    EXPECT_EQ(*alone, "graph LR\n    n0[\"B\"]\n");
    // Depth 0 leaves the header line and the centre node alone, although a.md does link to c.md.
    auto none = store.export_mermaid(std::string("entities/a.md"), 0);
    EXPECT_EQ(std::count(none->begin(), none->end(), '\n'), 2);

    const auto out = home / "vault";
    std::filesystem::create_directories(out);
    home.write("vault/keep.txt", "mine");
    EXPECT_EQ(store.export_obsidian(out), 3U);
    // The related list is appended as wiki links without the extension. A page with no such list
    // is copied unchanged, and other files in the target stay as they were.
    EXPECT_TRUE(home.read("vault/entities/a.md").ends_with("\n\n---\n**Related:** [[c]]\n"));
    EXPECT_EQ(home.read("vault/concepts/b.md"), home.read("agents/alpha/wiki/concepts/b.md"));
    EXPECT_EQ(home.read("vault/keep.txt"), "mine");
}

TEST_F(WikiLintTest, CatalogueEdgeCases) {
    // No catalogue: every page an orphan and nothing broken in it.
    put("a.md", "title: A");
    put("entities/b.md", "title: B");
    auto bare = store.lint();
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->orphan_pages, (std::vector<std::string>{"a.md", "entities/b.md"}));
    EXPECT_EQ(bare->index_entries, 0U);
    EXPECT_TRUE(bare->broken_links.empty());
    // A page just inside the 30 days is not stale.
    put("c.md", fmt::format("updated: {}", core::to_rfc3339(core::now_utc() - std::chrono::seconds(2'592'000 - 60))));
    EXPECT_TRUE(store.lint()->stale_pages.empty());
    EXPECT_TRUE(store.detect_duplicates()->empty());
}

TEST_F(WikiLintTest, ObsidianExportStaysInsideItsTarget) {
    put("entities/a.md", "title: A\nrelated: [entities/x.md, concepts/y.md]");
    const auto out = home / "vault";
    std::filesystem::create_directories(out);
    home.write("vault/entities/a.md", "older export");
    EXPECT_EQ(store.export_obsidian(out), 1U);
    // The earlier copy is overwritten. Links use the bare file name without its folder, and they
    // are written even though neither target exists.
    EXPECT_TRUE(home.read("vault/entities/a.md").ends_with("\n\n---\n**Related:** [[x]], [[y]]\n"));

    // A directory of an older export that now leads elsewhere is not written through.
    const auto elsewhere = home / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The real folder has to go first, because a symlink cannot be created over an existing name.
    std::filesystem::remove_all(out / "entities");
    std::filesystem::create_directory_symlink(elsewhere, out / "entities");
    auto refused = store.export_obsidian(out);
    // The export fails as a whole and names the page, instead of leaving it out and reporting a
    // smaller count.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("write export: entities/a.md"), std::string::npos) << refused.error().to_string();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace vellomar::memory::wiki
