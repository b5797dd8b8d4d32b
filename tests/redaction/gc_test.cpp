/*
 * Exercises the vault's mark and purge passes, the settings they take and the task that repeats
 * them. The passes are first called directly, on a row whose expiry is rewritten through a second
 * SQLite connection. The task then runs on a thread of its own with very short or very long
 * periods and is ended through a stop token. Outcomes are read from the VaultGc events in the
 * recording sink and from captured log lines.
 */
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "fixture.hpp"
#include "redaction/gc.hpp"
#include "redaction/vault/store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

namespace vellomar::redaction {
namespace {

using namespace std::chrono_literals;

TEST(VaultGc, PassesAuditTheirOwnCountsAndSurviveAFailingVault) {
    test_support::ManagerFixture f;
    auto& vault = *f.manager->vault();
    auto p = f.pipeline("nova", "s");
    (void)p.redact("a@x.tw", redaction::RedactSource::tool_result("t"));
    auto db = core::Db::open(f.home / "redaction/vault.db");
    // Zero is the Unix epoch, so the row is expired and also far beyond the 30 days of retention:
    // the mark pass and the purge pass each have one row to count.
    ASSERT_TRUE(db->exec("UPDATE redaction_mappings SET expires_at = 0"));
    mark_pass(vault, *f.sink);
    purge_pass(vault, *f.sink, 30);
    auto gc = f.sink->of<redaction::VaultGc>();
    ASSERT_EQ(gc.size(), 2u);
    EXPECT_EQ(gc[0].expired_marked, 1u);
    EXPECT_EQ(gc[0].purged, 0u);
    EXPECT_EQ(gc[1].purged, 1u);

    // Without the table both passes fail in SQL. Each must log the failure and still emit an
    // event, which takes the total from two to four, the last one with zero counts.
    ASSERT_TRUE(db->exec("DROP TABLE redaction_mappings"));
    log::Capture capture;
    mark_pass(vault, *f.sink);
    purge_pass(vault, *f.sink, 30);
    EXPECT_TRUE(capture.contains("vault.mark_expired failed"));
    EXPECT_TRUE(capture.contains("vault.purge_expired failed"));
    gc = f.sink->of<redaction::VaultGc>();
    ASSERT_EQ(gc.size(), 4u);
    EXPECT_EQ(gc[3].expired_marked + gc[3].purged, 0u);
}

TEST(VaultGc, RetentionComesFromTheSettingTheDashboardShows) {
    redaction::RedactionConfig c;
    // An untouched config already gives 30 days; the value set below must replace it.
    EXPECT_EQ(GcSettings::for_gateway(c).purge_after_days, 30u);
    c.purge_after_expire_days = 7;
    const auto s = GcSettings::for_gateway(c);
    EXPECT_EQ(s.purge_after_days, 7u);
    EXPECT_EQ(s.mark_interval, 6h);
    EXPECT_EQ(s.purge_interval, 24h);
}

TEST(VaultGc, TaskRunsOnItsPeriodsAndEndsWhenStopped) {
    test_support::ManagerFixture f;
    core::Runtime runtime(1);
    log::set_filter(*log::Filter::parse("info"));
    log::Capture capture;
    // The future comes from std::async, so its destructor waits for the thread. That keeps the
    // captured references to runtime and f valid for as long as the task runs.
    auto run = [&](GcSettings settings, std::stop_token stop) {
        return std::async(std::launch::async, [&runtime, &f, settings, stop] {
            runtime.block_on(run_gc(f.manager->vault(), f.sink, settings, stop));
        });
    };
    {
        std::stop_source stop;
        auto task = run(GcSettings{10ms, 25ms, 30}, stop.get_token());
        // Waits for three events, for at most 500 rounds of 10 ms, so a slow machine gets about
        // five seconds before the count below fails.
        for (int i = 0; i < 500 && f.sink->of<redaction::VaultGc>().size() < 3; ++i) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    }
    // Stopped: the task ends without a further pass.
    for (int i = 0; i < 100 && !capture.contains("GC task received cancel signal, exiting"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture.contains("GC task received cancel signal, exiting"));
    EXPECT_GE(f.sink->of<redaction::VaultGc>().size(), 3u);

    // The first task's future was destroyed at the end of the block above, so its thread has ended
    // and events can be touched without the lock.
    f.sink->events.clear();
    std::stop_source quick_stop;
    // With periods of one hour, finishing within two seconds means the stop request ends the wait
    // early. The empty event list means no pass ran at the start or on the way out.
    auto quick = run(GcSettings{1h, 1h, 30}, quick_stop.get_token());
    quick_stop.request_stop();
    EXPECT_EQ(quick.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(f.sink->events.empty());
    log::set_filter(*log::Filter::parse("warn"));
}

}  // namespace
}  // namespace vellomar::redaction
