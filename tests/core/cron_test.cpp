/*
 * Checks the cron parser and the search for the next firing time, in UTC and in zones whose clocks
 * change. Most tests are tables: each row's text is parsed into a schedule, the search starts from
 * a given instant, and the result is compared as UTC text, with "none" where nothing is left to
 * fire. The search returns a time strictly after its start, so feeding each result back in walks
 * the schedule forward, which two of the tests rely on.
 */
#include "core/cron.hpp"
#include "core/cron_tz.hpp"

#include <gtest/gtest.h>

using namespace vellomar::core;

namespace {

// A text that does not parse fails the test but still returns the default Timestamp, so the
// remaining rows of a table run.
Timestamp at(std::string_view rfc3339) {
    auto t = parse_rfc3339(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(Timestamp{});
}

// Formats the result in UTC to whole seconds, whatever zone the schedule was read in, so the
// expected texts always end in Z. The default zone reads the fields as UTC.
std::string next_text(const CronSchedule& s, std::string_view after, TimeZone zone = {}) {
    auto next = s.next_after(at(after), zone);
    return next ? to_rfc3339(*next, SecondsFormat::Secs, true) : "none";
}

// The numbering defaults to 1 for Sunday, so a bare weekday number in these tables means one less
// than in common crontab files. On a parse error the test is marked failed and an every-second
// schedule stands in, which avoids reading an absent value.
CronSchedule schedule(std::string_view text, WeekdayNumbering weekdays = WeekdayNumbering::SundayIsOne) {
    auto s = CronSchedule::parse(text, weekdays);
    EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error());
    return s ? *s : *CronSchedule::parse("* * * * * *");
}

TimeZone zone(std::string_view name) {
    auto z = parse_timezone(name);
    EXPECT_TRUE(z) << name;
    return z.value_or(TimeZone{});
}

}  // namespace

TEST(CronParse, AcceptsTheDialect) {
    // Five fields start at minutes, six put seconds in front, and seven add a year at the end.
    // Names are taken in any case, short or in full, and runs of spaces or tabs separate fields
    // just as one space does.
    for (auto text : {"* * * * *", "0 9 * * *", "*/5 * * * * *", "0 0 9 ? * MON-FRI", "0 0 12 1 JAN ? 2030",
                      "0 0 0 1 jan,Feb,MARCH *", "0 0 9 * * sunday,Sat", "0,30 5-10/2 1-3,20 * * ?",
                      "  0  0\t9 * * *  ", "5/15 * * * * *", "0 0 0 * * 1-7", "0 0 0 1 1 ? 1970-2100",
                      "@daily", "@HOURLY", "@weekly", "@monthly", "@yearly", "@annually", "@midnight"}) {
        EXPECT_TRUE(CronSchedule::parse(text)) << text;
    }
}

TEST(CronParse, RefusesWithATextNamingTheFault) {
    struct Case { std::string_view text, error; };
    // Only the first row names Case; the list takes its element type from that row, and the bare
    // braces after it follow. The texts are compared in full, so any change of wording in the
    // parser has to be made here too. The twenty-digit year is too large for a 64-bit integer, yet
    // it is reported as out of range with its own digits, not as an invalid value.
    for (auto [text, error] : {
             Case{"", "Expected 5, 6 or 7 fields, found 0."},
             {"0 9 * *", "Expected 5, 6 or 7 fields, found 4."},
             {"0 0 0 1 1 * 2030 x", "Expected 5, 6 or 7 fields, found 8."},
             {"60 * * * * *", "Seconds must be less than 60. ('60' specified.)"},
             {"0 0 24 * * *", "Hours must be less than 24. ('24' specified.)"},
             {"0 0 0 0 * *", "Days of Month must be greater than or equal to 1. ('0' specified.)"},
             {"0 0 0 32 * *", "Days of Month must be less than 32. ('32' specified.)"},
             {"0 0 0 * 13 *", "Months must be less than 13. ('13' specified.)"},
             {"0 0 0 ? * 0", "Days of Week must be greater than or equal to 1. ('0' specified.)"},
             {"0 0 0 ? * 8", "Days of Week must be less than 8. ('8' specified.)"},
             {"0 0 0 1 1 ? 1969", "Years must be greater than or equal to 1970. ('1969' specified.)"},
             {"0 0 0 1 1 ? 2101", "Years must be less than 2101. ('2101' specified.)"},
             {"0 0 0 1 1 ? 99999999999999999999", "Years must be less than 2101. ('99999999999999999999' specified.)"},
             {"0 0 0 ? * Funday", "'Funday' is not a valid day of the week."},
             {"0 0 0 ? * Mo", "'Mo' is not a valid day of the week."},
             {"0 0 0 1 Janu *", "'Janu' is not a valid month name."},
             {"0 MON * * * *", "The 'Minutes' field does not support using names. 'MON' specified."},
             {"0 0 0 L * ?", "The 'Days of Month' field does not support using names. 'L' specified."},
             {"0 0 5x * * *", "Invalid value in the 'Hours' field. ('5x' specified.)"},
             {"0 0 1,,2 * * *", "The 'Hours' field has an empty list item."},
             {"0 0 1- * * *", "Invalid value in the 'Hours' field. ('' specified.)"},
             {"*/0 * * * * *", "The step in the 'Seconds' field must be at least 1. ('*/0' specified.)"},
             {"*/x * * * * *", "Invalid step in the 'Seconds' field. ('*/x' specified.)"},
             {"0 0 10-2 * * *", "The range in the 'Hours' field starts after it ends. ('10-2' specified.)"},
             {"0 ? * * * *", "The 'Minutes' field does not support '?'. ('?' specified.)"},
             {"@reboot", "'@reboot' is not a known shorthand."},
         }) {
        auto s = CronSchedule::parse(text);
        // Stops at the first text that is wrongly accepted, since there would be no error to read
        // from it.
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error(), error) << text;
    }
}

