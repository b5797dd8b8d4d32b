// The shared wiki: its namespace policy (which fails closed on a broken scope file), the checks
// a page passes, and the shared wiki, sharing and trust tools as the model reads them, through
// the MCP dispatcher and, for the trust tools beside a running gateway, through mcp-server.
#include "mcp/fixture.hpp"
#include "mcp/tools/shared_wiki.hpp"
#include "mcp/tools/wiki_scope.hpp"

#include "core/log.hpp"
#include "memory/wiki/trust_store.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

namespace fs = std::filesystem;
using tools::WikiScopePolicy;
using tools::WriterCapability;

std::string page(std::string_view body = "body", std::string_view extra = "") {
    return fmt::format("---\ntitle: T\ncreated: 2026-01-01\nupdated: 2026-01-02\ntags: [a]\nlayer: deep\ntrust: 0.5\n{}---\n{}", extra, body);
}

class ScopePolicy : public ::testing::Test {
protected:
    vellomar::test::TempHome home;
    WikiScopePolicy load(const std::string& text) {
        home.write("shared/wiki/.scope.toml", text);
        return WikiScopePolicy::load_for(home.path());
    }
    static std::string decide(const WikiScopePolicy& p, std::string_view path, const WriterCapability& w) {
        auto r = p.check_write(path, w);
        return r ? "allowed" : r.error().to_string();
    }
};

TEST_F(ScopePolicy, LoadingAndDecisions) {
    const auto agent = WriterCapability::agent("bob");
    const auto sync = WriterCapability::internal("erp-sync");
    const auto op = WriterCapability::operator_cli();

    const auto none = WikiScopePolicy::load_for(home.path());
    EXPECT_FALSE(none.path());
    EXPECT_FALSE(none.failed_closed());
    EXPECT_EQ(decide(none, "concepts/x.md", agent), "allowed");
    for (std::string empty : {"", "# only a comment\n", "other = 1\n"}) {
        const auto p = load(empty);
        EXPECT_TRUE(p.path()) << empty;
        EXPECT_TRUE(p.snapshot().empty());
        EXPECT_EQ(decide(p, "concepts/x.md", agent), "allowed");
    }

    const auto p = load("[namespaces.concepts]\nmode = \"read_only\"\nsynced_from = \"erp-sync\"\n"
                        "[namespaces.ops]\nmode = \"operator_only\"\nsynced_from = \"ignored\"\n"
                        "[namespaces]\nfree = [\"agent_writable\"]\n\"\" = [\"read_only\", \"root-sync\"]\n");
    ASSERT_TRUE(p.path());
    struct Case {
        std::string_view path;
        const WriterCapability& who;
        std::string want;
    };
    const Case cases[] = {
        {"concepts/x.md", agent, "namespace 'concepts' is read_only — writes restricted to internal capability 'erp-sync'; caller is agent:bob"},
        {"concepts/a/b/x.md", WriterCapability::internal("other"),
         "namespace 'concepts' is read_only — writes restricted to internal capability 'erp-sync'; caller is internal:other"},
        {"concepts/x.md", sync, "allowed"},
        {"concepts/x.md", op, "allowed"},
        {"Concepts/x.md", agent, "allowed"},
        {"entities/concepts/x.md", agent, "allowed"},
        {"ops/x.md", agent, "namespace 'ops' is operator_only — this namespace is only writable from the operator CLI"},
        {"ops/x.md", sync, "namespace 'ops' is operator_only — this namespace is only writable from the operator CLI"},
        {"ops/x.md", op, "allowed"},
        {"free/x.md", agent, "allowed"},
        {"root.md", agent, "namespace '' is read_only — writes restricted to internal capability 'root-sync'; caller is agent:bob"},
        {"/lead.md", WriterCapability::internal("root-sync"), "allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(p, c.path, c.who), c.want) << c.path;
    const auto rows = p.snapshot();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].ns, "");
    EXPECT_EQ(rows[1].ns, "concepts");
    EXPECT_EQ(rows[1].synced_from, "erp-sync");
    EXPECT_EQ(rows[3].ns, "ops");
    EXPECT_EQ(rows[3].mode, "operator_only");
    EXPECT_FALSE(rows[3].synced_from);
}

