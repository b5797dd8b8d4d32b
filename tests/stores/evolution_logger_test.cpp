/*
 * Tests the logger that appends audit events as JSON lines to one file per day, with numbered
 * continuations once a file is full. Each event is validated and its metadata scrubbed on the way
 * to disk. The date in the file name comes from the logger's clock, not from the event's
 * timestamp, so a moved clock changes the file. Several processes may append to the same directory
 * at once.
 */
#include "stores/evolution_logger.hpp"

#include "core/log.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>


using namespace vellomar;
using namespace vellomar::stores::evolution;
using vellomar::test::TempHome;

namespace {

namespace fs = std::filesystem;

// A file that doesn't exist gives an empty list, so a missing log shows up as a wrong line count
// and not as an exception.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Builds a valid event by default; a test passes an empty agent to get one that fails validation.
AuditEvent event(std::string agent = "sales", nlohmann::json metadata = nlohmann::json::object()) {
    auto e = AuditEvent::now(AuditEventType::SkillActivate, std::move(agent), Outcome::Success);
    e.timestamp = "2026-03-01T08:00:00+00:00";  // every line of the same length
    e.set_metadata(metadata);
    return e;
}

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so that the function already handed to a logger sees later changes made through the
    // test's own copy.
    std::shared_ptr<core::Timestamp> now = std::make_shared<core::Timestamp>(*core::parse_rfc3339("2026-03-01T23:59:59Z"));
    Clock clock() const {
        return [now = now] { return *now; };
    }
};


}  // namespace

TEST(EvolutionLogger, DailyFilesAndContinuations) {
    TempHome home;
    ManualClock t;
    const auto dir = home.path() / "evolution" / "events";
    // The extra byte is the newline that ends each line on disk.
    const auto line_size = to_json_line(event()).value().size() + 1;
    // Three lines fit below the threshold; the fourth line is written once three are in.
    EvolutionEventLogger logger({.base_dir = dir, .continuation_bytes = 3 * line_size, .clock = t.clock()});
    // With room for three lines a file, seven events fill the first two files and leave one in the
    // third: 3 + 3 + 1. A file that has exactly reached the threshold takes no more.
    for (int i = 0; i < 7; ++i) logger.log(event());
    EXPECT_EQ(lines_of(dir / "2026-03-01.jsonl").size(), 3u);
    EXPECT_EQ(lines_of(dir / "2026-03-01-1.jsonl").size(), 3u);
    EXPECT_EQ(lines_of(dir / "2026-03-01-2.jsonl").size(), 1u);

    *t.now += std::chrono::seconds(1);  // past midnight
    logger.log(event());
    EXPECT_EQ(lines_of(dir / "2026-03-02.jsonl").size(), 1u);

    // One byte below the threshold still takes the next line.
    EvolutionEventLogger edge({.base_dir = dir, .continuation_bytes = line_size + 1, .clock = t.clock()});
    edge.log(event());
    edge.log(event());
    EXPECT_EQ(lines_of(dir / "2026-03-02.jsonl").size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "2026-03-02-1.jsonl"));
    EXPECT_EQ(CONTINUATION_BYTES, 10'485'760u);
}

// Runs each case twice, through scrub_metadata directly and through the logger, so the rules and
// their use on the write path are both covered.
TEST(EvolutionLogger, ScrubsMetadataAndDropsInvalidEvents) {
    TempHome home;
    log::Capture logs;
    const auto dir = home.path() / "events";
    EvolutionEventLogger logger({.base_dir = dir});
    struct Case {
        nlohmann::json in;
        nlohmann::json want;
    };
    // 250 characters are above the limit of 200 and get cut, with an ellipsis added after the 200
    // kept.
    const std::string ascii(250, 'r');
    std::string cjk;
    // 150 characters of three UTF-8 bytes each make 450 bytes and must stay whole: the limit
    // counts characters, not bytes. Doubled to 300 characters the text is cut to 200, never inside
    // a character.
    for (int i = 0; i < 150; ++i) cjk += "理";
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "理";
    for (const auto& [in, want] : {
             Case{{{"critique", 42}, {"reason", "short"}}, {{"critique", "[REDACTED]"}, {"reason", "short"}}},
             {{{"reason", ascii}}, {{"reason", ascii.substr(0, 200) + "…"}}},
             {{{"reason", cjk}}, {{"reason", cjk}}},
             {{{"reason", cjk + cjk}}, {{"reason", cut + "…"}}},
             {{{"nested", {{"critique", "kept"}}}}, {{"nested", {{"critique", "kept"}}}}},
             {nlohmann::json::array({"critique"}), nlohmann::json::array({"critique"})},
         }) {
        // Only keys at the top level of an object are scrubbed. A nested critique is kept, and an
        // array that merely contains the word passes unchanged.
        EXPECT_EQ(scrub_metadata(in), want);
        logger.log(event("sales", in));
    }
    // The empty agent id makes this the seventh event logged but not a seventh line; it is dropped
    // with a log message and log itself reports nothing back.
    logger.log(event(""));
    const auto lines = lines_of(log_path(dir, today_utc(), 0));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["metadata"]["critique"], "[REDACTED]");
    EXPECT_TRUE(logs.contains("AuditEvent validation failed, dropping record: agent_id must not be empty"));
}

