// The community skill index: loading, staleness, keyword search, and the refresh from a fake
// repository search on 127.0.0.1.
#include "agent/skill_registry.hpp"

#include "core/log.hpp"
#include "fakes/repo_search_fake.hpp"
#include "net/http_client.hpp"
#include "claude_fake.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vellomar::agent {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Warning lines logged while it lives.
class WarnLines {
public:
    // The tap holds a pointer to this object, so the object must stay where it is, and the mutex
    // member already rules out copying or moving it. The mutex and the list are declared before
    // id_ and so exist by the time the tap is registered.
    WarnLines()
        : id_(log::add_tap([this](log::Level level, std::string_view, std::string_view line) {
              if (level != log::Level::Warn) return;
              // The tap runs on whichever thread logs, so the list is touched under the lock here
              // and in all().
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line);
          })) {}
    // Runs before the members are destroyed, so the tap is taken out while the list it writes to
    // still exists.
    ~WarnLines() { log::remove_tap(id_); }
    // Returns a copy made under the lock, one warning per line, which lets a test search for text
    // without knowing how many warnings came.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int id_;
};

// The hits point at entries of the searched index, so that index has to outlive this call. The
// order of the hits is kept.
std::vector<std::string> names(const std::vector<const SkillIndexEntry*>& hits) {
    std::vector<std::string> out;
    for (const auto* h : hits) out.push_back(h->name);
    return out;
}

// Runs one refresh to its end on the calling thread. The result of the coroutine is discarded, so
// tests judge it by the registry's index, the warnings and the saved file.
void run_refresh(SkillRegistry& registry, const std::string& base) {
    boost::asio::io_context io;
    net::HttpClientOptions options;
    options.user_agent = std::string(SKILL_REGISTRY_USER_AGENT);
    // This limit is what makes the oversized answer in a later test fail.
    options.max_body_bytes = SKILL_SEARCH_MAX_BODY;
    const net::HttpClient client(options);
    boost::asio::co_spawn(io, registry.refresh(client, base), boost::asio::detached);
    // Returns once the coroutine has finished and no work is left. The registry, the client and
    // base all outlive this call, so references held by the coroutine stay valid.
    io.run();
}

TEST(SkillRegistry, LoadsValidFilesAndTreatsBrokenOnesAsEmpty) {
    // The text of the index file, then the number of skills and the source expected after loading.
    // A broken file expects 0 and an empty source even where the text names one, as with source x,
    // because the file is dropped as a whole.
    struct Case {
        std::string text;
        std::size_t skills;
        std::string source;
    };
    const std::vector<Case> cases = {
        {R"({"updated_at":"2026-12-01T00:00:00Z","skills":[{"name":"only-name"}]})", 1, ""},
        {R"({"updated_at":"2026-12-01T00:00:00Z","source":"github-search","skills":[],"extra":1})", 0, "github-search"},
        {R"({"source":"x","skills":[]})", 0, ""},                                          // no updated_at
        {R"({"updated_at":"2026-12-01T00:00:00Z"})", 0, ""},                              // no skills
        {R"({"updated_at":"2026-12-01T00:00:00Z","skills":[{"description":"d"}]})", 0, ""},  // entry without name
        {R"({"updated_at":"2026-12-01T00:00:00Z","skills":[{"name":"a","tags":"x"}]})", 0, ""},
        {"not json", 0, ""},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        home.write("skill_index.json", c.text);
        WarnLines warnings;
        auto r = SkillRegistry::load(home.path());
        EXPECT_EQ(r.index().skills.size(), c.skills) << c.text;
        EXPECT_EQ(r.index().source, c.source) << c.text;
        // Derived from the expectations, as the broken rows expect neither a skill nor a source. A
        // new valid row therefore needs at least one of the two, or it would be taken for broken.
        const bool valid = c.skills > 0 || !c.source.empty();
        EXPECT_EQ(warnings.all().find("Failed to parse skill index: ") != std::string::npos, !valid) << c.text;
        // A name is enough for an entry, and the other fields then load as empty.
        if (c.skills == 1) {
            const auto& e = r.index().skills[0];
            EXPECT_TRUE(e.description.empty() && e.tags.empty() && e.author.empty() && e.url.empty() && e.compatible.empty());
        }
    }
    // With no file at all the registry still loads, is due for a refresh and already knows the
    // path it will save to.
    test::TempHome empty;
    auto r = SkillRegistry::load(empty.path());
    EXPECT_TRUE(r.index().skills.empty());
    EXPECT_TRUE(r.needs_refresh());
    EXPECT_EQ(r.path(), empty.path() / "skill_index.json");
}

