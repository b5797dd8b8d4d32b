// The trust feedback bus against a real trust store, and the feedback log's records, size cap
// and concurrent appenders.
#include "gateway/prediction/feedback_bus.hpp"
#include "stores/feedback_log.hpp"

#include "core/metrics.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/feedback_file.hpp"
#include "memory/wiki/trust_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pr = vellomar::gateway::prediction;
namespace fl = vellomar::stores::feedback_log;
namespace wiki = vellomar::memory::wiki;

namespace {

// Sends trust signals from recorded citations through the bus into a trust store, then works the
// feedback log, a file with one JSON record per line. Citations wait in a tracker under their
// conversation id, which cite fixes to "turn-1"; dispatch takes them out, turns an error value
// into a signal and applies it to the cited pages. The steps of the bus test build on each other,
// since trust and the metrics counter carry over. The log tests append, read back by agent and
// age, cut at the size cap, and set appending processes against a rewriting one.
wiki::WikiCitation cite(std::string page, std::string agent, wiki::SourceType type = wiki::SourceType::Unknown) {
    wiki::WikiCitation c;
    c.page_path = std::move(page);
    c.agent_id = std::move(agent);
    c.conversation_id = "turn-1";
    c.source_type = type;
    return c;
}

// Gives -1 for a page the store has no entry for, so that a missing page is not mistaken for one
// with low trust.
float trust_of(wiki::WikiTrustStore& store, const std::string& agent, const std::string& page) {
    const std::vector<std::string> pages = {page};
    auto got = store.get_many(agent, pages);
    EXPECT_TRUE(got);
    auto it = got->find(page);
    return it == got->end() ? -1.0F : it->second.trust;
}

// The newline that ends the last record yields no extra empty entry, so the size is the number of
// records. A file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(TrustFeedbackBus, SignalsReachTheCitedPages) {
    vellomar::test::TempHome home;
    auto store = wiki::WikiTrustStore::open_with_config(home / "wiki_trust.db", {});
    ASSERT_TRUE(store);
    auto tracker = wiki::CitationTracker::with_ttl(std::chrono::hours(1));
    vellomar::core::MetricsRegistry metrics;
    pr::TrustFeedbackBus bus(tracker, *store, metrics);

    tracker->record_many({cite("p.md", "a"), cite("fact.md", "a", wiki::SourceType::VerifiedFact), cite("other.md", "b")});
    // The pages start at 0.5, so losing 0.02 leaves 0.48 and half that loss leaves 0.49. The count
    // of 3 includes the page cited by agent b, although the call names a.
    EXPECT_EQ(bus.dispatch("turn-1", "a", 0.55, 1.0F), 3U);  // Negative, 0.02
    EXPECT_NEAR(trust_of(**store, "a", "p.md"), 0.48F, 1e-5);
    EXPECT_NEAR(trust_of(**store, "a", "fact.md"), 0.49F, 1e-5);  // a verified fact loses half
    EXPECT_NEAR(trust_of(**store, "b", "other.md"), 0.48F, 1e-5);  // the citation's own agent
    EXPECT_EQ(metrics.wiki_trust_signals_applied.load(), 3U);
    // Using up the citations keeps one turn from moving the same trust twice.
    EXPECT_EQ(bus.dispatch("turn-1", "a", 0.55, 1.0F), 0U);  // consumed

    tracker->record_many({cite("p.md", "a")});
    EXPECT_EQ(bus.dispatch("turn-1", "a", 0.3, 1.0F), 0U);  // neutral: drained, nothing written
    // If a neutral result left its citation behind, the next dispatch for this turn would apply it
    // as well and return 2.
    EXPECT_EQ(tracker->conv_count(), 0U);
    EXPECT_NEAR(trust_of(**store, "a", "p.md"), 0.48F, 1e-5);

