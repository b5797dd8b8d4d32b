#include "memory/wiki/feedback_file.hpp"

#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace vellomar::memory::wiki {
namespace {

TEST(FeedbackFileTest, TrimKeepsTheLastPiecesOnlyWhenOverTheLimit) {
    test::TempHome home;
    const auto path = home / "feedback.jsonl";
    EXPECT_FALSE(*trim_feedback(path, 10, 3));  // no file yet
    home.write("feedback.jsonl", "l1\nl2\nl3\nl4\nl5\n");
    EXPECT_FALSE(*trim_feedback(path, 100, 3));
    EXPECT_EQ(home.read("feedback.jsonl"), "l1\nl2\nl3\nl4\nl5\n");
    EXPECT_TRUE(*trim_feedback(path, 10, 3));
    // The empty piece after the last line feed is one of the three.
    EXPECT_EQ(home.read("feedback.jsonl"), "l4\nl5\n");
    home.write("feedback.jsonl", "a\nb\nc");
    EXPECT_TRUE(*trim_feedback(path, 1, 2));
    EXPECT_EQ(home.read("feedback.jsonl"), "b\nc");
}

TEST(FeedbackFileTest, NoAppendedLineIsLostWhileTheFileIsReplaced) {
    test::TempHome home;
    const auto path = home / "feedback.jsonl";
    constexpr int LINES = 3000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < LINES; ++i) {
            auto r = append_feedback(path, fmt::format("{{\"n\":{}}}", i));
            EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        }
        done = true;
    });
    // Every trim replaces the file by rename while keeping every line (and warns each time).
    log::set_filter(*log::Filter::parse("error"));
    int trims = 0;
    while (!done) {
        if (auto r = trim_feedback(path, 0, static_cast<std::size_t>(-1)); r && *r) ++trims;
        // As often as a busy writer could meet it, not so often that it never gets a turn.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writer.join();
    log::set_filter(log::Filter{});
    std::istringstream in(home.read("feedback.jsonl"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) EXPECT_EQ(line, fmt::format("{{\"n\":{}}}", n++));
    EXPECT_EQ(n, LINES);
    EXPECT_GT(trims, 0);
}

}  // namespace
}  // namespace vellomar::memory::wiki