TEST_F(ScopePolicy, ABrokenFileMakesEveryNamespaceOperatorOnly) {
    const std::string valid = "[namespaces.concepts]\nmode = \"read_only\"\nsynced_from = \"s\"\n";
    vellomar::log::Capture cap;
    for (std::string bad : {valid + "[namespaces.x]\nmode = \"Read_Only\"\n", valid + "[namespaces.x]\nmode = \" read_only\"\n",
                            valid + "[namespaces.x]\nmode = \"read_only\"\nsynced_from = \"\"\n", valid + "[namespaces.x]\nsynced_from = \"s\"\n",
                            valid + "[namespaces.x]\nmode = 3\n", valid + "[namespaces]\ny = []\n", std::string("[namespaces.x\n"), std::string("\xff = 1\n")}) {
        const auto p = load(bad);
        EXPECT_TRUE(p.failed_closed()) << bad;
        EXPECT_FALSE(p.path());
        EXPECT_TRUE(p.snapshot().empty());
        EXPECT_EQ(decide(p, "anything/x.md", WriterCapability::agent("bob")),
                  "namespace 'anything' is operator_only — scope policy file is unreadable or malformed");
        EXPECT_EQ(decide(p, "anything/x.md", WriterCapability::operator_cli()), "allowed");
    }
    EXPECT_TRUE(cap.contains("has unknown mode 'Read_Only'"));
    EXPECT_TRUE(cap.contains("has mode = \"read_only\" but no `synced_from`"));
    // A directory where the file should be cannot be read: closed as well.
    fs::remove(home / "shared/wiki/.scope.toml");
    fs::create_directories(home / "shared/wiki/.scope.toml");
    EXPECT_TRUE(WikiScopePolicy::load_for(home.path()).failed_closed());
    EXPECT_TRUE(cap.contains("Failed to read wiki scope policy at"));
}

TEST(SharedWikiChecks, Frontmatter) {
    struct Case {
        std::string text;
        std::string want;  // empty: passes
    };
    const std::string all = "title, created, updated, tags, layer, trust";
    const Case cases[] = {
        {"\n\n\n" + page(), ""},
        {"no front matter", "Missing YAML frontmatter. Every page must start with `---` and declare: " + all + "."},
        {"---\ntitle: x\n...\nbody", "Frontmatter is not closed with a trailing `---`."},
        {"---\nmeta:\n  title: x\ncreated: a\nupdated: b\ntags: c\nlayer: d\ntrust: 0.2\n---\n", ""},
        {"---\ntitles: x\nupdated: b\ntags: c\nlayer: d\n---\n",
         "Frontmatter missing required field(s): title, created, trust. See _schema.md; the Vantrel wiki schema requires all of: " + all + "."},
        {"---\ntitle: x\ncreated: a\nupdated: b\ntags: c\nlayer: d\ntrust:\n---\n", ""},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: 0.25"), ""},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: -0.0"), ""},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: 1.0001"), "Frontmatter `trust` must be in [0.0, 1.0], got 1.0001"},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: 2.0"), "Frontmatter `trust` must be in [0.0, 1.0], got 2"},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: 1e20"),
         "Frontmatter `trust` must be in [0.0, 1.0], got 100000000000000000000"},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: NaN"), "Frontmatter `trust` must be in [0.0, 1.0], got NaN"},
        {page("", "").replace(page().find("trust: 0.5"), 10, "trust: high"), "Frontmatter `trust` must be a number, got `high`"},
    };
    for (const auto& c : cases) EXPECT_EQ(tools::validate_wiki_frontmatter(c.text).value_or(""), c.want) << c.text;
}

TEST(SharedWikiChecks, CredentialsFallbackAndClaimedAuthors) {
    EXPECT_EQ(tools::contains_sensitive_pattern("code: password=1"), "password assignment");
    EXPECT_FALSE(tools::contains_sensitive_pattern("Password=1"));
    EXPECT_EQ(tools::contains_sensitive_pattern("-----BEGIN RSA PRIVATE KEY-----"), "private key");
    EXPECT_EQ(tools::contains_sensitive_pattern("token xoxb-1 and api_key=2"), "API key assignment");
    EXPECT_EQ(tools::detect_fallback_content("It was Unable To Fetch the page"), "unable to fetch");
    EXPECT_EQ(tools::detect_fallback_content("查無結果 because web_search failed"), "web_search failed");
    EXPECT_FALSE(tools::detect_fallback_content("tags: fallback-mode"));

    const std::string text = "---\nclaimed_authors: [\"alice\", 'bob-2', Carol]\n---\n## dave 的觀點\n## x 觀點\r\n"
                             "**Author**: erin | more\n**author**: q\n**回覆人**：frank<br>\n**Author**: alice\n";
    EXPECT_EQ(tools::detect_claimed_authors_in_wiki(text), (std::vector<std::string>{"alice", "bob-2", "dave", "erin", "frank"}));
    EXPECT_TRUE(tools::detect_claimed_authors_in_wiki("plain").empty());

    vellomar::test::TempHome home;
    home.write("shared/wiki/_index.md", "# mine\n- [A](a.md)\n");
    EXPECT_FALSE(tools::ensure_shared_wiki_dir(home / "shared/wiki"));
    EXPECT_EQ(home.read("shared/wiki/_index.md"), "# mine\n- [A](a.md)\n");
    EXPECT_EQ(home.read("shared/wiki/_log.md"), "# Shared Wiki Log\n\n<!-- Append-only operation log with author attribution. -->\n");
    EXPECT_EQ(home.read("shared/wiki/_schema.md").size(), 309u);
    EXPECT_TRUE(fs::is_directory(home / "shared/wiki/synthesis"));
}

