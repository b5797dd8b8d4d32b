// UTC instants and their RFC 3339 text, the timestamp form of every store and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

enum class SecondsFormat { Secs, Millis, Micros, Nanos, AutoSi };

// "2025-03-07T09:00:00.123+00:00"; AutoSi writes 0, 3, 6 or 9 fraction digits, the fewest that
// keep the value exact. use_z writes "Z" in place of "+00:00".
std::string to_rfc3339(Timestamp t, SecondsFormat format = SecondsFormat::AutoSi, bool use_z = false);

// Accepts "T" or "t" or a blank between date and time, any 1-9 fraction digits, "Z"/"z" or a
// numeric offset, and gives the instant in UTC. Out-of-range fields give none.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD" of the instant's UTC date.
std::string utc_date(Timestamp t);

// The instant on this machine's clock (its local time zone), as a person reading a notice next to
// `now` needs it: "HH:MM:SS" on the day of `now`, "YYYY-MM-DD HH:MM:SS" on another day.
std::string local_time_text(Timestamp t, Timestamp now);

inline constexpr std::int64_t SECONDS_PER_DAY = 86'400;

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in month `m` (1-12) of year `y` in the proleptic Gregorian calendar.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : table[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace vellomar::core
