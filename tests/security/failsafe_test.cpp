#include "security/failsafe.hpp"

#include "core/log.hpp"
#include "security/fake_clock.hpp"
#include "security/halts.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vellomar;
using namespace vellomar::security;
using namespace std::chrono_literals;

TEST(Failsafe, FreshScopesAreNormal) {
    test::FakeClock clock;
    FailsafeManager m(FailsafeConfig{}, clock.fn());
    EXPECT_EQ(m.get_level("discord:1"), FailsafeLevel::L0);
    EXPECT_FALSE(m.get_state("discord:1"));
    EXPECT_TRUE(m.all_states().empty());
    EXPECT_EQ(format_status("discord:1", std::nullopt, clock.now()), "Scope: discord:1\nLevel: L0 (Normal)\nAll systems operational.");
    EXPECT_EQ(to_string(FailsafeLevel::L2), "L2 (Restricted)");
}

TEST(Failsafe, EscalationsRecoverLazilyAfterTheirTime) {
    test::FakeClock clock;
    test::InfoLogs info;
    FailsafeManager m(FailsafeConfig{}, clock.fn());
    log::Capture cap;

    m.escalate("s", "circuit breaker: echo detected (bot loop)");
    EXPECT_TRUE(cap.contains("Failsafe escalated scope=s from=L0 (Normal) to=L1 (Degraded) reason=circuit breaker: echo"));
    clock.advance(299s);
    EXPECT_EQ(m.get_level("s"), FailsafeLevel::L1);
    clock.advance(1s);
    EXPECT_EQ(m.all_states().size(), 1u);  // expired but not yet read
    EXPECT_EQ(m.get_level("s"), FailsafeLevel::L0);
    EXPECT_TRUE(cap.contains("Failsafe auto-recovering to L0 scope=s from=L1 (Degraded)"));
    EXPECT_TRUE(m.all_states().empty());

    // L2's 600 s count from the second escalation.
    m.escalate("s", "one");
    clock.advance(100s);
    m.escalate("s", "two");
    auto st = m.get_state("s");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->level, FailsafeLevel::L2);
    EXPECT_EQ(st->auto_recover_at, clock.now() + 600s);
    clock.advance(5s);
    EXPECT_EQ(format_status("s", st, clock.now()), "Scope: s\nLevel: L2 (Restricted)\nSince: 5s ago\nReason: two, auto-recover in 595s");
    clock.advance(595s);
    EXPECT_FALSE(m.get_state("s"));
    EXPECT_TRUE(cap.contains("Failsafe auto-recovering to L0 (via get_state) scope=s from=L2 (Restricted)"));
}

TEST(Failsafe, MutedStaysUntilResumedAndHaltedIsTheTop) {
    test::FakeClock clock;
    test::InfoLogs info;
    FailsafeManager m(FailsafeConfig{}, clock.fn());
    for (int i = 0; i < 3; ++i) m.escalate("s", "again");
    clock.advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(m.get_level("s"), FailsafeLevel::L3);
    m.escalate("s", "four");
    m.escalate("s", "five");
    EXPECT_EQ(m.get_level("s"), FailsafeLevel::L4);

    m.force_halt("t", "!STOP");
    clock.advance(7s);
    auto st = m.get_state("t");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->level, FailsafeLevel::L4);
    EXPECT_EQ(st->reason, "!STOP");
    EXPECT_FALSE(st->auto_recover_at);
    EXPECT_EQ(format_status("t", st, clock.now()), "Scope: t\nLevel: L4 (Halted)\nSince: 7s ago\nReason: !STOP");
    EXPECT_EQ(m.all_states().size(), 2u);

    log::Capture cap;
    m.resume("t");
    m.resume("never-set");
    EXPECT_EQ(m.get_level("t"), FailsafeLevel::L0);
    EXPECT_EQ(cap.lines().size(), 2u);
    EXPECT_TRUE(cap.contains("Failsafe reset to L0 Normal scope=never-set"));
}

TEST(Failsafe, ZeroRecoveryMeansNoneAndStaleLevelsStillCount) {
    test::FakeClock clock;
    FailsafeConfig cfg;
    cfg.l1_auto_recover_secs = 0;
    FailsafeManager m(cfg, clock.fn());
    m.set_level("s", FailsafeLevel::L1, "manual");
    EXPECT_FALSE(m.get_state("s")->auto_recover_at);

    FailsafeManager d(FailsafeConfig{}, clock.fn());
    d.escalate("s", "first");
    clock.advance(301s);
    d.escalate("s", "second");  // the expired L1 was never read: it still counts
    EXPECT_EQ(d.get_level("s"), FailsafeLevel::L2);
}

// The halts as a file for the processes beside the gateway: what a stale file of a killed gateway
// said is gone at the start, every change of a halt is there at once, owner-only, and a gateway
// that ends leaves none behind.
TEST(HaltFile, NamesTheHaltedScopesAsTheyChangeAndGoesAtTheEnd) {
    vellomar::test::TempHome home;
    home.write("halted_scopes.json", R"({"halted":["__global__"]})");
    auto failsafe = std::make_shared<FailsafeManager>(FailsafeConfig{});
    auto file = HaltFile::follow(home.path(), failsafe);
    EXPECT_TRUE(read_halt_file(home.path()).empty());
    struct stat st{};
    ASSERT_EQ(::stat(halt_file_path(home.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    failsafe->force_halt("telegram:7", "safety word: !STOP");
    failsafe->set_level("telegram:8", FailsafeLevel::L2, "circuit breaker");
    EXPECT_EQ(read_halt_file(home.path()), std::vector<std::string>{"telegram:7"});
    for (int i = 0; i < 3; ++i) failsafe->escalate("telegram:8", "circuit breaker");
    failsafe->force_halt(GLOBAL_SCOPE, "safety word: !STOP ALL");
    EXPECT_EQ(read_halt_file(home.path()), (std::vector<std::string>{"__global__", "telegram:7", "telegram:8"}));
    failsafe->resume(GLOBAL_SCOPE);
    failsafe->resume("telegram:7");
    EXPECT_EQ(read_halt_file(home.path()), std::vector<std::string>{"telegram:8"});

    const auto halted = [&](std::string_view scope) { return failsafe->get_level(scope) == FailsafeLevel::L4; };
    EXPECT_EQ(halt_refusal(halted, {"", "telegram:8"}), "Refused: chat telegram:8 is halted; nothing runs for it until !RESUME");
    EXPECT_EQ(halt_refusal(halted, {"telegram:7"}), std::nullopt);

    file->close();
    EXPECT_FALSE(std::filesystem::exists(halt_file_path(home.path())));
    failsafe->force_halt("telegram:7", "safety word: !STOP");
    EXPECT_FALSE(std::filesystem::exists(halt_file_path(home.path()))) << "written after the end";
}
