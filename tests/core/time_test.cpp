/*
 * Checks how nanosecond timestamps turn into RFC 3339 text and back. Formatting is compared with
 * exact strings, including a time before 1970. Parsing must bring different spellings to one UTC
 * instant and refuse malformed or unrepresentable text. The last test joins both directions on the
 * current time.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;
using namespace std::chrono;

// Fractions grow in steps of three digits, so 1ns needs all nine.
TEST(Rfc3339, FormatsTheFewestExactFractionDigits) {
    const Timestamp base = sys_days{2025y / 3 / 7} + 9h;
    EXPECT_EQ(to_rfc3339(base), "2025-03-07T09:00:00+00:00");
    EXPECT_EQ(to_rfc3339(base + 123ms), "2025-03-07T09:00:00.123+00:00");
    EXPECT_EQ(to_rfc3339(base + 123456us), "2025-03-07T09:00:00.123456+00:00");
    EXPECT_EQ(to_rfc3339(base + 1ns), "2025-03-07T09:00:00.000000001+00:00");
    EXPECT_EQ(to_rfc3339(base, SecondsFormat::Millis, true), "2025-03-07T09:00:00.000Z");
    EXPECT_EQ(to_rfc3339(Timestamp(-1s)), "1969-12-31T23:59:59+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndFractionsToUtc) {
    // The offset is subtracted: 09:00 at +08:00 is 01:00 UTC, and 23:00 on the 6th at -02:00 is
    // 01:00 on the 7th.
    const Timestamp want = sys_days{2025y / 3 / 7} + 1h + 500ms;
    for (auto text : {"2025-03-07T01:00:00.5Z", "2025-03-07T09:00:00.500+08:00", "2025-03-06T23:00:00.500000000-02:00",
                      "2025-03-07 01:00:00.5z"}) {
        auto t = parse_rfc3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(*t, want) << text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    for (auto text : {"", "2025-03-07", "2025-02-30T00:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T01:00:00",
                      "2025-03-07T01:00:00.Z", "2025-03-07T01:00:00+0800", "2025-03-07T01:00:00Zjunk",
                      // beyond what 64-bit nanoseconds since 1970 hold
                      "2999-01-01T00:00:00Z", "1000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

TEST(Rfc3339, RoundTripsNow) {
    auto now = now_utc();
    EXPECT_EQ(parse_rfc3339(to_rfc3339(now)), now);
    EXPECT_EQ(utc_date(sys_days{2024y / 2 / 29} + 23h), "2024-02-29");
}