class SharedWikiTools : public ::testing::Test {
protected:
    McpFixture f;  // the server speaks for agent "main"
    Principal me = principal("writer", {Scope::Admin});

    std::string ok(std::string_view tool, json args = json::object()) { return f.text_of(f.call(me, tool, std::move(args))); }
    std::string err(std::string_view tool, json args = json::object()) {
        auto r = f.call(me, tool, std::move(args))["result"];
        EXPECT_TRUE(r.value("isError", false)) << r.dump();
        return r["content"][0]["text"].get<std::string>();
    }
    std::string write(std::string path, std::string content) { return ok("shared_wiki_write", {{"page_path", path}, {"content", content}}); }
    std::vector<json> audit() const {
        std::vector<json> out;
        std::istringstream in(f.home.read("tool_calls.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(SharedWikiTools, WriteGuardsRunInOrderAndTheAuditNamesClaimedAuthors) {
    EXPECT_EQ(ok("shared_wiki_ls"), "No shared wiki found. Use shared_wiki_write to create the first page.");
    f.home.write("shared/wiki/.scope.toml", "[namespaces.synced]\nmode = \"read_only\"\nsynced_from = \"erp\"\n");
    const std::string oversize(524289, 'x');
    struct Case {
        std::string path, content, want;
    };
    const Case cases[] = {
        {"a.md", "x", "Missing required parameter: page_path"},
        {"../a.md", page(), "Path traversal (..) is not allowed"},
        {"synced/a.md", oversize,
         "Shared wiki write denied: namespace 'synced' is read_only — writes restricted to internal capability 'erp'; caller is agent:main"},
        {"big.md", oversize, "Content too large: 524289 bytes (max 524288)"},
        {"k.md", page("key sk-ant-123"), "Content contains sensitive data (Anthropic API key). Remove it before writing to shared wiki."},
        {"s.md", "---\ntitle: x\n---\nbody",
         "Shared wiki schema check failed: Frontmatter missing required field(s): created, updated, tags, layer, trust. See _schema.md; the "
         "Vantrel wiki schema requires all of: title, created, updated, tags, layer, trust."},
        {"f.md", page("No results found, so based on my training data"),
         "Fallback content detected (marker: 'no results found'). Refusing to write to shared wiki. If this record is intentional, add the "
         "`fallback-mode` tag to frontmatter and set `trust: 0.2` or lower. Otherwise, re-run the source fetch before writing."},
    };
    for (const auto& c : cases) {
        json args = {{"page_path", c.path}, {"content", c.content}};
        if (c.want.starts_with("Missing")) args.erase("page_path");
        EXPECT_EQ(err("shared_wiki_write", args), c.want) << c.path;
    }
    EXPECT_FALSE(fs::exists(f.home / "shared/wiki/_index.md")) << "refused writes leave no scaffold";
    EXPECT_FALSE(fs::exists(f.home / "tool_calls.jsonl")) << "nor an audit record";

    const auto exact = page(std::string(524288 - page("").size(), 'y'));
    ASSERT_EQ(exact.size(), 524288u);
    EXPECT_EQ(write("concepts/exact.md", exact), "Written shared wiki page: concepts/exact.md (by: main)");
    std::string opted = page("No results found today.", "");
    opted.replace(opted.find("tags: [a]"), 9, "tags: [Fallback-Mode]");
    opted.replace(opted.find("trust: 0.5"), 10, "trust: 0.9");
    EXPECT_EQ(write("f.md", opted), "Written shared wiki page: f.md (by: main)");
    EXPECT_EQ(write("entities/e.md", page("**Author**: someone-else")), "Written shared wiki page: entities/e.md (by: main)");

    const auto records = audit();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["params_summary"], "path=concepts/exact.md size=524288");
    EXPECT_EQ(records[0]["matches_caller"], true);
    EXPECT_EQ(records[2]["tool_name"], "shared_wiki_write");
    EXPECT_EQ(records[2]["claimed_authors_in_content"], json::array({"someone-else"}));
    EXPECT_EQ(records[2]["matches_caller"], false);
    EXPECT_EQ(records[2]["actual_caller"], "main");
    EXPECT_NE(f.home.read("shared/wiki/_log.md").find("entities/e.md"), std::string::npos);
}

TEST_F(SharedWikiTools, ReadListSearchStatsAndLint) {
    write("concepts/return-policy.md", page("Returns within 30 days.", "author: alice\n"));
    f.home.write("shared/wiki/loose.md", "no front matter at all, web_search failed");
    EXPECT_EQ(ok("shared_wiki_read", {{"page_path", "concepts/return-policy.md"}}), page("Returns within 30 days.", "author: alice\n"));
    for (std::string bad : {"a..b.md", "\\x.md", "/etc/passwd"}) EXPECT_EQ(err("shared_wiki_read", {{"page_path", bad}}), "Path traversal is not allowed");
    EXPECT_EQ(err("shared_wiki_read", {{"page_path", "nope.md"}}), "Page not found: nope.md");
    f.home.write("outside/secret.md", "secret");
    fs::create_symlink(f.home / "outside/secret.md", f.home / "shared/wiki/link.md");
    EXPECT_EQ(err("shared_wiki_read", {{"page_path", "link.md"}}), "Path escapes shared wiki directory");
    fs::remove(f.home / "shared/wiki/link.md");

    const auto listing = ok("shared_wiki_ls");
    EXPECT_TRUE(listing.starts_with("Shared wiki (2 pages):\n\n  ")) << listing;
    EXPECT_NE(listing.find("  concepts/return-policy.md — T (by: alice, updated: 2026-01-02)"), std::string::npos);
    EXPECT_NE(listing.find("  loose.md — loose.md (by: unknown, updated: ?)"), std::string::npos);

    EXPECT_TRUE(ok("shared_wiki_search", {{"query", "Returns"}, {"limit", "5"}}).starts_with("Found 1 shared wiki results for 'Returns':\n\n📄 "));
    EXPECT_EQ(ok("shared_wiki_search", {{"query", "Returns"}, {"min_trust", "0.8"}}), "No shared wiki pages match 'Returns'.");
    EXPECT_EQ(err("shared_wiki_search", {{"query", ""}}), "Missing required parameter: query");

    EXPECT_EQ(ok("shared_wiki_stats"), "Shared Wiki Stats\n\nTotal pages: 2\nLast updated: 2026-01-02\n\nContributors:\n  alice — 1 pages\n"
                                       "  unknown — 1 pages\n\nBy directory:\n  concepts — 1 pages\n  root — 1 pages\n");
    const auto lint = ok("shared_wiki_lint");
    EXPECT_TRUE(lint.starts_with("Shared Wiki Lint Report\n\nTotal pages: 2\nIndex entries: 1\n\nSchema violations (1):\n  - loose.md: Missing YAML"))
        << lint;
    EXPECT_NE(lint.find("Fallback-content pages (1) — likely authored without live evidence:\n  - loose.md (marker: 'web_search failed')\n"),
              std::string::npos);
    EXPECT_EQ(lint.find("All clear"), std::string::npos);
}

TEST_F(SharedWikiTools, DeleteNeedsTheAuthorOrAMainAgentByItsParsedDefinition) {
    write("concepts/mine.md", page("x", "author: main\n"));
    write("concepts/theirs.md", page("x", "author: alice\n"));
    write("concepts/nobody.md", page("x"));
    EXPECT_EQ(ok("shared_wiki_delete", {{"page_path", "concepts/mine.md"}}), "Deleted shared wiki page: concepts/mine.md (by: main)");
    EXPECT_FALSE(fs::exists(f.home / "shared/wiki/concepts/mine.md"));
    const std::string refused = "Permission denied: page was authored by '{}'. Only the author or a main agent can delete shared wiki pages.";
    EXPECT_EQ(err("shared_wiki_delete", {{"page_path", "concepts/nobody.md"}}), fmt::format(fmt::runtime(refused), ""));
    // Text that merely contains the words, outside [agent].role, does not make a main agent.
    for (std::string toml : {"# role = \"main\"\n[agent]\nrole = \"specialist\"\n", "[agent]\nnote = '''\nrole = \"main\"\n'''\n",
                             "[other]\nrole = \"main\"\n", "role = \"main\" [broken"}) {
        f.home.write("agents/main/agent.toml", toml);
        EXPECT_EQ(err("shared_wiki_delete", {{"page_path", "concepts/theirs.md"}}), fmt::format(fmt::runtime(refused), "alice")) << toml;
    }
    f.home.write("agents/main/agent.toml", "[agent]\nname = \"main\"\nrole = \"main\"\n");
    EXPECT_EQ(ok("shared_wiki_delete", {{"page_path", "concepts/theirs.md"}}), "Deleted shared wiki page: concepts/theirs.md (by: main)");
    EXPECT_EQ(err("shared_wiki_delete", {{"page_path", "concepts/theirs.md"}}), "Page not found: concepts/theirs.md");
    f.home.write("shared/wiki/.scope.toml", "[namespaces.concepts]\nmode = \"operator_only\"\n");
    EXPECT_EQ(err("shared_wiki_delete", {{"page_path", "concepts/nobody.md"}}),
              "Shared wiki delete denied: namespace 'concepts' is operator_only — this namespace is only writable from the operator CLI");
}

TEST_F(SharedWikiTools, NamespaceStatus) {
    EXPECT_EQ(ok("wiki_namespace_status"),
              fmt::format("Shared wiki namespace policy: none configured (every namespace is agent_writable).\n\n{{\n  \"default_mode\": "
                          "\"agent_writable\",\n  \"namespaces\": [],\n  \"policy_file\": \"{}\",\n  \"policy_loaded\": false\n}}",
                          (f.home / "shared/wiki/.scope.toml").string()));
    f.home.write("shared/wiki/.scope.toml", "[namespaces.b]\nmode = \"operator_only\"\n[namespaces.a]\nmode = \"read_only\"\nsynced_from = \"s\"\n");
    const auto configured = ok("wiki_namespace_status");
    EXPECT_TRUE(configured.starts_with("Shared wiki namespace policy:\n\n{")) << configured;
    EXPECT_NE(configured.find("\"namespaces\": [\n    {\n      \"mode\": \"read_only\",\n      \"namespace\": \"a\",\n      \"synced_from\": \"s\"\n"
                              "    },\n    {\n      \"mode\": \"operator_only\",\n      \"namespace\": \"b\",\n      \"synced_from\": null\n    }\n  ]"),
              std::string::npos)
        << configured;
    EXPECT_NE(configured.find("\"policy_loaded\": true"), std::string::npos);
    f.home.write("shared/wiki/.scope.toml", "[namespaces.a]\nmode = \"nope\"\n");
    const auto broken = ok("wiki_namespace_status");
    EXPECT_TRUE(broken.starts_with("Shared wiki namespace policy: scope policy file is unreadable or malformed")) << broken;
    EXPECT_NE(broken.find("\"default_mode\": \"operator_only\",\n  \"namespaces\": [],"), std::string::npos) << broken;
    EXPECT_NE(broken.find("\"policy_loaded\": false"), std::string::npos);
}

TEST_F(SharedWikiTools, ShareMakesAnAttributedCopy) {
    const auto own = [&](const std::string& rel, const std::string& text) { f.home.write("agents/main/wiki/" + rel, text); };
    own("concepts/x.md", "---\ntitle: Say \"hi\" \\o/\ninjected: no\n---\n\n" + std::string(500, 'b'));
    own("deep/dir/x.md", "---\ntitle: Second\n---\n" + std::string(499, 'c') + "éz");
    EXPECT_EQ(ok("wiki_share", {{"page_path", "concepts/x.md"}, {"summary", ""}}),
              "Shared 'concepts/x.md' to shared wiki as 'sources/main--x.md' (by: main)");
    const auto copy = f.home.read("shared/wiki/sources/main--x.md");
    EXPECT_TRUE(copy.starts_with("---\ntitle: \"Say \\\"hi\\\" \\\\o/\"\nauthor: \"main\"\nsource_agent: \"main\"\nsource_page: \"concepts/x.md\"\nshared_at: \""))
        << copy;
    EXPECT_NE(copy.find("\ntags: [shared, from-main]\n---\n\n" + std::string(500, 'b') + "\n\n---\n*Shared from main's wiki (`concepts/x.md`)*\n"),
              std::string::npos)
        << copy;

    // Same stem from another directory: the same copy, overwritten; 501 characters are cut to 500.
    ok("wiki_share", {{"page_path", "deep/dir/x.md"}});
    EXPECT_NE(f.home.read("shared/wiki/sources/main--x.md").find("\n\n" + std::string(499, 'c') + "é...\n"), std::string::npos);

    EXPECT_EQ(err("wiki_share", {{"page_path", "concepts/x.md"}, {"summary", "password=1"}}),
              "Summary contains sensitive data (password assignment). Redact before sharing.");
    EXPECT_EQ(err("wiki_share", {{"page_path", "../../config.toml"}}), "Path traversal is not allowed");
    EXPECT_EQ(err("wiki_share", {{"page_path", "none.md"}}), "Page not found in your wiki: none.md");
    EXPECT_EQ(err("wiki_share", json::object()), "Missing required parameter: page_path");
    f.home.write("shared/wiki/.scope.toml", "[namespaces.sources]\nmode = \"operator_only\"\n");
    EXPECT_EQ(err("wiki_share", {{"page_path", "concepts/x.md"}}),
              "Shared wiki write denied: namespace 'sources' is operator_only — this namespace is only writable from the operator CLI");
}

TEST_F(SharedWikiTools, TrustToolsAnswerWhileAGatewayHoldsTheStore) {
    // Before any gateway ran there is nothing to report, and looking creates no store.
    EXPECT_EQ(ok("wiki_trust_audit"), "No pages below trust ≤ 0.30 for agent 'main'.");
    EXPECT_FALSE(fs::exists(f.home / "wiki_trust.db"));
    EXPECT_FALSE(fs::exists(f.home / "wiki_trust.db.lock"));

    // This process stands in for the gateway: it holds wiki_trust.db's lock for the whole test.
    auto store = memory::wiki::WikiTrustStore::open_with_config(f.home / "wiki_trust.db", {});
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE((*store)->manual_set("concepts/low.md", "main", 0.45F, false, std::nullopt, "check"));
    ASSERT_TRUE((*store)->manual_set("concepts/low.md", "main", 0.2F, false, true, "check"));
    ASSERT_TRUE((*store)->manual_set("concepts/low.md", "main", 0.3F, false, true, "check"));
    ASSERT_TRUE((*store)->manual_set("concepts/ok.md", "main", 0.9F, false, std::nullopt, "fine"));

    auto call = [](int id, std::string tool, json args) {
        return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}).dump() + "\n";
    };
    const auto r = run_vellomar({"mcp-server"}, call(1, "wiki_trust_audit", {{"max_trust", 0.35}}) +
                                                    call(2, "wiki_trust_history", {{"page_path", "concepts/low.md"}}) +
                                                    call(3, "wiki_trust_audit", {{"max_trust", "0.95"}, {"agent_id", "nobody"}}) +
                                                    call(4, "wiki_trust_history", {{"page_path", "/x.md"}}),
                                {{"VELLOMAR_AGENT_ID", "main"}});
    std::vector<std::string> texts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) texts.push_back(json::parse(line)["result"]["content"][0]["text"]);
    ASSERT_EQ(texts.size(), 4u) << r.out << r.err;
    EXPECT_TRUE(texts[0].starts_with("## Wiki trust audit — agent 'main' (trust ≤ 0.35)\n\n| Page | Trust | Cite | Err | OK | DNI | Last signal |\n"
                                     "|---|---|---|---|---|---|---|\n| `concepts/low.md` | 0.300 | 0 | 0 | 0 | yes | "))
        << texts[0];
    EXPECT_EQ(texts[0].find("ok.md"), std::string::npos);
    EXPECT_TRUE(texts[1].starts_with("## Trust history — `concepts/low.md` (agent 'main')\n\n| Time | Old → New | Δ | Trigger | Signal | Composite Err |\n"
                                     "|---|---|---|---|---|---|\n| "))
        << texts[1];
    EXPECT_NE(texts[1].find(" | 0.200 → 0.300 | +0.100 | "), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find(" | 0.500 → 0.450 | -0.050 | manual:check | manual_override |  |"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2], "No pages below trust ≤ 0.30 for agent 'nobody'.");
    EXPECT_EQ(texts[3], "Invalid page_path format");
    // The reader changed nothing and the gateway's store still writes.
    EXPECT_TRUE((*store)->manual_set("concepts/low.md", "main", 0.31F, false, true, "after"));
}

}  // namespace
}  // namespace vellomar::mcp::test