TEST(SkillRegistry, IsStaleOnlyAfterMoreThanADay) {
    test::TempHome home;
    // A fixed time is passed to needs_refresh, so the one-second boundary does not depend on the
    // clock of the machine.
    const auto now = *core::parse_rfc3339("2026-12-18T12:00:00Z");
    // Goes through a file and load() each time, so the timestamp is read the way a real index is.
    auto registry_at = [&](const std::string& updated) {
        home.write("skill_index.json", json{{"updated_at", updated}, {"skills", {{{"name", "a"}}}}}.dump());
        return SkillRegistry::load(home.path());
    };
    EXPECT_FALSE(registry_at("2026-12-17T12:00:00Z").needs_refresh(now));  // exactly 86,400 s
    EXPECT_TRUE(registry_at("2026-12-17T11:59:59Z").needs_refresh(now));   // one second more
    EXPECT_FALSE(registry_at("2026-12-19T00:00:00Z").needs_refresh(now));  // in the future
    EXPECT_TRUE(registry_at("yesterday").needs_refresh(now));              // unreadable: 48 h old
}

TEST(SkillRegistry, SearchScoresNameDescriptionAndTags) {
    // For the query "Review code" the entry code-review totals 27. lint-helper gets 5 for "code"
    // in its description, which ties it with the two review tools, and it comes before them
    // because it stands earlier in the index. An entry that scores nothing is left out of the
    // result.
    SkillIndex index;
    index.skills = {
        {.name = "lint-helper", .description = "Keeps code tidy", .tags = {"style"}},
        {.name = "code-review", .description = "", .tags = {"review"}},
        {.name = "first-tie", .description = "a review tool"},
        {.name = "second-tie", .description = "another review tool"},
        {.name = "unrelated"},
    };
    // "review": 10 (name) + 7 (tag); "code": 10 (name). The two description hits score 5 each and
    // keep their index order.
    EXPECT_THAT(names(index.search("Review code", 10)), ElementsAre("code-review", "lint-helper", "first-tie", "second-tie"));
    // A tag alone is enough for a hit, and case does not matter.
    EXPECT_THAT(names(index.search("STYLE", 10)), ElementsAre("lint-helper"));
    // A query of blanks holds no words and finds nothing, rather than listing the whole index.
    EXPECT_TRUE(index.search("   ", 10).empty());
    EXPECT_TRUE(index.search("nothing-matches", 10).empty());
    EXPECT_TRUE(index.search("review", 0).empty());
    // For "review" alone code-review has 17 points against 5 and 5, so it is the one that a limit
    // of 1 leaves.
    EXPECT_THAT(names(index.search("review", 1)), ElementsAre("code-review"));
}

TEST(SkillRegistry, SavesIndentedJsonInFieldOrderAndReadsItBack) {
    test::TempHome home;
    home.write("skill_index.json", R"({"updated_at":"2026-12-01T00:00:00Z","skills":[{"name":"a","tags":["t"]}]})");
    auto r = SkillRegistry::load(home.path());
    // The loaded file lacks a source and most entry fields, so saving has to write them out as
    // empty values.
    ASSERT_TRUE(r.save());
    // The comparison is exact: two-space indents, this order of fields, empty arrays on one line
    // and no newline at the end. Reordering the written fields breaks it.
    EXPECT_EQ(home.read("skill_index.json"),
              "{\n  \"updated_at\": \"2026-12-01T00:00:00Z\",\n  \"source\": \"\",\n  \"skills\": [\n    {\n      \"name\": \"a\",\n"
              "      \"description\": \"\",\n      \"tags\": [\n        \"t\"\n      ],\n      \"author\": \"\",\n      \"url\": \"\",\n"
              "      \"compatible\": []\n    }\n  ]\n}");
}