TEST(CronNext, UtcTable) {
    struct Case { std::string_view text, after, want; };
    // A start value with a step runs on to the end of the field: 5/20 in seconds gives 5, 25 and
    // 45, so from 09:00:45 the next is 09:01:05. A day the month lacks is passed over, not moved:
    // the 31st sought from April lands on 31 May. A start before 1970 jumps to the first instant
    // of 1970, the lowest year a schedule can hold.
    for (auto [text, after, want] : {
             Case{"0 9 * * *", "2025-03-07T08:59:59Z", "2025-03-07T09:00:00Z"},
             // Strictly after: a firing time equal to the instant does not count.
             {"0 9 * * *", "2025-03-07T09:00:00Z", "2025-03-08T09:00:00Z"},
             {"* * * * * *", "2025-03-07T09:00:00.5Z", "2025-03-07T09:00:01Z"},
             {"*/30 * * * *", "2025-03-07T09:29:59Z", "2025-03-07T09:30:00Z"},
             {"5/20 * * * * *", "2025-03-07T09:00:45Z", "2025-03-07T09:01:05Z"},
             {"0 0 0 1 * ?", "2025-12-15T00:00:00Z", "2026-01-01T00:00:00Z"},
             {"0 0 0 31 * ?", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},
             {"0 0 9 ? * MON-FRI", "2025-03-07T10:00:00Z", "2025-03-10T09:00:00Z"},  // Friday -> Monday
             {"0 0 9 ? * 1", "2025-03-07T10:00:00Z", "2025-03-09T09:00:00Z"},        // 1 is Sunday
             {"0 0 9 ? * 7", "2025-03-07T10:00:00Z", "2025-03-08T09:00:00Z"},        // 7 is Saturday
             // Both day fields restricted: the 13th or any Friday.
             {"0 0 0 13 * FRI", "2025-06-07T00:00:00Z", "2025-06-13T00:00:00Z"},
             {"0 0 0 13 * FRI", "2025-06-13T00:00:00Z", "2025-06-20T00:00:00Z"},
             {"0 0 0 13 * FRI", "2025-06-27T00:00:00Z", "2025-07-04T00:00:00Z"},
             {"0 0 0 13 * FRI", "2025-07-11T00:00:00Z", "2025-07-13T00:00:00Z"},
             {"@hourly", "2025-03-07T09:00:00Z", "2025-03-07T10:00:00Z"},
             {"@weekly", "2025-03-07T09:00:00Z", "2025-03-09T00:00:00Z"},
             {"@yearly", "2025-03-07T09:00:00Z", "2026-01-01T00:00:00Z"},
             {"59 59 23 31 12 ? 2099", "2025-01-01T00:00:00Z", "2099-12-31T23:59:59Z"},
             {"* * * * * *", "1960-05-01T00:00:00Z", "1970-01-01T00:00:00Z"},
         }) {
        EXPECT_EQ(next_text(schedule(text), after), want) << text << " after " << after;
    }
}

