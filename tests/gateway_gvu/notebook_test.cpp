// The mistake notebook on a temporary evolution.db: the per-agent cap, the purge, the order the
// generator reads mistakes in, rows it cannot read, and a file it cannot open.
#include "gateway/gvu/mistake_notebook.hpp"

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vellomar::gateway::gvu {
namespace {

using namespace std::chrono_literals;

// These tests write mistakes through the notebook and read them back, either with query_by_agent
// or through a second SQLite connection to the same evolution.db. That second connection also
// damages stored rows, so that the reader meets values the notebook would not write itself.
// Failures that the API does not return are observed as log lines, captured by a tap around the
// call. Timestamps are set by hand after an entry is built, because the cap, the purge and the
// query order depend on age. The last test needs no database and checks just the text helpers.
MistakeEntry mistake(std::string agent, MistakeCategory category, core::Timestamp at, std::string what = "wrong") {
    auto e = build_mistake_entry(agent, "sess-1234567890", category, "asked", "answered", what, std::nullopt);
    e.timestamp = at;
    return e;
}

// The tap receives views, so the lines are copied into owned strings. It also holds a reference to
// the local vector, which is why it has to be removed before the function returns.
std::vector<std::string> logged_while(const std::function<void()>& f) {
    std::vector<std::string> lines;
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
    f();
    log::remove_tap(tap);
    return lines;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const auto& l) { return l.find(text) != std::string::npos; });
}

TEST(MistakeNotebook, CapsOpenMistakesPerAgentAndPurgesOldResolved) {
    test::TempHome home;
    MistakeNotebook nb(home / "evolution.db");
    const auto base = core::now_utc() - 1h;
    // Kept in a variable because its id is needed later to prove that this very row was the one
    // dropped.
    auto oldest = mistake("alice", MistakeCategory::Factual, base);
    ASSERT_TRUE(nb.record(oldest));
    // Runs from 1 to 49, so with the oldest entry alice holds exactly 50 rows, one second apart.
    // The age order is then unambiguous when the 51st arrives.
    for (int i = 1; i < 50; ++i) ASSERT_TRUE(nb.record(mistake("alice", MistakeCategory::Factual, base + std::chrono::seconds(i))));
    // Bob's row is older than all of alice's. A cap counted across agents would drop it first, so
    // its survival below shows that the cap is per agent.
    ASSERT_TRUE(nb.record(mistake("bob", MistakeCategory::Factual, base - 1h)));
    // The limit of 100 lies above the cap, so the result size reflects the stored rows and not the
    // query limit.
    ASSERT_EQ(nb.query_by_agent("alice", 100).size(), 50U);
    ASSERT_TRUE(nb.record(mistake("alice", MistakeCategory::Factual, base + 100s)));
    const auto alice = nb.query_by_agent("alice", 100);
    ASSERT_EQ(alice.size(), 50U);
    EXPECT_TRUE(std::ranges::none_of(alice, [&](const auto& e) { return e.id == oldest.id; }));
    EXPECT_EQ(nb.query_by_agent("bob", 5).size(), 1U);

    // A resolved row older than 30 days goes in the same call that records it.
    auto stale = mistake("bob", MistakeCategory::Safety, core::now_utc() - 31 * 24h);
    // Both conditions of the purge must hold: the row is resolved and, at 31 days, past the 30-day
    // mark.
    stale.resolved = true;
    ASSERT_TRUE(nb.record(stale));
    auto db = core::Db::open(home / "evolution.db");
    // Counted in SQL so that the result does not depend on which rows query_by_agent chooses to
    // return. The one row left is bob's open mistake.
    auto st = db->prepare("SELECT COUNT(*) FROM mistakes WHERE agent_id = 'bob'");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column_int(0), 1);
}

TEST(MistakeNotebook, QueryOrdersByCategoryThenNewestAndSkipsBadRows) {
    test::TempHome home;
    MistakeNotebook nb(home / "evolution.db");
    const auto t = core::now_utc() - 1h;
    // The least urgent category gets the newest time and safety the oldest, so sorting by time
    // alone would give a different order from the one expected below.
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Behavioral, t + 5s, "behavioral")));
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Capability, t + 4s, "capability")));
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Factual, t + 1s, "factual-old")));
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Factual, t + 2s, "factual-new")));
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Safety, t, "safety")));
    ASSERT_TRUE(nb.record(mistake("a", MistakeCategory::Hallucination, t, "hallucination")));
    auto db = core::Db::open(home / "evolution.db");
    // An unknown category does not make a row unreadable: it is still returned, sorted after the
    // known ones.
    ASSERT_TRUE(db->exec("UPDATE mistakes SET category = 'mystery' WHERE what_went_wrong = 'capability'"));
    std::vector<std::string> order;
    for (const auto& e : nb.query_by_agent("a", 10)) order.push_back(e.what_went_wrong);
    EXPECT_EQ(order, (std::vector<std::string>{"safety", "hallucination", "factual-new", "factual-old", "behavioral", "capability"}));

    // Unreadable rows are left out but still count toward the limit.
    ASSERT_TRUE(db->exec("UPDATE mistakes SET timestamp = 'yesterday' WHERE what_went_wrong = 'safety';"
                         "UPDATE mistakes SET gradient_json = '{}' WHERE what_went_wrong = 'hallucination'"));
    std::vector<MistakeEntry> got;
    // The limit of 3 takes safety, hallucination and factual-new. The first two cannot be read, so
    // one entry comes back, and factual-old is not fetched to fill the gap.
    const auto lines = logged_while([&] { got = nb.query_by_agent("a", 3); });
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].what_went_wrong, "factual-new");
    EXPECT_TRUE(any_contains(lines, "bad timestamp"));
    EXPECT_TRUE(any_contains(lines, "gradient deserialization failed: missing field `target`"));
}