    tracker->record_many({cite("p.md", "a")});
    EXPECT_EQ(bus.dispatch("turn-1", "a", 0.0, 1.0F), 1U);  // Positive, 0.02
    EXPECT_NEAR(trust_of(**store, "a", "p.md"), 0.50F, 1e-5);
    // Three from the negative signal, none from the neutral one and one from the positive.
    EXPECT_EQ(metrics.wiki_trust_signals_applied.load(), 4U);
}

TEST(FeedbackLog, RecordsKeepTheirKeyOrderAndReadBack) {
    vellomar::test::TempHome home;
    const auto t = *vellomar::core::parse_rfc3339("2026-12-17T10:00:00.5Z");
    ASSERT_TRUE(fl::append(home.path(), fl::user_feedback("a", "positive", "good", t)));
    ASSERT_TRUE(fl::append(home.path(), fl::skill_gap("a", "sql", "joins", {"q1", "q2"}, t)));
    ASSERT_TRUE(fl::append(home.path(), fl::synthesis_trigger("a", "sql", 3, 0.6, t)));
    ASSERT_TRUE(fl::append(home.path(), fl::synthesis_trigger("b", "css", 4, 0.7, t)));
    const auto lines = lines_of(fl::path_in(home.path()));
    ASSERT_EQ(lines.size(), 4U);
    // The half second given with Z comes back as .500+00:00, and the keys stand in alphabetical
    // order. This record names its kind under type, the skill gap below under signal_type.
    EXPECT_EQ(lines[0],
              R"({"agent_id":"a","channel":"mcp","detail":"good","timestamp":"2026-12-17T10:00:00.500+00:00","type":"positive"})");
    EXPECT_EQ(lines[1],
              "{\"agent_id\":\"a\",\"channel\":\"evolution\",\"detail\":\"Skill gap detected: 'sql' \u2014 joins. Evidence: "
              "q1; q2\",\"signal_type\":\"skill_gap\",\"timestamp\":\"2026-12-17T10:00:00.500+00:00\"}");
    EXPECT_TRUE(lines[2].starts_with(R"({"agent_id":"a","avg_composite_error":0.6,"channel":"skill_synthesis","gap_count":3,)"));
    // Four records are in the file; those of other kinds and the trigger of agent b are passed
    // over.
    auto triggers = fl::synthesis_triggers(home.path(), "a");
    ASSERT_EQ(triggers.size(), 1U);
    EXPECT_EQ(triggers[0].topic, "sql");
    EXPECT_EQ(triggers[0].gap_count, 3U);

    struct stat st {};
    ASSERT_EQ(::stat(fl::path_in(home.path()).c_str(), &st), 0);
    // The mask keeps the permission bits alone: the owner may read and write, others have no
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // A home without a log reads as no records and not as an error.
    vellomar::test::TempHome empty;
    EXPECT_TRUE(fl::read_all(empty.path()).empty());
}

// The reflection context's reader: the agent's records of the last 24 hours, stamps compared as
// the writers write them.
TEST(FeedbackLog, RecentRecordsOfOneAgent) {
    vellomar::test::TempHome home;
    const auto now = *vellomar::core::parse_rfc3339("2026-12-17T12:00:00+00:00");
    // The window opens at 12:00 on the 16th, and that instant itself is outside. As text, '.'
    // sorts after '+', so a stamp ending 00.5+00:00 compares greater than one ending 00+00:00, as
    // it should. Records with a missing or wrongly typed field are skipped without failing the
    // read.
    const std::pair<std::string, bool> cases[] = {
        {R"({"agent_id":"a","detail":"23 h ago","timestamp":"2026-12-16T13:00:00+00:00"})", true},
        {R"({"agent_id":"a","detail":"a second inside","timestamp":"2026-12-16T12:00:00.5+00:00"})", true},
        {R"({"agent_id":"a","detail":"exactly 24 h","timestamp":"2026-12-16T12:00:00+00:00"})", false},
        {R"({"agent_id":"a","detail":"25 h ago","timestamp":"2026-12-16T11:00:00+00:00"})", false},
        {R"({"agent_id":"b","detail":"another agent","timestamp":"2026-12-17T11:00:00+00:00"})", false},
        {R"({"agent_id":7,"detail":"id not text","timestamp":"2026-12-17T11:00:00+00:00"})", false},
        {R"({"agent_id":"a","detail":"no stamp"})", false},
        {R"({"agent_id":"a","detail":"stamp not text","timestamp":1})", false},
    };
    std::vector<std::string> expected;
    // The expected list is built in append order, so the final comparison checks the order of the
    // results too.
    for (const auto& [line, kept] : cases) {
        ASSERT_TRUE(fl::append(home.path(), line));
        if (kept) expected.push_back(nlohmann::json::parse(line)["detail"]);
    }
    std::vector<std::string> got;
    for (const auto& r : fl::recent_for_agent(home.path(), "a", now)) got.push_back(r["detail"]);
    EXPECT_EQ(got, expected);
}

