// Namespaces, token buckets and the daily quota.
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

TEST(Namespaces, ResolveAndAccess) {
    // The slash must be refused because the id becomes a path segment of the namespace, as "abc"
    // does in "internal/abc". An empty id gets the same message.
    for (auto bad : {"agent.1", "a b", "a/b", ""})
        EXPECT_EQ(resolve(principal(bad, {})).error().to_string(), "client_id contains invalid characters") << bad;
    auto ext = resolve(principal("x", {}, true)).value();
    EXPECT_EQ(ext.ns, "external/x");
    EXPECT_EQ(ext.allowed, (std::vector<std::string>{"external/x", "shared/public"}));

    auto ctx = resolve(principal("abc", {})).value();
    for (auto ok : {"internal/abc", "internal/abc/notes", "shared/public", "shared/public/x"})
        EXPECT_TRUE(assert_can_access(ctx, ok)) << ok;
    // "internal/abcd" and "shared/publicity" begin with an allowed namespace but do not continue
    // with a slash, so a bare prefix comparison would let them through. "shared" is only the
    // parent of an allowed one.
    for (auto no : {"internal/abcd", "internal/other", "shared", "shared/publicity"})
        EXPECT_EQ(assert_can_access(ctx, no).error().to_string(), fmt::format("Access to namespace '{}' is forbidden", no));

    EXPECT_EQ(wiki_agent_from_ns("external/acme", "main"), "acme");
    // An empty remainder is returned as it is; the fallback "main" applies only when the
    // case-sensitive "external/" prefix is absent.
    EXPECT_EQ(wiki_agent_from_ns("external/", "main"), "");
    EXPECT_EQ(wiki_agent_from_ns("External/acme", "main"), "main");
    EXPECT_EQ(client_id_from_ns("internal/a"), "internal/a");
}

TEST(RateLimits, BucketsRefuseWithRetryAfterAndRefill) {
    RateLimiter limiter;
    // The same instant goes into the checks below, so no tokens flow back while the loops run.
    auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.check("c", RateClass::Read, t0));
    // The error is the wait in whole seconds, rounded up: 100 a minute is one token per 0.6 s,
    // hence 1, while 20 writes a minute give 3.
    EXPECT_EQ(limiter.check("c", RateClass::Read, t0).error(), 1u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(limiter.check("c", RateClass::Write, t0));
    EXPECT_EQ(limiter.check("c", RateClass::Write, t0).error(), 3u);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.check("c", RateClass::Http, t0));
    EXPECT_EQ(limiter.check("c", RateClass::Http, t0).error(), 1u);
    EXPECT_TRUE(limiter.check("d", RateClass::Write, t0));

    // Full again after a minute, and never above capacity.
    auto later = t0 + std::chrono::seconds(600);
    // Ten minutes would bring 1000 read tokens at that rate, yet only 100 pass.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.check("c", RateClass::Read, later));
    EXPECT_FALSE(limiter.check("c", RateClass::Read, later));
}

TEST(DailyQuotaTest, CountsPerUtcDay) {
    DailyQuota quota;
    auto day = core::parse_rfc3339("2025-03-04T23:59:00Z").value();
    for (int i = 1; i < 1000; ++i) ASSERT_TRUE(quota.check_and_increment("c", day));
    EXPECT_EQ(quota.check_and_increment("c", day).value(), 0u);
    EXPECT_EQ(quota.check_and_increment("c", day).error(), "Daily write quota exceeded (1000 records/day)");
    EXPECT_EQ(quota.check_and_increment("other", day).value(), 999u);
    // Two minutes after 23:59 is 00:01 of the next UTC day, so the used-up count starts over.
    EXPECT_EQ(quota.check_and_increment("c", day + std::chrono::minutes(2)).value(), 999u);
}

}  // namespace
}  // namespace vellomar::mcp::test