// Removes one variable after another to show the order of precedence. The events directory is used
// as it stands, VELLOMAR_HOME gets evolution/events appended, and the two home variables also get
// .vellomar. With none of them set the path is relative.
TEST(EvolutionLogger, DirectoryFromTheEnvironment) {
    struct Case {
        const char *events, *vhome, *home, *profile;
        fs::path want;
    };
    for (const auto& c : {
             Case{"/x/ev", "/vh", "/h", "/p", "/x/ev"},
             {nullptr, "/vh", "/h", "/p", "/vh/evolution/events"},
             {nullptr, nullptr, "/h", "/p", "/h/.vellomar/evolution/events"},
             {nullptr, nullptr, nullptr, "/p", "/p/.vellomar/evolution/events"},
             {nullptr, nullptr, nullptr, nullptr, "data/evolution/events"},
         }) {
        auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        // Sets or unsets the four variables in each round, so values from the machine running the
        // test can't leak in; they last until the end of the loop body.
        test::ScopedEnv a("EVOLUTION_EVENTS_DIR", value(c.events)), b("VELLOMAR_HOME", value(c.vhome)),
            d("HOME", value(c.home)), e("USERPROFILE", value(c.profile));
        EXPECT_EQ(resolve_default_dir(), c.want);
    }
}

TEST(EvolutionLogger, SelfTestWritesTheHealthcheckFile) {
    TempHome home;
    ManualClock t;
    // Neither a nor b exists yet, so the self-test has to create the directories before it can
    // write its file.
    EvolutionEventLogger logger({.base_dir = home.path() / "a" / "b", .clock = t.clock()});
    ASSERT_TRUE(logger.self_test());
    EXPECT_EQ(home.read("a/b/.healthcheck"), "ok 2026-03-01T23:59:59+00:00\n");

    home.write("file", "x");
    // The parent is a regular file, so the events directory can't be created under it, and the
    // self-test must answer false.
    EvolutionEventLogger blocked({.base_dir = home.path() / "file" / "events"});
    EXPECT_FALSE(blocked.self_test());
}

// Each child process builds its own logger on the same directory, so a lock held inside one
// process would not be enough to keep the lines whole.
TEST(EvolutionLogger, TwoProcessesWritingContinuationsLoseNoLine) {
    TempHome home;
    const auto dir = home.path() / "events";
    constexpr int EACH = 400;
    test::run_in_children(2, [&](int p) {
        // The small threshold makes the processes move to new continuation files many times while
        // both are writing.
        EvolutionEventLogger logger({.base_dir = dir, .continuation_bytes = 16 * 1024});
        for (int i = 0; i < EACH; ++i) logger.log(event("sales", {{"n", fmt::format("{}-{}", p, i)}}));
    });
    std::set<std::string> seen;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        ++files;
        for (const auto& line : lines_of(entry.path())) {
            auto parsed = parse_line(line);
            ASSERT_TRUE(parsed) << "torn line in " << entry.path() << ": " << line;
            // The value of n names process and index, so insert returning false would reveal a
            // line written twice.
            EXPECT_TRUE(seen.insert(nlohmann::json::parse(parsed->metadata_json)["n"].get<std::string>()).second);
        }
    }
    // Confirms that the files did roll over; without this the test could pass on a single file and
    // prove nothing about continuations.
    EXPECT_GT(files, 2u);
    EXPECT_EQ(seen.size(), std::size_t{2 * EACH});
}
