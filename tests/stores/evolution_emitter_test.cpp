/*
 * Checks the emitter that turns evolution operations into events and hands them to a shared
 * logger, which appends JSON lines under a directory. Writing happens in tasks apart from the
 * caller, so a test has to call wait_idle before it reads the files. The events are then read back
 * from disk, which covers the emitter and the logger together.
 */
#include "stores/evolution_emitter.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

using namespace vellomar;
using namespace vellomar::stores::evolution;
using vellomar::test::TempHome;

namespace {

// Parses each line of each file. A torn or mixed line makes the parse throw and fails the test,
// and a directory that was never created counts as no events.
std::vector<nlohmann::json> records(const std::filesystem::path& dir) {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace

TEST(EvolutionEmitter, EachOperationWritesItsEvent) {
    TempHome home;
    const auto dir = home.path() / "events";
    EvolutionEventEmitter emitter(std::make_shared<EvolutionEventLogger>(EvolutionEventLogger::Options{.base_dir = dir}));
    emitter.emit_skill_activate("sales", "crm-lookup", "prediction_error_diagnosis");
    // Waiting after each emit fixes the order of the lines, which the indexes into got rely on.
    ASSERT_TRUE(emitter.wait_idle(std::chrono::seconds(10)));
    emitter.emit_security_scan("sales", "crm-lookup", false, {{"risk_level", "High"}, {"findings_count", 2}});
    ASSERT_TRUE(emitter.wait_idle(std::chrono::seconds(10)));
    emitter.emit_gvu_generation("sales", Outcome::Failure, gvu_trigger_signal("... Anti-Sycophancy ..."),
                                {{"gvu_outcome", "abandoned"}, {"critique", "the model's own words"}});
    ASSERT_TRUE(emitter.wait_idle(std::chrono::seconds(10)));
    // The empty agent id is refused only when the event is written, so the caller sees no error
    // and the record count below stays at three.
    emitter.emit_skill_activate("", "x", "y");  // dropped inside the write task
    ASSERT_TRUE(emitter.wait_idle(std::chrono::seconds(10)));

    auto got = records(dir);
    ASSERT_EQ(got.size(), 3u);
    // Metadata left out is written as an empty object, not null, while the unset generation is
    // null.
    EXPECT_EQ(got[0]["metadata"], nlohmann::json::object());
    EXPECT_TRUE(got[0]["generation"].is_null());
    EXPECT_EQ(got[0]["trigger_signal"], "prediction_error_diagnosis");
    EXPECT_EQ(got[1]["outcome"], "failure");
    EXPECT_EQ(got[1]["trigger_signal"], "skill_security_scan");
    EXPECT_EQ(got[2]["trigger_signal"], "sycophancy_alert");
    EXPECT_TRUE(got[2]["skill_id"].is_null());
    // The emitter's metadata goes through the logger's scrubbing, so the critique text never
    // reaches the file.
    EXPECT_EQ(got[2]["metadata"]["critique"], "[REDACTED]");
}

TEST(EvolutionEmitter, ConcurrentEmitsGiveOneWholeLineEach) {
    TempHome home;
    const auto dir = home.path() / "events";
    EvolutionEventEmitter emitter(std::make_shared<EvolutionEventLogger>(EvolutionEventLogger::Options{.base_dir = dir}));
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // Captures t by value, since the loop changes it while the thread runs; the emitter is
        // shared by reference on purpose.
        producers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) emitter.emit_skill_graduate("sales", fmt::format("{}-{}", t, i), {{"pipeline_version", "W19-P0"}});
        });
    }
    // Joining must come before wait_idle. The emitter could otherwise be idle for a moment while a
    // producer still has events to add.
    for (auto& p : producers) p.join();
    ASSERT_TRUE(emitter.wait_idle(std::chrono::seconds(20)));
    std::set<std::string> skills;
    for (const auto& r : records(dir)) skills.insert(r["skill_id"].get<std::string>());
    // 4 threads x 50 events with distinct ids; a lost line would leave the set short of 200.
    EXPECT_EQ(skills.size(), 200u);
}

// The first text holds both phrases, which shows that foraging is checked ahead of sycophancy;
// text with neither falls back to the general signal.
TEST(EvolutionEmitter, GvuTriggerSignalFromTheContext) {
    EXPECT_EQ(gvu_trigger_signal("## Epistemic Foraging\n... Anti-Sycophancy"), "epistemic_foraging");
    EXPECT_EQ(gvu_trigger_signal("Anti-Sycophancy check"), "sycophancy_alert");
    EXPECT_EQ(gvu_trigger_signal("anything else"), "gvu_trigger");
}
