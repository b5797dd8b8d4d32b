/*
 * Checks the reading side of the wiki: text search with ranking, expansion along links, the
 * bounded text built for injection, and the citations these leave behind. Pages are written to a
 * temporary home and read through one store, which takes trust from front matter until a test
 * attaches a trust database. Calls given a citation context record what they returned in the
 * tracker under its conversation id, and the tests drain that conversation to see it. Two ways of
 * filling a budget are covered, and they treat headings and oversized pages differently.
 */
#include "memory/wiki/ranked_injection.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::memory::wiki {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WikiReadTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Members are initialised in the order they are declared, so `home` must stay above `dir`, and
    // `dir` above `store`.
    fs::path dir = home / "agents/alpha/wiki";
    WikiStore store{dir};
    std::shared_ptr<WikiTrustStore> trust;
    std::shared_ptr<CitationTracker> tracker = CitationTracker::with_ttl(3600s, {.capacity = 16});

    void put(const std::string& path, const std::string& front, const std::string& body = "body") {
        home.write("agents/alpha/wiki/" + path, fmt::format("---\n{}\n---\n{}", front, body));
    }
    // Attaches a trust database to `store` and keeps it in `trust`, so a test can change values
    // behind the store's back. Tests that skip this call see front matter alone.
    void open_trust() {
        trust = *WikiTrustStore::open_with_config(home / "wiki_trust.db", {});
        store.with_trust(trust);
    }
};

TEST_F(WikiReadTest, SearchMatchesAndRanks) {
    put("sources/s.md", "title: S\ntrust: 0.9", "alpha here");
    put("concepts/c.md", "title: C\ntrust: 0.9", "alpha here");
    put("concepts/low.md", "title: Low\ntrust: 0.69", "alpha here");
    put("concepts/party.md", "title: Party\ntags: [zebra]", "a Party line");
    // Would match, but a page barred from injection is not found by search either.
    put("concepts/hidden.md", "title: H\ndo_not_inject: yes", "alpha");
    EXPECT_TRUE(store.search("  ", 10).empty());
    auto hits = store.search("alpha", 10);
    ASSERT_EQ(hits.size(), 3U);
    EXPECT_EQ(hits[0].path, "concepts/c.md");
    // The factor depends on folder and trust: 1.4 * 1.2 = 1.68 for c, 1.19 * 0.8 = 0.952 for low,
    // and 1.4 * 0.6 = 0.84 for s. So a page under sources ranks below a less trusted concept.
    // Trust is held as a float, hence double(0.9F): a plain 0.9 would differ by more than the
    // comparison allows.
    EXPECT_DOUBLE_EQ(hits[0].weighted_score, (double(0.9F) + 0.5) * 1.2);
    EXPECT_EQ(hits[1].path, "concepts/low.md");
    EXPECT_DOUBLE_EQ(hits[1].weighted_score, (double(0.69F) + 0.5) * 0.8);
    EXPECT_EQ(hits[2].path, "sources/s.md");
    EXPECT_DOUBLE_EQ(hits[2].weighted_score, (double(0.9F) + 0.5) * 0.6);
    // Matching ignores case and works inside words: "ART" is found in "Party".
    EXPECT_EQ(store.search("ART", 10).front().path, "concepts/party.md");
    EXPECT_EQ(store.search("zebra", 10).size(), 1U);      // front matter is searched too
    // The score counts query terms, and a repeated term counts again, although the page holds the
    // word once.
    EXPECT_EQ(store.search("alpha alpha", 1).front().score, 2U);
    EXPECT_TRUE(store.search("alpha", 0).empty());

    put("concepts/lines.md", "title: L", fmt::format("one alpha\ntwo alpha\nthree alpha\nfour alpha\n{} alpha", std::string(200, 'x')));
    // Only lines that match the query are returned, not their neighbours.
    auto lines = store.search("four", 1).front().context_lines;
    EXPECT_EQ(lines, std::vector<std::string>{"four alpha"});
    put("concepts/long.md", "title: Long", std::string(200, 'y') + " zulu");
    auto long_line = store.search("zulu", 1).front().context_lines.front();
    // Long lines are cut to 150 characters, dots included, counted from the start of the line, so
    // the match itself may be cut away.
    EXPECT_EQ(long_line, std::string(147, 'y') + "...");
}

