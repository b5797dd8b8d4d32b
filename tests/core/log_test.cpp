#include "core/log.hpp"

#include "core/fs.hpp"
#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace vellomar;

TEST(LogFilter, ParsesDirectivesAndPicksLongestPrefix) {
    auto f = log::Filter::parse("warn,vellomar::gateway=debug,vellomar::gateway::cron=error");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for("vellomar::core"), log::Level::Warn);
    EXPECT_EQ(f->level_for("vellomar::gateway::server"), log::Level::Debug);
    EXPECT_EQ(f->level_for("vellomar::gateway::cron"), log::Level::Error);
    for (auto bad : {"loud", "x=", "=info", "warn,verbose"}) EXPECT_FALSE(log::Filter::parse(bad)) << bad;
}

TEST(Log, FiltersAndWritesTheDailyUtcFile) {
    test::TempHome home;
    log::set_filter(*log::Filter::parse("warn,t::loud=debug"));
    ASSERT_FALSE(log::start_file_writer(home.path(), "gateway.log"));
    {
        log::Capture cap;
        log::info("t::quiet", "hidden {}", 1);
        log::debug("t::loud::x", "shown {}", 2);
        log::emit(log::Level::Warn, "t", "with fields", {{"path", "/x"}, {"n", "3"}});
        EXPECT_FALSE(cap.contains("hidden"));
        EXPECT_TRUE(cap.contains("t::loud::x: shown 2"));
        EXPECT_TRUE(cap.contains("t: with fields path=/x n=3"));
    }
    log::flush_and_stop();
    auto file = home.path() / ("gateway.log." + core::utc_date(core::now_utc()));
    auto content = core::read_file(file);
    ASSERT_TRUE(content);
    EXPECT_NE(content->find("shown 2"), std::string::npos);
    EXPECT_EQ(content->find("hidden"), std::string::npos);
    EXPECT_EQ(content->find("\x1b["), std::string::npos);
    log::set_filter(log::Filter{});
}

namespace {

int log_writer_threads() {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        n += core::read_file(it->path() / "comm").value_or("") == "vellomar-log\n";
    return n;
}

}  // namespace

// Held, the file's writer makes no thread: each line is in the file when the call that logs it
// returns. Let go, it queues to a thread of its own again, and every line is there once it stops,
// in the order logged.
TEST(Log, AHeldFileWriterWritesInTheCallerAndMakesNoThread) {
    test::TempHome home;
    log::set_filter(*log::Filter::parse("warn"));
    ASSERT_FALSE(log::start_file_writer(home.path(), "gateway.log"));
    const auto file = home.path() / ("gateway.log." + core::utc_date(core::now_utc()));
    testing::internal::CaptureStderr();
    log::hold_file_thread(true);
    log::warn("t", "first while held");
    log::warn("t", "second while held");
    EXPECT_EQ(log_writer_threads(), 0);
    const auto held = core::read_file(file).value_or("");
    EXPECT_LT(held.find("first while held"), held.find("second while held")) << held;
    EXPECT_NE(held.find("second while held"), std::string::npos) << held;
    log::hold_file_thread(false);
    log::warn("t", "after the hold");
    // The thread names itself once it runs.
    for (int i = 0; i < 10'000 && log_writer_threads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(log_writer_threads(), 1);
    log::flush_and_stop();
    (void)testing::internal::GetCapturedStderr();
    const auto all = core::read_file(file).value_or("");
    EXPECT_LT(all.find("second while held"), all.find("after the hold")) << all;
    EXPECT_NE(all.find("after the hold"), std::string::npos) << all;
    log::set_filter(log::Filter{});
}

// While a conversation holds the terminal, log lines go on to the taps (and the file) but never
// between its lines on standard error.
TEST(Log, AQuietTerminalKeepsLinesOffStandardError) {
    log::Capture cap;
    testing::internal::CaptureStderr();
    {
        const log::QuietTerminal quiet;
        log::warn("t", "during the conversation");
    }
    log::warn("t", "after it");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("during the conversation"), std::string::npos) << err;
    EXPECT_NE(err.find("after it"), std::string::npos) << err;
    EXPECT_TRUE(cap.contains("during the conversation"));
}

// A condition met at every turn is said once per cause: the first time at its level, then at
// debug; another cause, or the same cause of another kind of work, is news again.
TEST(Log, OncePerCause) {
    EXPECT_EQ(log::once_per_cause(log::Level::Warn, "key facts", "rate_limit"), log::Level::Warn);
    EXPECT_EQ(log::once_per_cause(log::Level::Warn, "key facts", "rate_limit"), log::Level::Debug);
    EXPECT_EQ(log::once_per_cause(log::Level::Warn, "key facts", "auth"), log::Level::Warn);
    EXPECT_EQ(log::once_per_cause(log::Level::Warn, "instructions", "rate_limit"), log::Level::Warn);
}