TEST(SkillRegistry, RefreshCollectsEveryQueryFirstNameWinsAndSaves) {
    test::TempHome home;
    test::RepoSearchFake fake;
    auto plain_url = test::RepoSearchFake::repo("plain-link", "eve");
    // A link of this kind is not kept. The entry itself stays in the index with an empty url, as
    // the checks below expect.
    plain_url["html_url"] = "javascript:alert(1)";
    fake.answer("claude-code skill SKILL.md",
                {test::RepoSearchFake::repo("code-review", "alice", "Reviews code", {"review", "ai"}, "Python"), {{"description", "no name"}}});
    // The name code-review was already taken by the first query, so bob's repository is dropped
    // and alice's entry stays as it was.
    fake.answer("tarnwick skill", {test::RepoSearchFake::repo("code-review", "bob", "Another"), plain_url});
    // A failed query costs its own results and a warning, and the query after it still runs.
    fake.fail("claude agent skill", {500, "{}"});
    // One element in braces would be the element itself to some compilers, not an array of it.
    fake.answer("MCP tool skill claude", nlohmann::json::array({test::RepoSearchFake::repo("mcp-kit", "carol")}));

    WarnLines warnings;
    auto r = SkillRegistry::load(home.path());
    run_refresh(r, fake.base_url());

    // The answers hold five repositories. One has no name and one repeats a name, which leaves
    // three.
    ASSERT_EQ(r.index().skills.size(), 3u);
    const auto& first = r.index().skills[0];
    EXPECT_EQ(first.author, "alice");
    // The repository's language joins its topics as a further tag, in lower case.
    EXPECT_THAT(first.tags, ElementsAre("review", "ai", "python"));
    EXPECT_EQ(first.url, "https://example.test/alice/code-review");
    EXPECT_THAT(first.compatible, ElementsAre("claude-code"));
    EXPECT_EQ(r.index().skills[1].name, "plain-link");
    EXPECT_EQ(r.index().skills[1].url, "");
    EXPECT_EQ(r.index().source, "github-search");
    EXPECT_THAT(warnings.all(), HasSubstr("GitHub search failed: GitHub API returned 500 Internal Server Error"));

    const auto seen = fake.server().requests();
    // The failed query is counted too and is not sent a second time.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(test::RepoSearchFake::query_param(seen[0].target, "per_page"), "30");
    EXPECT_EQ(test::RepoSearchFake::query_param(seen[0].target, "sort"), "stars");
    EXPECT_EQ(test::RepoSearchFake::query_param(seen[0].target, "order"), "desc");
    // The header comes from the client that run_refresh builds, not from the registry.
    EXPECT_EQ(seen[0].header("user-agent"), "Vellomar-SkillRegistry/0.6");
    std::vector<std::string> phrases;
    for (const auto& req : seen) phrases.push_back(test::RepoSearchFake::query_param(req.target, "q"));
    // The order of the queries matters, because it decides which repository wins a shared name.
    EXPECT_THAT(phrases, ElementsAre("claude-code skill SKILL.md", "tarnwick skill", "claude agent skill", "MCP tool skill claude"));

    auto reloaded = SkillRegistry::load(home.path());
    EXPECT_EQ(reloaded.index().skills.size(), 3u);
    EXPECT_EQ(reloaded.index().source, "github-search");
    // Uses the present time, so it also shows that the refresh stamped the index with a new
    // updated_at before saving.
    EXPECT_FALSE(reloaded.needs_refresh());
}

TEST(SkillRegistry, EmptyOrFailedRefreshKeepsTheOldIndex) {
    test::TempHome home;
    test::RepoSearchFake fake;
    // An answer past the size limit is refused rather than read.
    fake.fail("claude-code skill SKILL.md", {200, std::string(SKILL_SEARCH_MAX_BODY + 10, ' ')});
    {
        // The inner scope ends this capture, so the warnings of the second half are collected
        // apart from these.
        WarnLines warnings;
        auto r = SkillRegistry::load(home.path());
        run_refresh(r, fake.base_url());
        EXPECT_TRUE(r.index().skills.empty());
        EXPECT_THAT(warnings.all(), HasSubstr("GitHub search failed: Request: "));
        EXPECT_THAT(warnings.all(), HasSubstr("GitHub search returned no results and no cache available"));
        // A refresh without results must not write an empty index, which would later load as a
        // valid one.
        EXPECT_FALSE(std::filesystem::exists(home / "skill_index.json"));
    }
    const std::string old = R"({"updated_at":"2026-01-01T00:00:00Z","skills":[{"name":"a"},{"name":"b"}]})";
    home.write("skill_index.json", old);
    WarnLines warnings;
    auto r = SkillRegistry::load(home.path());
    run_refresh(r, fake.base_url());
    EXPECT_EQ(r.index().skills.size(), 2u);
    EXPECT_THAT(warnings.all(), HasSubstr("GitHub search returned no results, keeping stale cache (2 skills)"));
    // The file stays the same byte for byte, so its old updated_at remains and the failed attempt
    // does not make the index look fresh.
    EXPECT_EQ(home.read("skill_index.json"), old);
}

TEST(SkillRegistry, SearchBaseAcceptsHttpsOrLoopbackOnly) {
    const std::string variable(SKILL_SEARCH_BASE_VARIABLE);
    test::ScopedEnv env;
    env.unset(variable);
    EXPECT_EQ(skill_search_base(), "https://api.github.com");
    // Plain http is accepted for the loopback host alone, and the host has to match as a whole:
    // 127.0.0.1.evil.example begins like the loopback address but is another host. The ftp row
    // shows that a loopback host does not make up for a wrong scheme.
    for (const auto& [value, ok] : std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:9000/", true},
                                                                              {"http://localhost:1", true},
                                                                              {"https://search.example", true},
                                                                              {"http://search.example", false},
                                                                              {"http://127.0.0.1.evil.example", false},
                                                                              {"ftp://127.0.0.1", false}}) {
        env.set(variable, value);
        EXPECT_EQ(skill_search_base().has_value(), ok) << value;
    }
}

}  // namespace
}  // namespace vellomar::agent