TEST_F(WikiReadTest, TrustStoreSnapshotsWinInAgentWikisOnly) {
    open_trust();
    put("concepts/a.md", "title: A\ntrust: 0.2", "kiwi");
    put("concepts/b.md", "title: B", "kiwi");
    put("concepts/c.md", "title: C\ndo_not_inject: yes", "kiwi");
    // The stored 0.9 replaces the 0.2 in the front matter. A bar in either place hides a page: b
    // is barred in the database only, c in its front matter only, even though its row says false.
    ASSERT_TRUE(trust->manual_set("concepts/a.md", "alpha", 0.9F, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(trust->manual_set("concepts/b.md", "alpha", 0.5F, false, true, std::nullopt));
    ASSERT_TRUE(trust->manual_set("concepts/c.md", "alpha", 0.5F, false, false, std::nullopt));
    auto hits = store.search("kiwi", 10);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].trust, 0.9F);
    EXPECT_EQ(hits[0].source_type, SourceType::VerifiedFact);

    // The same relative path in the shared wiki, read by a store that was given no trust database,
    // so the front matter's 0.2 stands.
    home.write("shared/wiki/concepts/a.md", "---\ntrust: 0.2\n---\nkiwi");
    EXPECT_EQ(WikiStore::new_shared(home.path()).search("kiwi", 10).front().trust, 0.2F);

    CitationContext ctx{"alpha", "conv", "sess", tracker};
    put("concepts/d.md", "title: D", "kiwi");
    auto cited = store.search_with_citation("kiwi", 10, ctx);
    auto citations = tracker->drain("conv");
    // One citation for each hit, all of one search with the same time.
    ASSERT_EQ(citations.size(), cited.size());
    EXPECT_EQ(citations[0].cited_at, citations[1].cited_at);
    EXPECT_EQ(citations[0].session_id, "sess");
    // A search without hits must not open an empty conversation in the tracker.
    store.search_with_citation("nothing-matches", 10, ctx);
    EXPECT_EQ(tracker->conv_count(), 0U);
}

TEST_F(WikiReadTest, FilteredSearchAndExpansion) {
    // The related list holds a normal target, the page itself, a name without its extension and a
    // path with a leading "./".
    put("concepts/a.md", "title: A\ntrust: 0.7\nlayer: core\nrelated: [concepts/x.md, concepts/a.md, concepts/y, ./concepts/z.md]", "mango");
    put("concepts/b.md", "title: B\ntrust: 0.9\nrelated: [concepts/x.md]", "mango");
    put("concepts/x.md", "title: X\ntrust: 0.4", "unrelated");
    put("concepts/z.md", "title: Z", "links to [a](../concepts/a.md)");
    auto backlinks = store.build_backlink_index();
    EXPECT_EQ((*backlinks)["concepts/x.md"], (std::vector<std::string>{"concepts/a.md", "concepts/b.md"}));
    // z.md's link is resolved from its own folder, so "../concepts/a.md" becomes concepts/a.md.
    // The entry in which a.md names itself is left out.
    EXPECT_EQ((*backlinks)["concepts/a.md"], (std::vector<std::string>{"concepts/z.md"}));
    // Related entries are not normalised, so a.md's "./concepts/z.md" does not count for
    // concepts/z.md.
    EXPECT_FALSE(backlinks->contains("concepts/z.md"));

    EXPECT_EQ(store.search_filtered("mango", 10, 0.8F, std::nullopt, false)->size(), 1U);
    auto core_only = store.search_filtered("mango", 10, std::nullopt, WikiLayer::Core, false);
    ASSERT_EQ(core_only->size(), 1U);
    EXPECT_EQ(core_only->front().path, "concepts/a.md");
    // Two matches plus three additions: x.md from the related lists, z.md because it links to
    // a.md, and the "./" spelling. "concepts/y" without its extension adds nothing.
    auto expanded = store.search_filtered("mango", 10, std::nullopt, std::nullopt, true);
    // Related entries are taken as written: "./concepts/z.md" is a page path of its own.
    ASSERT_EQ(expanded->size(), 5U);
    // Additions come after the real matches, with a score of 0 and a marker in place of context
    // lines.
    EXPECT_EQ((*expanded)[2].score, 0U);
    EXPECT_EQ((*expanded)[2].context_lines, std::vector<std::string>{"(expanded via related/backlink)"});
    std::set<std::string> added{(*expanded)[2].path, (*expanded)[3].path, (*expanded)[4].path};
    EXPECT_EQ(added, (std::set<std::string>{"concepts/x.md", "concepts/z.md", "./concepts/z.md"}));
    // The limit covers matches and additions together, so here the matches use it up.
    EXPECT_EQ(store.search_filtered("mango", 2, std::nullopt, std::nullopt, true)->size(), 2U);
}

