#include "memory/wiki/wiki_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

class WikiLintTest : public ::testing::Test {
protected:
    test::TempHome home;
    WikiStore store{home / "agents/alpha/wiki"};
    void put(const std::string& path, const std::string& front) { home.write("agents/alpha/wiki/" + path, fmt::format("---\n{}\n---\nbody", front)); }
};

TEST_F(WikiLintTest, Report) {
    auto empty = store.lint();
    EXPECT_EQ(empty->total_pages, 0U);
    const auto recent = core::to_rfc3339(core::now_utc());
    const auto old = core::to_rfc3339(core::now_utc() - std::chrono::seconds(2'592'001));
    put("a.md", fmt::format("updated: {}\nrelated: [entities/x, b.md, gone.md, gone.md]", recent));
    put("b.md", fmt::format("updated: {}", old));
    put("entities/x.md", "title: no date");
    home.write("agents/alpha/wiki/_index.md", "# Wiki Index\n- [A](a.md) — x\n- [two](b.md) and [three](c.md)\n- [e]()\n- [a](b](z.md)\r\n");
    auto r = store.lint();
    EXPECT_EQ(r->total_pages, 3U);
    EXPECT_EQ(r->index_entries, 4U);
    EXPECT_EQ(r->orphan_pages, std::vector<std::string>{"entities/x.md"});
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(r->broken_links, (std::vector<Pair>{{"_index.md", ""}, {"_index.md", "b](z.md"}, {"a.md", "entities/x"}, {"a.md", "gone.md"}, {"a.md", "gone.md"}}));
    EXPECT_EQ(r->stale_pages, std::vector<std::string>{"b.md"});
}

TEST_F(WikiLintTest, Duplicates) {
    put("concepts/a.md", "title: Alpha\nupdated: 2025-01-05\ntags: [a, b, c, d, e]");
    put("concepts/b.md", "title: \"alpha \"\nupdated: 2025-01-04\ntags: [a, b, c, d, e]");
    put("concepts/c.md", "title: C\nupdated: 2025-01-03\ntags: [a, b, c, d]");
    put("concepts/d.md", "title: D\ntags: [a, b]");
    put("other/e.md", "title: E\ntags: [a, b, c, d, e]");
    put("w1.md", "title: \"  \"");
    put("w2.md", "title: \"  \"");
    auto c = store.detect_duplicates();
    ASSERT_TRUE(c);
    std::vector<std::string> got;
    for (const auto& d : *c) got.push_back(fmt::format("{}|{}|{}", d.page_a, d.page_b, d.reason));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"concepts/a.md|concepts/b.md|identical title (case-insensitive)",
                                             "concepts/a.md|concepts/c.md|tag overlap: 80% Jaccard in concepts/",
                                             "concepts/b.md|concepts/c.md|tag overlap: 80% Jaccard in concepts/"}));
}

}  // namespace
}  // namespace vellomar::memory::wiki
