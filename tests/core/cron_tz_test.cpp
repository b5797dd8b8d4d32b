/*
 * Checks how a zone name is looked up and whether a schedule is due at a given moment. Being due
 * combines the zone with the schedule search: the next firing time after the last check, read as
 * wall time in the zone or in UTC without one, must not be later than now. Both tables work on
 * fixed instants passed in as arguments, so the real clock plays no part.
 */
#include "core/cron_tz.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

namespace {

// Reports a text that does not parse and returns the default Timestamp, so the caller can go on.
Timestamp tz_at(std::string_view rfc3339) {
    auto t = parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(Timestamp{});
}

}  // namespace

TEST(ParseTimezone, ExactNamesAfterTrimmingUnicodeWhiteSpace) {
    struct Case { std::string_view text, want; };
    // An empty want means the name is refused. Trimming covers only the ends, so the space inside
    // "Asia/ Taipei" remains and no zone matches, and letter case has to be exact.
    for (auto [text, want] : {
             Case{"Asia/Taipei", "Asia/Taipei"},
             {"  Asia/Taipei\t\n", "Asia/Taipei"},
             {"\u3000Asia/Taipei\u00A0\u2003", "Asia/Taipei"},
             {"UTC", "UTC"},
             {"America/New_York", "America/New_York"},
             {"Etc/GMT+5", "Etc/GMT+5"},
             {"asia/taipei", ""},
             {"ASIA/TAIPEI", ""},
             {"Asia/Taipei\u200B", ""},  // zero-width space is not white space
             {"Asia/ Taipei", ""},
             {"Nowhere/City", ""},
             {"../../etc/passwd", ""},
             {"", ""},
             {"   ", ""},
             {"\u3000\u00A0", ""},
         }) {
        auto zone = parse_timezone(text);
        EXPECT_EQ(zone ? zone->name() : "", want) << "'" << text << "'";
    }
}

TEST(ShouldFireInTz, DueOnceTheNextTimeAfterTheLastCheckIsReached) {
    auto nine = *CronSchedule::parse("0 0 9 * * *");
    const auto taipei = parse_timezone("Asia/Taipei");
    ASSERT_TRUE(taipei);
    struct Case {
        std::string_view name;
        std::optional<std::string_view> last_check;
        std::string_view now;
        std::optional<TimeZone> zone;
        bool want;
    };
    // A row without a last check behaves as if one had been made an hour before now. At 09:59:59
    // the search starts at 08:59:59 and finds 09:00; at 10:00:01 it starts at 09:00:01, and the
    // next time is tomorrow. With a check on the 5th, the firing times of the 6th and 7th have
    // both passed, yet the answer is a single yes.
    for (const auto& c : {
             Case{"09:00:30 in Taipei", {}, "2025-03-07T01:00:30Z", taipei, true},
             Case{"a second before 09:00 in Taipei", {}, "2025-03-07T00:59:59Z", taipei, false},
             Case{"no zone reads UTC", {}, "2025-03-07T09:00:30Z", std::nullopt, true},
             Case{"no zone is not Taipei", {}, "2025-03-07T01:00:30Z", std::nullopt, false},
             Case{"now exactly at the firing time", {}, "2025-03-07T09:00:00Z", std::nullopt, true},
             Case{"just under an hour late", {}, "2025-03-07T09:59:59Z", std::nullopt, true},
             Case{"an hour and a second late", {}, "2025-03-07T10:00:01Z", std::nullopt, false},
             Case{"last check at the firing time", "2025-03-07T09:00:00Z", "2025-03-07T09:30:00Z", std::nullopt, false},
             Case{"next day after that check", "2025-03-07T09:00:00Z", "2025-03-08T09:00:00Z", std::nullopt, true},
             Case{"a missed day catches up once", "2025-03-05T09:00:00Z", "2025-03-07T12:00:00Z", std::nullopt, true},
         }) {
        std::optional<Timestamp> last;
        if (c.last_check) last = tz_at(*c.last_check);
        EXPECT_EQ(should_fire_in_tz(nine, last, tz_at(c.now), c.zone), c.want) << c.name;
    }
}

TEST(ShouldFireInTz, ScheduleWithNoTimeAfterTheStartNeverFires) {
    auto past = *CronSchedule::parse("0 0 0 1 1 ? 2020");
    // The only firing time is the start of 2020. The search here begins after it, the second
    // call's now comes a day before it, and the third fires five years late, so the one-hour limit
    // does not apply once a last check is given.
    EXPECT_FALSE(should_fire_in_tz(past, std::nullopt, tz_at("2025-01-01T00:30:00Z"), std::nullopt));
    EXPECT_FALSE(should_fire_in_tz(past, tz_at("2019-01-01T00:00:00Z"), tz_at("2019-12-31T00:00:00Z"), std::nullopt));
    EXPECT_TRUE(should_fire_in_tz(past, tz_at("2019-01-01T00:00:00Z"), tz_at("2025-01-01T00:00:00Z"), std::nullopt));
}
