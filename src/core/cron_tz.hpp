// The two operations every scheduler shares for zoned cron schedules: reading a zone name, and
// deciding whether a schedule is due. Used by the cron and heartbeat schedulers, and by the tools
// and dashboard methods that check a zone name before storing it.
#pragma once

#include <optional>
#include <string_view>

#include "core/cron.hpp"
#include "core/time.hpp"

namespace vellomar::core {

// What the schedulers log when a configured zone name is unknown; they then run in UTC.
inline constexpr std::string_view UNKNOWN_CRON_TASK_TIMEZONE_WARNING =
    "Unknown cron_timezone on cron task — falling back to UTC. Use an IANA name like \"Asia/Taipei\".";
inline constexpr std::string_view UNKNOWN_HEARTBEAT_TIMEZONE_WARNING =
    "Unknown cron_timezone — falling back to UTC. Use an IANA name like \"Asia/Taipei\".";

// The zone of that exact name (case-sensitive, after trimming Unicode white space at both ends),
// or none for an empty or unknown name.
std::optional<TimeZone> parse_timezone(std::string_view name);

// True when the first firing time strictly after `last_check` (or, without one, after an hour
// before `now`) has been reached by `now`. The answer depends only on the arguments: a caller
// moves its last check forward once it has acted on a true answer.
bool should_fire_in_tz(const CronSchedule& schedule, std::optional<Timestamp> last_check, Timestamp now,
                       std::optional<TimeZone> zone);

}  // namespace vellomar::core
