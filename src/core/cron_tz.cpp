/*
 * Looks up zone names and decides whether a schedule is due from its first firing time after the
 * last check.
 */
#include "core/cron_tz.hpp"

#include "core/tzif.hpp"
#include "core/utf8.hpp"

#include <algorithm>

namespace vellomar::core {

std::optional<TimeZone> parse_timezone(std::string_view name) {
    const auto wanted = utf8::trim(name);
    if (wanted.empty()) return std::nullopt;
    const ZoneInfo* zone = load_zone(wanted);
    if (!zone) return std::nullopt;
    return TimeZone(zone);
}

bool should_fire_in_tz(const CronSchedule& schedule, std::optional<Timestamp> last_check, Timestamp now,
                       std::optional<TimeZone> zone) {
    const Timestamp start = last_check ? *last_check : now - std::chrono::hours(1);
    const auto next = schedule.next_after(start, zone.value_or(TimeZone::utc()));
    // Several missed firings give a single true: hourly, last checked 09:30, now 12:10, only 10:00
    // is compared.
    return next && *next <= now;
}

}  // namespace vellomar::core