TEST_F(WikiReadTest, InjectionContextBudget) {
    EXPECT_EQ(store.build_injection_context(6000).value(), "");
    // Layer names ignore case, and "l0" is another name for identity. deep.md names no layer and
    // stays out of the text.
    put("b.md", "title: B\nlayer: IDENTITY", std::string(100, 'b'));
    put("a.md", "title: A\nlayer: l0", "ay");
    put("core.md", "title: Core page\nlayer: core", "cc");
    put("deep.md", "title: Deep", "dd");
    const std::string id_head = "### Wiki — identity\n\n", core_head = "### Wiki — core\n\n";
    const std::string a = "## A\n\nay", b = "## B\n\n" + std::string(100, 'b'), c = "## Core page\n\ncc";
    struct Case {
        std::size_t budget;
        std::string want;
    };
    // Budgets are in bytes, and headings count. A page costs its text plus two newlines and may
    // use the budget to the last byte, so one byte less leaves the heading alone. A heading needs
    // more room than its own size: with exactly that much, nothing is written.
    const Case cases[] = {
        {6000, id_head + a + "\n\n" + b + "\n\n" + core_head + c + "\n\n"},
        {id_head.size(), ""},  // the identity heading does not fit: nothing, not even core
        {id_head.size() + a.size() + 2, id_head + a + "\n\n"},
        {id_head.size() + a.size() + 1, id_head},
        // B does not fit and ends its layer; core is still tried with what is left.
        {id_head.size() + a.size() + 2 + core_head.size() + c.size() + 2, id_head + a + "\n\n" + core_head + c + "\n\n"},
    };
    for (const auto& t : cases) EXPECT_EQ(store.build_injection_context(t.budget).value(), t.want) << t.budget;

    CitationContext ctx{"alpha", "turn", std::nullopt, tracker};
    put("concepts/v.md", "title: V\nlayer: core\ntrust: 0.75\nsource_type: raw_dialogue", "vv");
    ASSERT_TRUE(store.build_injection_context_with_citations(6000, ctx));
    auto citations = tracker->drain("turn");
    // a, b, v and core are cited in the order they were written out; deep.md was not injected and
    // so is not cited.
    ASSERT_EQ(citations.size(), 4U);
    EXPECT_EQ(citations[3].page_path, "core.md");
    EXPECT_EQ(citations[2].page_path, "concepts/v.md");
    // The front matter says raw_dialogue, but the citation does not carry that over.
    EXPECT_EQ(citations[2].source_type, SourceType::VerifiedFact);
}