TEST(CronNext, SparseAndImpossibleSchedules) {
    struct Case { std::string_view text, after, want; };
    // The rows that give "none" show that the search ends. 30 February, or 29 February within
    // 2025-2027, matches no date at all, so the search must be bounded by the last year and not
    // run until something matches.
    for (auto [text, after, want] : {
             Case{"0 0 0 29 2 ?", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
             {"0 0 0 29 2 ?", "2092-03-01T00:00:00Z", "2096-02-29T00:00:00Z"},
             // 2100 is no leap year, and firing times end with 2100.
             {"0 0 0 29 2 ?", "2096-03-01T00:00:00Z", "none"},
             {"0 0 12 1 1 ? 2099", "2025-01-01T00:00:00Z", "2099-01-01T12:00:00Z"},
             {"0 0 12 1 1 ? 2099", "2099-01-01T12:00:00Z", "none"},
             {"0 0 0 1 1 ? 2020", "2025-01-01T00:00:00Z", "none"},
             {"0 0 0 30 2 ?", "2025-01-01T00:00:00Z", "none"},
             {"0 0 0 31 4,6,9,11 ?", "2025-01-01T00:00:00Z", "none"},
             {"0 0 0 29 2 ? 2025-2027", "2024-03-01T00:00:00Z", "none"},
             {"0 0 0 29 2 ? 2097-2100", "2025-01-01T00:00:00Z", "none"},
             {"* * * * * *", "2100-12-31T23:59:59Z", "none"},
             {"* * * * * *", "2150-01-01T00:00:00Z", "none"},
         }) {
        EXPECT_EQ(next_text(schedule(text), after), want) << text << " after " << after;
    }
}

TEST(CronNext, FiveFieldsFireAtSecondZeroLikeTheirSixFieldForm) {
    // The third schedule fires only on 29 February, which from 2025 comes 18 times, 2028 to 2096.
    // The nineteenth call returns nothing, so the loop also compares how the two forms end.
    for (auto text : {"*/15 * * * *", "0 9 * * *", "30 2 29 2 *", "0 0 1,15 * SAT"}) {
        auto five = schedule(text);
        auto six = schedule(std::string("0 ") + text);
        Timestamp t = at("2025-01-01T00:00:00Z");
        for (int i = 0; i < 20; ++i) {
            auto a = five.next_after(t), b = six.next_after(t);
            // Compared before the emptiness check, so one form running out earlier than the other
            // is a failure and not a quiet end of the loop.
            ASSERT_EQ(a, b) << text;
            if (!a) break;
            t = *a;
        }
    }
}

TEST(CronNext, WeekdayNumberings) {
    const auto zero = WeekdayNumbering::SundayIsZero, one = WeekdayNumbering::SundayIsOne;
    struct Case { std::string_view text; WeekdayNumbering weekdays; std::string_view want; };
    // From Friday 2025-03-07 10:00: the next Saturday is the 8th, the next Sunday the 9th.
    for (auto [text, weekdays, want] : {
             Case{"0 9 * * 0", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * 7", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * 1-5", zero, "2025-03-10T09:00:00Z"},
             {"0 9 * * SAT-SUN", zero, "2025-03-08T09:00:00Z"},
             {"0 9 * * 6-0", zero, "2025-03-08T09:00:00Z"},
             // A range from Sunday to Sunday is Sunday alone, in either numbering.
             {"0 9 * * 0-0", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * SUN-SUN", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * 7-7", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * 0-1", zero, "2025-03-09T09:00:00Z"},
             {"0 9 * * 1-1", one, "2025-03-09T09:00:00Z"},
             {"0 9 * * SUN-SUN", one, "2025-03-09T09:00:00Z"},
             // "MON-SUN" covers the whole week, so the day-of-month field alone decides.
             {"0 9 13 * MON-SUN", zero, "2025-03-13T09:00:00Z"},
         }) {
        EXPECT_EQ(next_text(schedule(text, weekdays), "2025-03-07T10:00:00Z"), want) << text;
    }
    // Sunday-only schedules skip the six days between.
    EXPECT_EQ(next_text(schedule("0 9 * * 0-0", zero), "2025-03-09T09:00:00Z"), "2025-03-16T09:00:00Z");
    // The upper limit is the same in both numberings: 7 is still accepted here, and 8 is the first
    // number refused.
    auto bad = CronSchedule::parse("0 9 * * 8", zero);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Days of Week must be less than 8. ('8' specified.)");
}

TEST(CronNext, ReadsFieldsAsWallTimeInTheZone) {
    const auto taipei = zone("Asia/Taipei");
    // Taipei is eight hours ahead of UTC, so 09:00 there is 01:00Z. The second check starts
    // exactly at that instant and therefore moves on to the next day.
    EXPECT_EQ(next_text(schedule("0 0 9 * * *"), "2025-03-07T00:00:00Z", taipei), "2025-03-07T01:00:00Z");
    EXPECT_EQ(next_text(schedule("0 0 9 * * *"), "2025-03-07T01:00:00Z", taipei), "2025-03-08T01:00:00Z");
    // Midnight in Taipei is still the previous day in UTC.
    EXPECT_EQ(next_text(schedule("0 0 0 1 1 ?"), "2025-06-01T00:00:00Z", taipei), "2025-12-31T16:00:00Z");
    // The weekday is judged by the local date: 09:00 on Monday the 10th in Taipei.
    EXPECT_EQ(next_text(schedule("0 0 9 ? * MON"), "2025-03-07T00:00:00Z", taipei), "2025-03-10T01:00:00Z");
}

TEST(CronNext, SpringForwardSkipsWallTimesThatDoNotExist) {
    // New York, 2024-03-10: 02:00 EST jumps to 03:00 EDT (07:00 UTC).
    const auto ny = zone("America/New_York");
    struct Case { std::string_view text, after, want; };
    // A wall time inside the gap is dropped, not moved to the end of it, so the row fixed to 02:30
    // on 10 March 2024 has nothing to fire. Schedules that also match 03:00 continue there: from
    // 06:50Z, which is 01:50 EST, the quarter-hour schedule goes on to 07:00Z, which is 03:00 EDT.
    for (auto [text, after, want] : {
             // 02:30 does not exist on the 10th: the next 02:30 is the 11th (EDT).
             Case{"0 30 2 * * *", "2024-03-09T12:00:00Z", "2024-03-11T06:30:00Z"},
             {"0 */15 * * * *", "2024-03-10T06:50:00Z", "2024-03-10T07:00:00Z"},
             {"0 0 * * * *", "2024-03-10T06:00:00Z", "2024-03-10T07:00:00Z"},  // 01:00 EST -> 03:00 EDT
             {"0 0 3 * * *", "2024-03-10T06:00:00Z", "2024-03-10T07:00:00Z"},
             {"0 30 2 10 3 ? 2024", "2024-01-01T00:00:00Z", "none"},
             // Past the zone file's listed changes its closing rule goes on: 2045-03-12 skips 02:xx.
             {"0 30 2 * * *", "2045-03-11T12:00:00Z", "2045-03-13T06:30:00Z"},
             {"0 0 9 * * *", "2040-06-30T14:00:00Z", "2040-07-01T13:00:00Z"},
         }) {
        EXPECT_EQ(next_text(schedule(text), after, ny), want) << text << " after " << after;
    }
}

TEST(CronNext, FallBackFiresARepeatedWallTimeOnce) {
    // New York, 2024-11-03: 02:00 EDT falls back to 01:00 EST (06:00 UTC); 01:xx occurs twice.
    const auto ny = zone("America/New_York");
    struct Case { std::string_view text, after, want; };
    // The first pass through the repeated hour is the one that fires. From 05:45Z, which is 01:45
    // EDT, the quarter-hour schedule passes over the whole second 01:xx and resumes at 07:00Z,
    // which is 02:00 EST. A start at 06:20Z, already within the second pass, gives that same
    // 07:00Z and not 06:30Z.
    for (auto [text, after, want] : {
             Case{"0 30 1 * * *", "2024-11-03T00:00:00Z", "2024-11-03T05:30:00Z"},  // the EDT 01:30
             {"0 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"},       // not again at EST 01:30
             {"0 0 * * * *", "2024-11-03T05:00:00Z", "2024-11-03T07:00:00Z"},        // 01:00 EDT -> 02:00 EST
             {"0 */15 * * * *", "2024-11-03T05:45:00Z", "2024-11-03T07:00:00Z"},
             // From inside the second pass through the repeated hour.
             {"0 */15 * * * *", "2024-11-03T06:20:00Z", "2024-11-03T07:00:00Z"},
             {"0 0 9 * * *", "2024-11-02T13:00:00Z", "2024-11-03T14:00:00Z"},  // 09:00 EST after the change
             {"0 30 1 * * *", "2045-11-05T00:00:00Z", "2045-11-05T05:30:00Z"},
             {"0 30 1 * * *", "2045-11-05T05:30:00Z", "2045-11-06T06:30:00Z"},
         }) {
        EXPECT_EQ(next_text(schedule(text), after, ny), want) << text << " after " << after;
    }
}

TEST(CronNext, WalkingAYearVisitsEveryWallTimeOnce) {
    // Walking a schedule forward from each result visits every wall time of a year in New York
    // exactly once, across both changes of the clock.
    const auto ny = zone("America/New_York");
    // Fires on each full and half hour, 48 wall times a day.
    auto s = schedule("0 0,30 * * * *");
    // Starting one second early lets the first midnight count, since a start exactly on it would
    // be left out.
    Timestamp t = at("2024-01-01T04:59:59Z");  // a second before midnight EST
    int count = 0;
    for (;;) {
        auto next = s.next_after(t, ny);
        ASSERT_TRUE(next);
        // Each step has to move forward; a result equal to its start would keep this loop running
        // forever.
        ASSERT_GT(*next, t);
        // 05:00Z is midnight EST on New Year's Day of 2025, which belongs to the next year and is
        // not counted.
        if (*next >= at("2025-01-01T05:00:00Z")) break;
        t = *next;
        ++count;
    }
    // 366 days of 48 wall times, less the two of the skipped hour; the repeated ones fire once.
    EXPECT_EQ(count, 366 * 48 - 2);
}