TEST(FeedbackLog, SizeCap) {
    vellomar::test::TempHome home;
    const auto path = fl::path_in(home.path());
    {
        std::ofstream out(path);
        const std::string pad(300, 'x');
        // Each record is a little over 300 bytes, so passing 6 MiB takes roughly 20,000 of them,
        // far more than the cut keeps.
        for (int i = 0; out.tellp() <= 6 * 1024 * 1024; ++i) out << R"({"n":)" << i << R"(,"p":")" << pad << "\"}\n";
    }
    // The outer value says whether the call succeeded, the inner one whether the file was cut.
    ASSERT_TRUE(*fl::truncate_if_oversized(home.path()));
    ASSERT_TRUE(fl::append(home.path(), R"({"n":"next"})"));
    const auto lines = lines_of(path);
    EXPECT_EQ(lines.size(), 1001U);  // the last 1000 and the new one
    EXPECT_EQ(lines.back(), R"({"n":"next"})");
    // Parsing each line shows that the cut falls between records and leaves no half line at the
    // front.
    for (const auto& l : lines) EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded());

    {
        std::ofstream exact(path, std::ios::trunc);
        // The newline brings the file to exactly 5 MiB (5 * 1024 * 1024). A file at the limit is
        // not over it and stays as it is.
        exact << std::string(5'242'880 - 1, 'y') << '\n';
    }
    EXPECT_FALSE(*fl::truncate_if_oversized(home.path()));
    EXPECT_EQ(std::filesystem::file_size(path), 5'242'880U);
}

// Processes appending while another keeps rewriting the file: every record ends up whole, once.
TEST(FeedbackLog, ConcurrentAppendsSurviveRewrites) {
    vellomar::test::TempHome home;
    const auto path = fl::path_in(home.path());
    constexpr int WRITERS = 3, RECORDS = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so it runs neither the destructor of the home it shares
        // with the parent nor the rest of the test program.
        if (pid == 0) {
            for (int i = 0; i < RECORDS; ++i) {
                // The pair of writer and index identifies a record, which lets the check below
                // tell a lost one from a repeated one.
                const auto line = nlohmann::json{{"w", w}, {"i", i}, {"pad", std::string(200, 'z')}}.dump();
                if (!fl::append(home.path(), line)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    bool running = true;
    while (running) {
        // Keeps everything: only the rewrite's interleaving with the appends is under test. The
        // pause lets an appender that lost the lock to a rewrite win it back: a rewriter that
        // never pauses can starve one until it gives up ("it kept being rotated").
        (void)wiki::trim_feedback(path, 1, 1'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = false;
        // With WNOHANG, 0 means still running. A child that has ended is reaped here, and asking
        // for it again gives -1, which also counts as not running. The || stops asking at the
        // first live child.
        for (auto pid : children) running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
    }
    for (auto pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::map<std::pair<int, int>, int> seen;
    for (const auto& l : lines_of(path)) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        ++seen[{j["w"].get<int>(), j["i"].get<int>()}];
    }
    // A lost record makes the map smaller than 900, a repeated one gives a count above 1, and a
    // torn one fails the parse above.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(WRITERS * RECORDS));
    for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k.first << "/" << k.second;
}
