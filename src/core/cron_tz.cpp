#include "core/cron_tz.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <exception>

#include <date/tz.h>

namespace vellomar::core {

std::optional<TimeZone> parse_timezone(std::string_view name) {
    const auto wanted = utf8::trim(name);
    if (wanted.empty()) return std::nullopt;
    try {
        // The database keeps its zones sorted by name; a plain search avoids the exception
        // that locate_zone throws for every unknown name.
        const auto& zones = date::get_tzdb().zones;
        const auto it = std::lower_bound(zones.begin(), zones.end(), wanted,
                                         [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
        if (it == zones.end() || it->name() != wanted) return std::nullopt;
        return TimeZone(&*it);
    } catch (const std::exception&) {
        // No readable tz database: no name can be recognised.
        return std::nullopt;
    }
}

bool should_fire_in_tz(const CronSchedule& schedule, std::optional<Timestamp> last_check, Timestamp now,
                       std::optional<TimeZone> zone) {
    const Timestamp start = last_check ? *last_check : now - std::chrono::hours(1);
    const auto next = schedule.next_after(start, zone.value_or(TimeZone::utc()));
    return next && *next <= now;
}

}  // namespace vellomar::core