TEST(MistakeNotebook, RoundTripsHallucinationEntry) {
    test::TempHome home;
    MistakeNotebook nb(home / "evolution.db");
    ASSERT_TRUE(nb.record_hallucination("a", "task-1", "created agent", "create_agent", "I created it"));
    const auto got = nb.query_by_agent("a", 5);
    ASSERT_EQ(got.size(), 1U);
    const auto& e = got[0];
    // The caller passed just the claim, the tool name and the reply; the category, the summary and
    // the gradient checked here are filled in by record_hallucination.
    EXPECT_EQ(e.category, MistakeCategory::Hallucination);
    EXPECT_EQ(e.input_summary, "(dispatcher task)");
    EXPECT_EQ(e.what_went_wrong, "Agent claimed 'created agent' but never called MCP tool 'create_agent'");
    EXPECT_EQ(e.ground_truth, "Must call 'create_agent' MCP tool to perform this action");
    EXPECT_EQ(e.gradient.target, "SOUL.md — 工具使用原則");
    EXPECT_EQ(e.gradient.source_layer, "action_claim_verifier");
    EXPECT_FALSE(e.resolved);
}

TEST(MistakeNotebook, MissingDirectoryIsReportedNotThrown) {
    test::TempHome home;
    const auto path = home / "no/such/dir/evolution.db";
    // An optional delays construction until the tap is active, since the constructor itself logs
    // the failure to open the file.
    std::optional<MistakeNotebook> nb;
    auto lines = logged_while([&] { nb.emplace(path); });
    EXPECT_TRUE(any_contains(lines, "Failed to init mistake_notebook table: SQLite open: "));
    // The object stays usable after the failed start. A write hands the error back to the caller,
    // while a read logs it and returns an empty list.
    auto r = nb->record(mistake("a", MistakeCategory::Factual, core::now_utc()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("SQLite open: "));
    std::vector<MistakeEntry> got;
    lines = logged_while([&] { got = nb->query_by_agent("a", 5); });
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(any_contains(lines, "MistakeNotebook query failed: SQLite open: "));
}

TEST(MistakeText, TruncationAndPromptSection) {
    const std::string two_hundred(200, 'x');
    EXPECT_EQ(truncate_str(two_hundred), two_hundred);
    std::string cjk;
    for (int i = 0; i < 201; ++i) cjk += "字";
    // The limit counts characters, not bytes: 200 pass unchanged, while 201 are cut to 197 plus
    // three dots, again 200. Each of these characters takes 3 bytes in UTF-8, hence 197 * 3.
    EXPECT_EQ(truncate_str(cjk), cjk.substr(0, 197 * 3) + "...");

    auto e = build_mistake_entry("a", "a1b2c3d4e5", MistakeCategory::Factual, "q", "r", "wrong fact", std::nullopt);
    EXPECT_EQ(e.gradient.suggestion, "Address this factual issue in SOUL.md");
    // The session id is shortened to its first 8 bytes, and without a ground truth that line is
    // left out altogether.
    EXPECT_EQ(e.to_prompt_section(), "- **[FACTUAL]** Session `a1b2c3d4`\n  Input: q\n  Issue: wrong fact");
    e.session_id = "abcde";
    e.ground_truth = "right";
    EXPECT_EQ(e.to_prompt_section(), "- **[FACTUAL]** Session `abcde`\n  Input: q\n  Issue: wrong fact\n  Ground truth: right");
    e.session_id = "abcdefg字x";  // byte 8 falls inside the CJK character
    EXPECT_EQ(e.to_prompt_section().substr(0, 30), "- **[FACTUAL]** Session `abcde");
    // The character fills bytes 7 to 9, so a cut at 8 would split it. The cut moves back to 7 and
    // leaves valid UTF-8.
    EXPECT_NE(e.to_prompt_section().find("`abcdefg`"), std::string::npos);
}

}  // namespace
}  // namespace vellomar::gateway::gvu