TEST_F(WikiReadTest, InjectionUsesStoredTrustAndQuarantine) {
    open_trust();
    put("entities/x.md", "title: X\nlayer: core\ntrust: 0.3", "xx");
    put("entities/y.md", "title: Y\nlayer: core", "yy");
    ASSERT_TRUE(trust->manual_set("entities/x.md", "alpha", 0.8F, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(trust->manual_set("entities/y.md", "alpha", 0.8F, false, true, std::nullopt));
    // The inner call also returns the pages it used. x.md appears with its stored 0.8 instead of
    // 0.3, and y.md is missing because its row bars it, although its trust is just as high.
    auto inner = store.build_injection_context_inner(6000);
    ASSERT_EQ(inner->second.size(), 1U);
    EXPECT_EQ(inner->second[0].path, "entities/x.md");
    EXPECT_EQ(inner->second[0].trust, 0.8F);
}

TEST_F(WikiReadTest, UpdateFrontmatterTrustKeepsTheRest) {
    put("concepts/p.md", "title: P\nupdated: 2020-01-01\ntags: [t]\nowner: me\ntrust: 0.5", "the body");
    ASSERT_TRUE(store.update_frontmatter_trust("concepts/p.md", 0.2F, true));
    auto text = home.read("agents/alpha/wiki/concepts/p.md");
    // Trust is written with three decimals.
    EXPECT_NE(text.find("trust: 0.200\n"), std::string::npos);
    // Keys the store does not know, such as `owner`, survive the rewrite but move behind the known
    // ones, and a blank line now separates the body.
    EXPECT_NE(text.find("do_not_inject: true\nowner: me\n---\n\nthe body"), std::string::npos) << text;
    auto p = store.read_page("concepts/p.md");
    EXPECT_EQ(p->tags, std::vector<std::string>{"t"});
    // The rewrite also refreshes the date, which was 2020 before.
    EXPECT_GT(p->updated, core::parse_rfc3339("2025-01-01T00:00:00Z").value());
    EXPECT_FALSE(store.update_frontmatter_trust("concepts/missing.md", 0.2F, false));
}

TEST(RelevanceRanker, Bigrams) {
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    };
    // Pairs are formed within a word, so "Hello, World" has no pair across the gap, and ASCII
    // punctuation is dropped. A word of one character stands for itself. Counting goes by
    // character, not byte, and only ASCII letters are lowered, so "Ää" is a single unchanged pair.
    // The full-width comma is kept like any other character.
    const Case cases[] = {
        {"Hello, World", {"he", "el", "ll", "lo", "wo", "or", "rl", "ld"}},
        {"hello,", {"he", "el", "ll", "lo"}},
        {"a !!", {"a"}},
        {"Ää", {"Ää"}},
        {"你好，世界", {"你好", "好，", "，世", "世界"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(wiki::bigrams(c.text), c.want) << c.text;
}

TEST_F(WikiReadTest, RankedInjection) {
    EXPECT_EQ(ranked_wiki_injection(store, "x", 6000), "");
    put("i1.md", "title: Persona\nlayer: identity", "I am the helper");
    put("c1.md", "title: Billing\nlayer: core", "invoices and billing cycles");
    put("c2.md", "title: Shipping\nlayer: core", "parcels and shipping times");
    const std::string i1 = "## Persona\n\nI am the helper", c1 = "## Billing\n\ninvoices and billing cycles",
                      c2 = "## Shipping\n\nparcels and shipping times";
    const std::string ih = "### Wiki — Identity\n\n", ch = "### Wiki — Core\n\n";
    struct Case {
        std::string_view query;
        std::size_t budget;
        std::string want;
    };
    // Pages are picked by rank across both layers and only then laid out with identity first.
    // Headings are not charged here: c2 takes 39 + 2 = 41 bytes, and a budget of 41 yields it with
    // its heading. At 40 neither c2 nor the equally long c1 fits, but i1 with 27 + 2 = 29 does. A
    // query without usable characters, "" or "!!!", leaves the default order.
    const Case cases[] = {
        {"", 6000, ih + i1 + "\n\n" + ch + c1 + "\n\n" + c2 + "\n\n"},
        {"shipping", 6000, ih + i1 + "\n\n" + ch + c2 + "\n\n" + c1 + "\n\n"},  // identity still first
        {"!!!", 6000, ih + i1 + "\n\n" + ch + c1 + "\n\n" + c2 + "\n\n"},
        {"shipping", c2.size() + 2, ch + c2 + "\n\n"},
        {"shipping", c2.size() + 1, ih + i1 + "\n\n"},  // the top pages are skipped, a smaller one still fits
    };
    for (const auto& c : cases) EXPECT_EQ(ranked_wiki_injection(store, c.query, c.budget), c.want) << c.query << " " << c.budget;

    CitationContext ctx{"alpha", "s#1", "s", tracker};
    ranked_wiki_injection(store, "shipping", 6000, &ctx);
    auto cites = tracker->drain("s#1");
    ASSERT_EQ(cites.size(), 3U);
    // Citations follow the order of the text, not the rank: the identity page leads although
    // "shipping" favours c2.
    EXPECT_EQ(cites[0].page_path, "i1.md");
    EXPECT_EQ(cites[1].page_path, "c2.md");
    EXPECT_EQ(cites[2].cited_at, cites[0].cited_at);
}

}  // namespace
}  // namespace vellomar::memory::wiki
