// Cron expressions and their firing times, read as wall-clock time in a zone of the tz database.
// The cron and heartbeat schedulers parse their stored expressions with this and ask for the next
// firing time; the dashboard and the scheduling tools use `parse` to check an expression.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace vellomar::core {

class ZoneInfo;

// A zone of the system tz database, or UTC. A cheap handle: loaded zones live as long as the
// process (core/tzif.hpp). The default handle is UTC and needs no database at all.
class TimeZone {
public:
    TimeZone() = default;
    explicit TimeZone(const ZoneInfo* zone) : zone_(zone) {}

    static TimeZone utc() { return {}; }
    // "UTC" for the default handle, else the database's name of the zone.
    std::string_view name() const;
    const ZoneInfo* zone() const { return zone_; }

    friend bool operator==(TimeZone, TimeZone) = default;

private:
    const ZoneInfo* zone_ = nullptr;
};

// How the day-of-week field numbers its days. The schedulers store expressions with Sunday as 1
// (1-7); classic crontab counts from Sunday as 0 and also takes 7 for Sunday (0-7).
enum class WeekdayNumbering { SundayIsOne, SundayIsZero };

// A parsed cron expression:
//   5 fields  minute hour day-of-month month day-of-week
//   6 fields  second minute hour day-of-month month day-of-week
//   7 fields  second minute hour day-of-month month day-of-week year (1970-2100)
// or one of @yearly @annually @monthly @weekly @daily @midnight @hourly. A field is a list of
// `*`, `?` (days only), values, ranges `a-b` and steps `*/n`, `a/n`, `a-b/n`; months and days
// of the week also take English names, three-letter or full, in any case.
//
// When both day fields leave out some values a day matches either of them (the usual cron OR
// rule); otherwise the restricted one alone decides.
//
// Daylight-saving time: a wall time that does not exist in the zone (skipped by a spring-forward
// change) never fires, and the search moves on to the next matching wall time that exists. A wall
// time that occurs twice (fall-back) fires once, at its earlier instant.
//
// Firing times are searched up to the end of 2100; past that a schedule has none. Zone rules are
// the system database's, with the rule at the end of each zone file deciding after its last
// listed change, so daylight-saving time goes on past 2037.
class CronSchedule {
public:
    static constexpr int MIN_YEAR = 1970;
    static constexpr int MAX_YEAR = 2100;

    // The error text names the field and the offending text.
    static std::expected<CronSchedule, std::string> parse(
        std::string_view expression, WeekdayNumbering weekdays = WeekdayNumbering::SundayIsOne);

    // The first firing time strictly after `after`, or none when there is none up to 2100.
    std::optional<Timestamp> next_after(Timestamp after, TimeZone zone = {}) const;

private:
    CronSchedule() = default;

    // Local wall time as seconds since 1970-01-01T00:00:00 of the same calendar.
    std::optional<std::int64_t> next_wall(std::int64_t from) const;
    std::uint32_t day_mask(int year, unsigned month) const;
    int next_year(int year) const;

    std::uint64_t seconds_ = 0;
    std::uint64_t minutes_ = 0;
    std::uint32_t hours_ = 0;
    std::uint32_t days_of_month_ = 0;  // bits 1-31
    std::uint16_t months_ = 0;         // bits 1-12
    std::array<std::uint64_t, 3> years_{};  // bit i is year MIN_YEAR + i
    // For each weekday of the 1st of a month (0 = Sunday), the days 1-31 whose weekday matches.
    std::array<std::uint32_t, 7> weekday_days_{};
    bool dom_restricted_ = false;
    bool dow_restricted_ = false;
    bool never_ = false;  // no month chosen can hold a day chosen
};

}  // namespace vellomar::core
