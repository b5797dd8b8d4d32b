// Time zones read from the system's tz database files (TZif, versions 1 to 4), including the POSIX
// TZ rule at the end of version 2+ files that carries daylight-saving time past the last listed
// change. The cron schedulers reach it through `TimeZone` (core/cron.hpp); `parse_timezone`
// (core/cron_tz.hpp) checks a configured name and loads its zone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {

// One kind of local time a zone uses ("EDT", UTC-4, daylight-saving).
struct LocalTimeType {
    std::int32_t offset = 0;  // seconds east of UTC
    bool is_dst = false;
    std::string abbreviation;

    friend bool operator==(const LocalTimeType&, const LocalTimeType&) = default;
};

// Where a local wall time falls in a zone.
struct LocalTimeResolution {
    enum class Kind { Unique, Skipped, Repeated };
    Kind kind = Kind::Unique;
    // Unique: the offset. Skipped: the offset before the gap. Repeated: the earlier of the two.
    std::int32_t first_offset = 0;
    // Skipped: the offset after the gap. Repeated: the later one. Unique: the same as the first.
    std::int32_t second_offset = 0;
    // Skipped and Repeated: the UTC instant at which the clock changes.
    std::int64_t change = 0;
};

// A rule of a POSIX TZ string ("EST5EDT,M3.2.0,M11.1.0"), with the extensions TZif files use:
// rule times from -167 to 167 hours.
struct PosixTz {
    // The day of a change: Jn (1-365, February 29 never counted), n (0-365, counted) or Mm.w.d
    // (weekday d of week w of month m, week 5 being the last), and the local time of day.
    struct When {
        enum class Kind { JulianNoLeap, JulianZero, MonthWeekDay };
        Kind kind = Kind::MonthWeekDay;
        int day = 0;
        int month = 0;
        int week = 0;
        int weekday = 0;
        std::int32_t time = 2 * 3600;
    };
    LocalTimeType standard;
    std::optional<LocalTimeType> daylight;
    When start;  // in standard time
    When end;    // in daylight-saving time

    static std::expected<PosixTz, std::string> parse(std::string_view text);
    // The UTC instants of the year's two changes: into daylight-saving time and out of it.
    std::int64_t start_in(std::int64_t year) const;
    std::int64_t end_in(std::int64_t year) const;
};

class ZoneInfo {
public:
    // Reads the bytes of a TZif file; the error says what is malformed.
    static std::expected<ZoneInfo, std::string> parse(std::string name, std::string_view bytes);

    const std::string& name() const { return name_; }
    // The local time type in effect at a UTC instant (seconds since the epoch).
    const LocalTimeType& type_at(std::int64_t utc) const;
    std::int32_t offset_at(std::int64_t utc) const { return type_at(utc).offset; }
    // A local wall time (seconds since 1970-01-01T00:00:00 of the local calendar), resolved
    // against the zone's changes. Times beyond ±2^60 s are clamped.
    LocalTimeResolution resolve_local(std::int64_t local) const;

private:
    // The stretch of time [begin, end) over which one local time type holds.
    struct Period {
        std::int64_t begin;
        std::int64_t end;
        std::uint16_t type;
    };

    ZoneInfo() = default;
    Period period(std::int64_t utc) const;
    Period rule_period(std::int64_t utc) const;
    std::uint16_t type_index(const LocalTimeType& type);
    void expand_rule();

    std::string name_;
    std::vector<LocalTimeType> types_;
    std::vector<std::int64_t> changes_;        // ascending UTC instants
    std::vector<std::uint16_t> change_types_;  // the type from each change on
    std::uint16_t initial_type_ = 0;           // before the first change
    // The footer rule, kept only when it has daylight-saving time: it decides after the last
    // change in `changes_`, which holds its changes expanded up to a horizon year.
    std::optional<PosixTz> rule_;
    std::uint16_t rule_standard_ = 0;
    std::uint16_t rule_daylight_ = 0;
};

// True when the name can only name a file inside the tz database: relative, no empty, `.` or
// `..` component, and only the characters zone names use (letters, digits, `/ _ - + .`).
bool is_valid_zone_name(std::string_view name);

// The zone of that name from `$TZDIR`, else /usr/share/zoneinfo, read once per process and kept
// (thread-safe); null when the name is not valid or names no readable TZif file.
const ZoneInfo* load_zone(std::string_view name);

}  // namespace vellomar::core
